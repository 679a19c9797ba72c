/*
 * Turns the trace of one packing and the file's original bytes into a SizeReport that the page can
 * be drawn from. build_size_report has trace_costs charge the stream's bits to the bytes they
 * carry, file_parts name the ranges of the file, and then adds up the counters itself from the
 * same trace. For a comparison, pack_variant packs each block's region again in memory and charges
 * the new trace the same way. A block that does not lie wholly inside the file is left out at each
 * of these steps, so costs, parts and counters speak of the same blocks.
 */
#include "cli/size_report.hpp"

#include <algorithm>
#include <bit>

#include "cli/messages.hpp"
#include "cli/run_settings.hpp"
#include "codec/memory_codec.hpp"
#include "io/stream_helpers.hpp"
#include "targets/pc_exe.hpp"

namespace vel {

namespace {

// Adds bits over the count bytes from first, whole bits each, the remainder
// one by one from the front: the sum stays exact.
void spread(std::vector<std::int32_t>& costs, std::uint64_t first, std::uint64_t count, std::uint64_t bits) {
    // An empty range has no byte to take the bits, and the division below would be by zero.
    if (count == 0) return;
    const std::uint64_t each = bits / count;
    // 11 bits over 4 bytes give 2 each with 3 left over, so the bytes get 3, 3, 3 and 2.
    std::uint64_t rest = bits % count;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::int32_t& c = costs[first + i];
        // The first charge lifts a byte from -1 (not carried) to 0; later ones add to it, as a
        // byte takes a share of its item and then of its chunk.
        if (c < 0) c = 0;
        c += static_cast<std::int32_t>(each + (rest != 0 ? 1 : 0));
        if (rest != 0) --rest;
    }
}

// The length is compared with what remains after the start, so no sum can wrap. In a file of 100
// bytes a block at 90 with length 20 is refused, since only 10 remain.
bool block_fits(const TraceBlock& b, std::size_t file_size) {
    return b.region_start <= file_size && b.length <= file_size - b.region_start;
}

// Costs of every byte of the file that the trace's blocks carry.
std::vector<std::int32_t> trace_costs(const PackTrace& trace, std::size_t file_size, std::vector<std::uint8_t>* kinds) {
    // Bytes that no item or chunk touches keep -1, which the page shows as not packed; 0 would
    // mean carried at no cost.
    std::vector<std::int32_t> costs(file_size, -1);
    for (const TraceBlock& b : trace.blocks) {
        if (!block_fits(b, file_size)) continue;
        for (const TraceItem& item : b.items) {
            spread(costs, b.region_start + item.offset, item.length, item.bits);
            // A variant passes null, as only its costs are compared. When given, kinds must
            // already have the file's length, because the fill writes in place.
            if (kinds)
                std::fill_n(kinds->begin() + static_cast<std::ptrdiff_t>(b.region_start + item.offset), item.length,
                            item.kind == TraceKind::match ? 2 : 1);
        }
        // Overhead comes on top of the items' bits: 100 overhead bits over a chunk of 50 bytes add
        // 2 to each byte, so an 8-bit literal there costs 10.
        for (const TraceChunk& c : b.chunks) spread(costs, b.region_start + c.offset, c.length, c.overhead_bits);
    }
    return costs;
}

// Counts each block without asking whether it fits; pack_variant hands it a trace made only from
// regions that did.
std::uint64_t stream_bytes_of(const PackTrace& trace) {
    std::uint64_t n = 0;
    for (const TraceBlock& b : trace.blocks) n += b.stream_bytes;
    return n;
}

void add_part(std::vector<ReportPart>& parts, std::string name, std::uint64_t from, std::uint64_t to, bool in_stream) {
    // Empty ranges vanish here, so callers can pass each possible gap without testing it first.
    if (to <= from) return;
    parts.push_back(ReportPart{std::move(name), static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to - from),
                               in_stream});
}

// The parts of an EXE program, from its header.
bool exe_parts(const std::vector<std::uint8_t>& bytes, std::vector<ReportPart>& parts) {
    ExeLayout layout;
    // Refusal comes before anything is added to parts, which lets file_parts go on with the same
    // empty list and treat the file as a COM image.
    if (bytes.size() < 2 || bytes[0] != 'M' || bytes[1] != 'Z' || !read_exe_layout(bytes, layout)) return false;
    const std::uint64_t reloc_at = layout.relocation_table;
    const std::uint64_t reloc_end = reloc_at + 4ull * layout.relocations.size();
    // The relocations get a part of their own only when the table lies between the 28 fixed header
    // bytes and the header's end. Ten entries at 0x1C end at 68, and in a 512-byte header 68 to
    // 512 is padding. Otherwise the header stays one part, so that the ranges never overlap.
    if (!layout.relocations.empty() && reloc_at >= 0x1C && reloc_end <= layout.header_bytes) {
        add_part(parts, "EXE header", 0, reloc_at, false);
        add_part(parts, "relocations", reloc_at, reloc_end, false);
        add_part(parts, "header padding", reloc_end, layout.header_bytes, false);
    } else {
        add_part(parts, "EXE header", 0, layout.header_bytes, false);
    }
    add_part(parts, "load image", layout.header_bytes, layout.image_end, true);
    add_part(parts, "overlay", layout.image_end, bytes.size(), false);
    return true;
}

// Names of the packed regions and of what lies between them, by file type.
struct PartNames {
    const char* block;  // numbered when there are several
    const char* before;
    const char* between;
    const char* after;
};

PartNames part_names(int file_type) {
    switch (file_type) {
        case TYPE_AMIGA: return {"hunk data", "hunk header", "hunk headers and relocations", "hunk headers and relocations"};
        case TYPE_ST: return {"text and data", "program header", "between blocks", "symbols and fixups"};
        case TYPE_LYNX: return {"record data", "record header", "plain records and headers", "plain records"};
        case TYPE_68000: return {"code", "before the code", "between blocks", "after the code"};
        // Reached only when exe_parts has refused the file, hence the COM names.
        case TYPE_PC: return {"COM image", "before the image", "between blocks", "after the image"};
        default: return {"data", "before the data", "between blocks", "after the data"};
    }
}

std::uint32_t long_at(const std::vector<std::uint8_t>& b, std::uint64_t at) {
    // A read past the end gives 0, which matches no hunk type.
    return at + 4 > b.size() ? 0 : load_long_be(b.data() + at);
}

// A hunk's type stands two longwords before its data.
std::string hunk_name(const std::vector<std::uint8_t>& bytes, std::uint64_t data_start) {
    if (data_start < 8) return "hunk data";
    // The mask drops the top two bits, which carry memory flags in an Amiga hunk type: 0x400003E9
    // still reads as a CODE hunk.
    switch (long_at(bytes, data_start - 8) & 0x3FFFFFFF) {
        case 0x3E9: return "CODE hunk";
        case 0x3EA: return "DATA hunk";
        default: return "hunk data";
    }
}

// An ST program's text and data, from its header; BSS takes no bytes of the file.
void split_st_segments(const std::vector<std::uint8_t>& bytes, std::vector<ReportPart>& parts) {
    if (bytes.size() < 28 || bytes[0] != 0x60 || bytes[1] != 0x1A) return;
    const std::uint64_t text = long_at(bytes, 2), data = long_at(bytes, 6), bss = long_at(bytes, 10);
    std::vector<ReportPart> out;
    for (const ReportPart& p : parts) {
        // Only a packed part that starts right behind the 28-byte header and holds both segments
        // is split. With text 1000, data 200 and a part of 1300 bytes, the ranges start at 28,
        // 1028 and 1228, the last being the rest of 100 bytes.
        if (p.in_stream && p.offset == 28 && text + data <= p.length) {
            add_part(out, "text", 28, 28 + text, true);
            add_part(out, "data", 28 + text, 28 + text + data, true);
            add_part(out, "text and data (rest)", 28 + text + data, std::uint64_t{p.offset} + p.length, true);
            // Pushed directly, since add_part would drop a part of length 0.
            out.push_back(ReportPart{"BSS (" + std::to_string(bss) + " bytes, not in the file)", p.offset + p.length, 0, false});
        } else {
            out.push_back(p);
        }
    }
    parts = std::move(out);
}

std::vector<ReportPart> file_parts(int file_type, const std::vector<std::uint8_t>& bytes, const PackTrace& trace) {
    std::vector<ReportPart> parts;
    if (file_type == TYPE_PC && exe_parts(bytes, parts)) return parts;
    // Pointers into the trace, so it can be sorted by place in the file without copying blocks;
    // the trace must outlive them.
    std::vector<const TraceBlock*> blocks;
    for (const TraceBlock& b : trace.blocks)
        if (block_fits(b, bytes.size())) blocks.push_back(&b);
    std::sort(blocks.begin(), blocks.end(),
              [](const TraceBlock* a, const TraceBlock* b) { return a->region_start < b->region_start; });
    const PartNames names = part_names(file_type);
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const TraceBlock& b = *blocks[i];
        // A block that starts inside the one before is passed over, which keeps the parts
        // ascending and apart. It still uses up its number, as names count by i.
        if (b.region_start < at) continue;
        add_part(parts, i == 0 ? names.before : names.between, at, b.region_start, false);
        std::string name = file_type == TYPE_AMIGA ? hunk_name(bytes, b.region_start) : std::string(names.block);
        if (blocks.size() > 1) {
            name += ' ';
            name += std::to_string(i + 1);
        }
        add_part(parts, name, b.region_start, b.region_start + b.length, true);
        at = b.region_start + b.length;
    }
    // The tail after the last block, or the whole file as one unpacked part when there are no
    // blocks. A block at 28 of 900 bytes in a 1000-byte file leaves 928 to 1000 here.
    add_part(parts, blocks.empty() ? names.block : names.after, at, bytes.size(), false);
    if (file_type == TYPE_ST) split_st_segments(bytes, parts);
    return parts;
}

// The regions of the trace packed again with a method, in memory.
ReportVariant pack_variant(const std::vector<std::uint8_t>& bytes, const PackTrace& trace, const PackParams& base,
                           int method, bool best) {
    ReportVariant v;
    v.label = std::string(best ? "best packing, method " : "method ") + std::to_string(method);
    // Only the key and its place come from base; the rest is what for_method sets for the method
    // being tried.
    PackParams params = PackParams::for_method(method, base.key, base.key_place);
    params.best = best;
    PackTrace again;
    params.trace = &again;
    for (const TraceBlock& b : trace.blocks) {
        if (!block_fits(b, bytes.size())) continue;
        const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(b.region_start);
        const std::vector<std::uint8_t> region(from, from + b.length);
        const std::size_t before = again.blocks.size();
        // The packed result is not kept: the trace it leaves in again holds the lengths and bits
        // that are needed.
        pack_memory(region, params);
        // Place the new block where the region lies in the file.
        for (std::size_t i = before; i < again.blocks.size(); ++i) again.blocks[i].region_start += b.region_start;
    }
    v.stream_bytes = stream_bytes_of(again);
    v.costs = trace_costs(again, bytes.size(), nullptr);
    return v;
}

}  // namespace

SizeReport build_size_report(const std::string& file_name, int file_type, const std::vector<std::uint8_t>& bytes,
                             const PackTrace& trace, std::uint32_t packed_size, const PackParams& params,
                             const std::string& options, bool compare) {
    SizeReport r;
    r.file_name = file_name;
    r.type_name = type_name(file_type);
    r.options = options;
    r.method = params.method;
    r.original_size = static_cast<std::uint32_t>(bytes.size());
    r.packed_size = packed_size;
    r.bytes = bytes;
    // Must be sized before the next line, where trace_costs writes into it.
    r.kinds.assign(bytes.size(), 0);
    r.costs = trace_costs(trace, bytes.size(), &r.kinds);
    r.parts = file_parts(file_type, bytes, trace);
    r.length_histogram.assign(14, 0);
    r.distance_histogram.assign(17, 0);
    for (const TraceBlock& b : trace.blocks) {
        if (!block_fits(b, bytes.size())) continue;
        ++r.block_count;
        r.stream_bytes += b.stream_bytes;
        r.stream_lengths.push_back(b.stream_bytes);
        for (const TraceChunk& c : b.chunks) {
            r.chunks.push_back(ReportChunk{static_cast<std::uint32_t>(b.region_start + c.offset), c.length, c.table_bits,
                                           c.overhead_bits});
            r.table_bits += c.table_bits;
            // These bits include the table bits, which totals_table takes off again for method 1.
            r.overhead_bits += c.overhead_bits;
        }
        for (const TraceItem& item : b.items) {
            if (item.kind == TraceKind::match) {
                r.match_bits += item.bits;
                r.match_bytes += item.length;
                ++r.match_count;
                // The slot is the number's bit width: lengths 4 to 7 go to slot 3, and 4096 to
                // slot 13, the last, which also takes anything longer. Distances work alike up to
                // slot 16, where 32768 falls.
                const auto lb = std::min<std::size_t>(std::bit_width(item.length), r.length_histogram.size() - 1);
                const auto db = std::min<std::size_t>(std::bit_width(item.distance), r.distance_histogram.size() - 1);
                ++r.length_histogram[lb];
                ++r.distance_histogram[db];
            } else {
                r.literal_bits += item.bits;
                r.literal_bytes += item.length;
            }
        }
    }
    if (compare) {
        // The order is methods 1 and 2 plain, then both with best packing; each of the four packs
        // every fitting region once more.
        for (bool best : {false, true})
            for (int method : {1, 2}) r.variants.push_back(pack_variant(bytes, trace, params, method, best));
    }
    return r;
}

std::string size_report_path(const std::string& packed_host_path) { return packed_host_path + ".html"; }

}  // namespace vel
