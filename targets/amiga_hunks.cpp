#include "targets/stub_reach.hpp"
#include "targets/amiga_hunks.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "codec/block_packer.hpp"
#include "codec/block_unpacker.hpp"
#include "codec/codec_params.hpp"
#include "codec/packed_format.hpp"
#include "io/fatal.hpp"
#include "io/stream_helpers.hpp"
#include "targets/carried_stub.hpp"
#include "targets/stub_library.hpp"

namespace vel {

namespace {

constexpr std::uint32_t kHeaderId = 0x3F3;
constexpr std::uint32_t kCodeId = 0x3E9;
constexpr std::uint32_t kDataId = 0x3EA;
constexpr std::uint32_t kBssId = 0x3EB;
constexpr std::uint32_t kReloc32Id = 0x3EC;
constexpr std::uint32_t kSymbolId = 0x3F0;
constexpr std::uint32_t kDebugId = 0x3F1;
constexpr std::uint32_t kEndId = 0x3F2;
constexpr std::uint32_t kOverlayId = 0x3F5;
constexpr std::uint32_t kIdBits = 0x3FFFFFFF;
constexpr std::uint32_t kFlagBits = 0xC0000000;

// What the stubs need in a packed hunk's memory beyond the block's leeway,
// by method (index 1 and 2).
constexpr std::uint32_t kStubMargin[3] = {0, 2, 0};
// The fewest bytes of a packed hunk in the file: S, T and a packed header.
constexpr std::uint32_t kPackedHunkMinimum = 8 + kPackedHeaderSize;

// One packing or unpacking pass over a load file.
struct HunkRun {
    Stream* in = nullptr;
    Stream* out = nullptr;
    Stream* work = nullptr;              // the packer's item stream (packing)
    std::uint32_t in_length = 0;
    std::uint64_t table_at = 0;          // output offset of the first input hunk's entry
    std::vector<std::uint32_t> entries;  // the input's size-table entries (packing)
    std::uint32_t entry_count = 0;
    std::uint32_t next_entry = 0;        // the table position, as an index
    PackParams params;    // packing
    UnpackParams unpack;  // unpacking and checking
    bool show_listing = false;           // the line of every hunk (packing, on a terminal)
    const Stub* run_stub = nullptr;      // the job's stub: the one packed in, the one a check expects
    bool check_stub = false;             // the stub hunk must be run_stub
    std::optional<int> method;           // of the last block unpacked
    CarriedStub stub;                    // the stub of the packed file (unpacking)
    std::vector<std::uint32_t> packed_entries;  // its size table, less the stub's entry
    unsigned counter = 0;                // the listing's hunk counter

    std::uint64_t table_position() const { return table_at + std::uint64_t{next_entry} * 4; }
};

// Status for a stub hunk that is not the run's stub (check only).
constexpr int kWrongStub = -1;

// Ends the run with "Can't Read" unless n more bytes lie in the input.
void require(Stream& in, std::uint32_t length, std::uint64_t n) {
    const std::uint64_t at = in.tell();
    if (at > length || length - at < n) fail_read(in);
}

void skip(Stream& in, std::uint32_t length, std::uint64_t n) {
    require(in, length, n);
    in.seek(static_cast<std::int64_t>(in.tell() + n), SeekFrom::start);
}

bool at_reloc_block(Stream& in, std::uint32_t length) {
    const std::uint64_t at = in.tell();
    return at < length && length - at >= 4 && peek_long_be(in) == kReloc32Id;
}

// A relocation block: its id, then groups of a count n, a hunk number and n
// offsets, until a count of 0.
void skip_reloc_block(Stream& in, std::uint32_t length) {
    read_long_be(in);
    for (;;) {
        const std::uint32_t n = read_long_be(in);
        if (n == 0) return;
        read_long_be(in);
        skip(in, length, std::uint64_t{n} * 4);
    }
}

// The groups of a relocation block behind its id copied, each hunk number
// moved by delta.
void copy_reloc_groups(Stream& in, Stream& out, std::uint32_t length, std::uint32_t delta) {
    for (;;) {
        const std::uint32_t n = read_long_be(in);
        write_long_be(n, out);
        if (n == 0) return;
        write_long_be(read_long_be(in) + delta, out);
        require(in, length, std::uint64_t{n} * 4);
        copy_region(in, out, n * 4);
    }
}

// A relocation block copied, each hunk number moved by delta.
void copy_reloc_block(Stream& in, Stream& out, std::uint32_t length, std::uint32_t delta) {
    write_long_be(read_long_be(in), out);
    copy_reloc_groups(in, out, length, delta);
}

// True when the relocation blocks at the input's position name only hunks
// 1 to hunks (the stub being hunk 0) and longwords within the hunk's
// data_bytes; the input goes back to where it was.
bool stored_relocs_fit(Stream& in, std::uint32_t length, std::uint32_t hunks, std::uint32_t data_bytes) {
    const std::uint64_t at = in.tell();
    bool fit = true;
    while (fit && at_reloc_block(in, length)) {
        read_long_be(in);
        for (;;) {
            const std::uint32_t n = read_long_be(in);
            if (n == 0) break;
            const std::uint32_t hunk = read_long_be(in);
            require(in, length, std::uint64_t{n} * 4);
            if (hunk == 0 || hunk > hunks) fit = false;
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::uint32_t offset = read_long_be(in);
                if (data_bytes < 4 || offset > data_bytes - 4) fit = false;
            }
        }
    }
    in.seek(static_cast<std::int64_t>(at), SeekFrom::start);
    return fit;
}

// The resident library list, count by count, up to and including its 0.
void copy_resident_list(Stream& in, Stream& out, std::uint32_t length) {
    for (;;) {
        const std::uint32_t m = read_long_be(in);
        write_long_be(m, out);
        if (m == 0) return;
        require(in, length, std::uint64_t{m} * 4);
        copy_region(in, out, m * 4);
    }
}

// A symbol block behind its id: names of k longwords and their values, until
// a k of 0.
void skip_symbol_block(Stream& in, std::uint32_t length) {
    for (;;) {
        const std::uint32_t k = read_long_be(in);
        if (k == 0) return;
        skip(in, length, (std::uint64_t{k} + 1) * 4);
    }
}

// A debug block behind its id: its length in longwords, then the longwords.
void skip_debug_block(Stream& in, std::uint32_t length) { skip(in, length, std::uint64_t{read_long_be(in)} * 4); }

// What a pass does with each block of a load file behind its header. Every
// step gets the id just read (flags included) and returns a status; any but
// ST_OK ends the walk with it. each, when set, comes first for every id; a
// block without a step of its own is an unexpected hunk.
struct BlockSteps {
    using Step = std::function<int(std::uint32_t id)>;
    Step each;
    Step hunk;  // code or data
    Step bss;
    Step reloc;
    Step symbol;
    Step debug;
    Step end;
    Step overlay;
};

// The one walk of the blocks from the input's position to its length bytes.
int walk_blocks(Stream& in, std::uint32_t length, const BlockSteps& steps) {
    while (in.tell() < length) {
        const std::uint32_t id = read_long_be(in);
        if (steps.each) {
            const int status = steps.each(id);
            if (status != ST_OK) return status;
        }
        const BlockSteps::Step* step = nullptr;
        switch (id & kIdBits) {
            case kCodeId:
            case kDataId: step = &steps.hunk; break;
            case kBssId: step = &steps.bss; break;
            case kReloc32Id: step = &steps.reloc; break;
            case kSymbolId: step = &steps.symbol; break;
            case kDebugId: step = &steps.debug; break;
            case kEndId: step = &steps.end; break;
            case kOverlayId: step = &steps.overlay; break;
            default: break;
        }
        if (!step || !*step) return ST_UNEXPECTED_HUNK;
        const int status = (*step)(id);
        if (status != ST_OK) return status;
    }
    return ST_OK;
}

// True when the three bytes at offset are the packed-data magic; the input
// goes back to where it was.
bool magic_at(Stream& in, std::uint64_t offset) {
    const std::uint64_t at = in.tell();
    in.seek(static_cast<std::int64_t>(offset), SeekFrom::start);
    std::uint8_t b[3];
    read_block(b, 3, in);
    in.seek(static_cast<std::int64_t>(at), SeekFrom::start);
    return std::equal(b, b + 3, kMagic);
}

const char* listing_name(std::uint32_t id) {
    switch (id) {
        case kCodeId: return "CODE";
        case kDataId: return "DATA";
        case kBssId: return "BSS ";
        case kSymbolId: return "SYMB";
        default: return "DBUG";
    }
}

// The listing line stands only on a terminal, like the progress figure.
void show_listing(const HunkRun& run, std::uint32_t id) {
    if (!run.show_listing) return;
    std::printf("HUNK %u (%s) ", run.counter, listing_name(id));
    std::fflush(stdout);
}

void erase_listing(const HunkRun& run) {
    if (!run.show_listing) return;
    const int n = run.counter >= 10 ? 15 : 14;
    for (int i = 0; i < n; ++i) std::fputc('\b', stdout);
    std::fflush(stdout);
}

// Writes the packed hunk's size placeholder, S and T at q and packs the
// hunk's L bytes from data_start behind them.
PackResult pack_at(HunkRun& run, std::uint64_t q, std::uint64_t data_start, std::uint32_t l, std::uint32_t limit,
                   std::uint32_t s, std::uint32_t t) {
    Stream& out = *run.out;
    out.seek(static_cast<std::int64_t>(q), SeekFrom::start);
    write_long_be(0, out);
    write_long_be(s, out);
    write_long_be(t, out);
    run.in->seek(static_cast<std::int64_t>(data_start), SeekFrom::start);
    return pack_block(*run.in, out, *run.work, l, limit, run.params);
}

int pack_hunk(HunkRun& run, std::uint32_t id);
int unpack_hunk(HunkRun& run);

int pack_file(HunkRun& run) {
    Stream& in = *run.in;
    Stream& out = *run.out;
    in.seek(0, SeekFrom::start);
    if (read_long_be(in) != kHeaderId) return ST_CANT_PACK;
    write_long_be(kHeaderId, out);
    copy_resident_list(in, out, run.in_length);

    write_long_be(read_long_be(in) + 1, out);
    const std::uint32_t first = read_long_be(in);
    const std::uint32_t last = read_long_be(in);
    write_long_be(first, out);
    write_long_be(last + 1, out);
    const std::uint32_t n = run.run_stub->length();
    write_long_be((n - 12) / 4, out);
    run.table_at = out.tell();
    const std::uint64_t count = std::uint64_t{last - first} + 1;
    require(in, run.in_length, count * 4);
    run.entry_count = static_cast<std::uint32_t>(count);
    run.entries.resize(run.entry_count);
    for (std::uint32_t& e : run.entries) {
        e = read_long_be(in);
        // Both flags announce an extra longword of memory attributes that
        // the packed table could not carry.
        if ((e & kFlagBits) == kFlagBits) return ST_CANT_PACK;
        write_long_be(e, out);
    }
    write_block(run.run_stub->body(), n, out);

    run.counter = 0;
    BlockSteps steps;
    steps.hunk = [&](std::uint32_t id) {
        show_listing(run, id & kIdBits);
        const int status = pack_hunk(run, id);
        erase_listing(run);
        if (status == ST_OK) ++run.counter;
        return status;
    };
    steps.bss = [&](std::uint32_t) {
        if (run.next_entry >= run.entry_count) return static_cast<int>(ST_UNEXPECTED_HUNK);
        show_listing(run, kBssId);
        write_long_be(kBssId, out);
        write_long_be(read_long_be(in), out);
        ++run.next_entry;
        erase_listing(run);
        return static_cast<int>(ST_OK);
    };
    steps.symbol = [&](std::uint32_t) {
        show_listing(run, kSymbolId);
        skip_symbol_block(in, run.in_length);
        erase_listing(run);
        return static_cast<int>(ST_OK);
    };
    steps.debug = [&](std::uint32_t) {
        show_listing(run, kDebugId);
        skip_debug_block(in, run.in_length);
        erase_listing(run);
        return static_cast<int>(ST_OK);
    };
    steps.end = [&](std::uint32_t) {
        write_long_be(kEndId, out);
        return static_cast<int>(ST_OK);
    };
    steps.overlay = [](std::uint32_t) { return static_cast<int>(ST_OVERLAY_HUNK); };
    return walk_blocks(in, run.in_length, steps);
}

int unpack_file(HunkRun& run) {
    Stream& in = *run.in;
    Stream& out = *run.out;
    in.seek(0, SeekFrom::start);
    if (run.in_length < 4 || read_long_be(in) != kHeaderId) return ST_NOT_PACKED;
    write_long_be(kHeaderId, out);
    copy_resident_list(in, out, run.in_length);

    // The table as the packer writes it: one entry for every hunk from the
    // first to the last, the stub's first with its size, none announcing
    // more than it could carry.
    const std::uint32_t table = read_long_be(in);
    write_long_be(table - 1, out);
    const std::uint32_t first = read_long_be(in);
    const std::uint32_t last = read_long_be(in);
    if (first >= last || table != std::uint64_t{last} + 1) return ST_NOT_PACKED;
    write_long_be(first, out);
    write_long_be(last - 1, out);
    run.table_at = out.tell();
    const std::uint64_t others = std::uint64_t{last - first};
    require(in, run.in_length, (others + 1) * 4);
    run.stub = carried_stub(in, run.run_stub);
    if (!run.stub.of_type("AM") || read_long_be(in) != (run.stub.length - 12) / 4) return ST_NOT_PACKED;
    run.entry_count = static_cast<std::uint32_t>(others);
    run.packed_entries.resize(run.entry_count);
    // Memory for all hunks, each with its two longwords of segment list,
    // within the 32-bit address space.
    std::uint64_t memory = run.stub.length;
    for (std::uint32_t& e : run.packed_entries) {
        e = read_long_be(in);
        if ((e & kFlagBits) == kFlagBits) return ST_NOT_PACKED;
        memory += std::uint64_t{e & kIdBits} * 4 + 8;
        write_long_be(e, out);
    }
    if (memory > 0xFFFFFFFFu) return ST_NOT_PACKED;

    // The stub hunk: its id, size k, k longwords of code and its end id.
    const std::uint64_t stub_at = in.tell();
    if (stub_at != run.stub.at) return ST_NOT_PACKED;
    read_long_be(in);
    const std::uint64_t stub_bytes = (std::uint64_t{read_long_be(in)} + 1) * 4;
    require(in, run.in_length, stub_bytes);
    if (run.check_stub) {
        const std::uint32_t n = run.run_stub->length();
        if (stub_bytes + 8 != n) return kWrongStub;
        std::vector<std::uint8_t> stub(n);
        in.seek(static_cast<std::int64_t>(stub_at), SeekFrom::start);
        read_block(stub.data(), n, in);
        if (!std::equal(stub.begin(), stub.end(), run.run_stub->body())) return kWrongStub;
    } else {
        skip(in, run.in_length, stub_bytes);
    }

    BlockSteps steps;
    steps.each = [&](std::uint32_t id) {
        write_long_be(id, out);
        // The packer writes BSS and end ids without memory flags.
        const std::uint32_t kind = id & kIdBits;
        if (kind != kCodeId && kind != kDataId && (id & kFlagBits) != 0) return static_cast<int>(ST_NOT_PACKED);
        return static_cast<int>(ST_OK);
    };
    steps.hunk = [&](std::uint32_t) { return unpack_hunk(run); };
    steps.bss = [&](std::uint32_t) {
        if (run.next_entry >= run.entry_count) return static_cast<int>(ST_UNEXPECTED_HUNK);
        const std::uint32_t longs = read_long_be(in);
        if (longs > (run.packed_entries[run.next_entry] & kIdBits)) return static_cast<int>(ST_NOT_PACKED);
        write_long_be(longs, out);
        ++run.next_entry;
        return static_cast<int>(ST_OK);
    };
    steps.end = [](std::uint32_t) { return static_cast<int>(ST_OK); };
    const int status = walk_blocks(in, run.in_length, steps);
    if (status != ST_OK) return status;
    // Every hunk of the table is in the file.
    return run.next_entry == run.entry_count ? ST_OK : ST_NOT_PACKED;
}

// The load file as unpacking gives it back: without symbol and debug
// blocks, BSS ids without memory flags. False when it is no whole load file.
bool expected_unpacked(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>& expected) {
    if (file.size() > 0xFFFFFFFFu) return false;
    const auto length = static_cast<std::uint32_t>(file.size());
    MemoryStream in(file);
    MemoryStream out;
    try {
        if (length < 4 || read_long_be(in) != kHeaderId) return false;
        write_long_be(kHeaderId, out);
        copy_resident_list(in, out, length);
        const std::uint32_t table = read_long_be(in);
        const std::uint32_t first = read_long_be(in);
        const std::uint32_t last = read_long_be(in);
        write_long_be(table, out);
        write_long_be(first, out);
        write_long_be(last, out);
        const std::uint64_t entries = (std::uint64_t{last - first} + 1) * 4;
        require(in, length, entries);
        copy_region(in, out, static_cast<std::uint32_t>(entries));
        BlockSteps steps;
        steps.hunk = [&](std::uint32_t id) {
            write_long_be(id, out);
            const std::uint32_t longs = read_long_be(in);
            write_long_be(longs, out);
            require(in, length, std::uint64_t{longs} * 4);
            copy_region(in, out, longs * 4);
            return static_cast<int>(ST_OK);
        };
        steps.bss = [&](std::uint32_t) {
            write_long_be(kBssId, out);
            write_long_be(read_long_be(in), out);
            return static_cast<int>(ST_OK);
        };
        steps.reloc = [&](std::uint32_t id) {
            write_long_be(id, out);
            copy_reloc_groups(in, out, length, 0);
            return static_cast<int>(ST_OK);
        };
        steps.symbol = [&](std::uint32_t) {
            skip_symbol_block(in, length);
            return static_cast<int>(ST_OK);
        };
        steps.debug = [&](std::uint32_t) {
            skip_debug_block(in, length);
            return static_cast<int>(ST_OK);
        };
        steps.end = [&](std::uint32_t id) {
            write_long_be(id, out);
            return static_cast<int>(ST_OK);
        };
        if (walk_blocks(in, length, steps) != ST_OK) return false;
    } catch (const FatalError& e) {
        // A block that runs past the end: no whole load file.
        if (e.code != ERR_CANT_READ) throw;
        return false;
    }
    expected = out.contents();
    return true;
}

// True when the bytes from `from` to `to` of the output, what a packed
// hunk's block held behind its s data bytes, are relocation blocks that
// name hunks below `hunks` and longwords within the data, and nothing else.
// The output is left at `to`.
bool unpacked_relocs_fit(Stream& out, std::uint64_t from, std::uint64_t to, std::uint32_t hunks, std::uint32_t s) {
    bool fit = true;
    out.seek(static_cast<std::int64_t>(from), SeekFrom::start);
    auto take = [&](std::uint32_t& v) {
        if (to - out.tell() < 4) return false;
        v = read_long_be(out);
        return true;
    };
    while (fit && out.tell() < to) {
        std::uint32_t v = 0;
        if (!take(v) || v != kReloc32Id) {
            fit = false;
            break;
        }
        for (;;) {
            std::uint32_t n = 0, hunk = 0;
            if (!take(n)) {
                fit = false;
                break;
            }
            if (n == 0) break;
            if (!take(hunk) || hunk >= hunks || (to - out.tell()) / 4 < n) {
                fit = false;
                break;
            }
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::uint32_t offset = read_long_be(out);
                if (s < 4 || offset > s - 4) fit = false;
            }
        }
    }
    out.seek(static_cast<std::int64_t>(to), SeekFrom::start);
    return fit && from <= to;
}

// A packed hunk of y bytes (the input at its block) as the packer writes
// it: a block of the stub's method and key that holds the S data bytes and
// more, padded with at most 3 zero bytes, an input entry T that could carry
// S, and the table entry the packer gives such a hunk.
bool packed_hunk_fits(const HunkRun& run, Stream& in, std::uint64_t y, std::uint32_t s, std::uint32_t t,
                      std::uint32_t entry) {
    const std::uint64_t at = in.tell();
    if (!block_suits_stub(in, run.stub)) return false;
    std::uint8_t h[kPackedHeaderSize];
    read_block(h, sizeof h, in);
    const std::uint32_t l = (std::uint32_t{h[4]} << 24) | (std::uint32_t{h[5]} << 16) | (std::uint32_t{h[6]} << 8) | h[7];
    const std::uint64_t z = 8 + kPackedHeaderSize +
                            ((std::uint64_t{h[8]} << 24) | (std::uint64_t{h[9]} << 16) | (std::uint64_t{h[10]} << 8) | h[11]);
    const std::uint64_t padded = (z + 3) / 4 * 4;
    bool fits = padded == y && s % 4 == 0 && s <= l && (t & kFlagBits) != kFlagBits && s / 4 <= (t & kIdBits);
    if (fits && padded != z) {
        std::uint8_t pad[3] = {};
        in.seek(static_cast<std::int64_t>(at - 8 + z), SeekFrom::start);
        read_block(pad, static_cast<std::uint32_t>(padded - z), in);
        fits = pad[0] == 0 && pad[1] == 0 && pad[2] == 0;
    }
    in.seek(static_cast<std::int64_t>(at), SeekFrom::start);
    if (!fits) return false;
    std::uint64_t room = std::uint64_t{l} + h[16] + amiga_stub_margin(run.stub.method());
    if (z % 4 != 0) room += 2;
    std::uint64_t x = std::max<std::uint64_t>({(room + 3) / 4, padded / 4, t & kIdBits});
    return x <= kIdBits && entry == (static_cast<std::uint32_t>(x) | (t & kFlagBits));
}

// Packs or stores one code or data hunk whose id (flags included) has just
// been read; the hunk's size-table entry follows. Status 0, 3 or 9.
int pack_hunk(HunkRun& run, std::uint32_t id) {
    Stream& in = *run.in;
    Stream& out = *run.out;
    if (run.next_entry >= run.entry_count) return ST_UNEXPECTED_HUNK;
    const std::uint32_t longs = read_long_be(in);
    require(in, run.in_length, std::uint64_t{longs} * 4);
    const std::uint32_t s = longs * 4;
    const std::uint64_t data_start = in.tell();
    in.seek(static_cast<std::int64_t>(data_start + s), SeekFrom::start);
    while (at_reloc_block(in, run.in_length)) skip_reloc_block(in, run.in_length);
    const std::uint32_t l = static_cast<std::uint32_t>(in.tell() - data_start);

    write_long_be(id, out);
    const std::uint64_t q = out.tell();
    const std::uint32_t t = run.entries[run.next_entry];
    // Stored, such a hunk would read as packed to the unpacker and to the
    // stub, which look for the magic behind the first two longwords.
    const bool looks_packed = s >= 12 && magic_at(in, data_start + 8);
    PackResult r{l, 0};
    std::uint64_t z = l;
    if (l > kPackedHeaderSize) {
        r = pack_at(run, q, data_start, l, l - 8, s, t);
        z = std::uint64_t{r.packed_size} + 8;
    }
    bool packed = z < l && stub_takes_block(r, run.params.method);
    if (!packed && looks_packed) {
        // Too short for a packed block: the stub could not be told.
        if (l <= kPackedHeaderSize) return ST_CANT_PACK;
        // Kept packed: again without the limit when that cut it short.
        if (z >= l) {
            r = pack_at(run, q, data_start, l, 0xFFFFFFFF, s, t);
            z = std::uint64_t{r.packed_size} + 8;
        }
        if (!stub_takes_block(r, run.params.method)) return ST_CANT_PACK;
        packed = true;
    }

    if (!packed) {
        // Stored: data length and data, then the relocation blocks with the
        // hunk numbers moved up past the stub.
        out.seek(static_cast<std::int64_t>(q), SeekFrom::start);
        in.seek(static_cast<std::int64_t>(data_start - 4), SeekFrom::start);
        copy_region(in, out, s + 4);
        while (at_reloc_block(in, run.in_length)) copy_reloc_block(in, out, run.in_length, 1);
        ++run.next_entry;
        return ST_OK;
    }

    std::uint64_t room = std::uint64_t{l} + r.leeway + amiga_stub_margin(run.params.method);
    if (z % 4 != 0) room += 2;
    std::uint64_t x = (room + 3) / 4;
    while (z % 4 != 0) {
        write_byte(0, out);
        ++z;
    }
    // The hunk's own bytes must fit its memory too (they are larger than L
    // only for a hunk kept packed although packing did not pay).
    x = std::max(x, z / 4);
    x = std::max<std::uint64_t>(x, t & kIdBits);
    if (x > kIdBits) return ST_CANT_PACK;
    const std::uint64_t end = out.tell();
    out.seek(static_cast<std::int64_t>(q), SeekFrom::start);
    write_long_be(static_cast<std::uint32_t>(z / 4), out);
    out.seek(static_cast<std::int64_t>(run.table_position()), SeekFrom::start);
    write_long_be(static_cast<std::uint32_t>(x) | (t & kFlagBits), out);
    out.seek(static_cast<std::int64_t>(end), SeekFrom::start);
    ++run.next_entry;
    return ST_OK;
}

// Unpacks or copies one code or data hunk whose id has just been copied.
int unpack_hunk(HunkRun& run) {
    Stream& in = *run.in;
    Stream& out = *run.out;
    if (run.next_entry >= run.entry_count) return ST_UNEXPECTED_HUNK;
    const std::uint32_t k = read_long_be(in);
    const std::uint64_t y = std::uint64_t{k} * 4;
    require(in, run.in_length, y);
    const std::uint64_t payload = in.tell();
    const std::uint32_t entry = run.packed_entries[run.next_entry];
    // A packed hunk holds S, T and at least a packed header.
    if (y >= kPackedHunkMinimum) {
        const std::uint32_t s = read_long_be(in);
        const std::uint32_t t = read_long_be(in);
        if (magic_at(in, in.tell())) {
            if (!packed_hunk_fits(run, in, y, s, t, entry)) return ST_NOT_PACKED;
            write_long_be(s / 4, out);
            const std::uint64_t end = out.tell();
            out.seek(static_cast<std::int64_t>(run.table_position()), SeekFrom::start);
            write_long_be(t, out);
            out.seek(static_cast<std::int64_t>(end), SeekFrom::start);
            ++run.next_entry;
            const std::uint64_t unpacked_at = out.tell();
            const UnpackResult unpacked = unpack_block(in, out, run.unpack);
            run.method = unpacked.method;
            const int status = unpacked.status;
            in.seek(static_cast<std::int64_t>(payload + y), SeekFrom::start);
            if (status != ST_OK) return status;
            return unpacked_relocs_fit(out, unpacked_at + s, out.tell(), run.entry_count, s) ? ST_OK : ST_NOT_PACKED;
        }
    }
    in.seek(static_cast<std::int64_t>(payload + y), SeekFrom::start);
    if (k > (entry & kIdBits) || !stored_relocs_fit(in, run.in_length, run.entry_count, static_cast<std::uint32_t>(y)))
        return ST_NOT_PACKED;
    write_long_be(k, out);
    in.seek(static_cast<std::int64_t>(payload), SeekFrom::start);
    copy_region(in, out, static_cast<std::uint32_t>(y));
    while (at_reloc_block(in, run.in_length)) copy_reloc_block(in, out, run.in_length, 0xFFFFFFFF);
    ++run.next_entry;
    return ST_OK;
}

}  // namespace

std::uint32_t amiga_stub_margin(int method) { return method == 1 || method == 2 ? kStubMargin[method] : 0; }

TypeResult pack_amiga(const TypeStreams& io, const TypeJob& job) {
    const Stub stub = job_stub(job, "AM");
    HunkRun run;
    run.in = &io.in;
    run.out = &io.out;
    run.work = io.work;
    run.in_length = file_length(io.in);
    run.params = job.pack;
    run.show_listing = job.show_listing;
    run.run_stub = &stub;
    if (stub.length() >= run.in_length) return pack_result(ST_CANT_PACK, io, &stub);
    return pack_result(pack_file(run), io, &stub);
}

TypeResult unpack_amiga(const TypeStreams& io, const TypeJob& job) {
    HunkRun run;
    run.in = &io.in;
    run.out = &io.out;
    run.in_length = file_length(io.in);
    run.unpack = job.unpack;
    run.run_stub = vel::run_stub(job);
    const int status = unpack_file(run);
    return unpack_result(status, io, run.method);
}

bool check_amiga(const TypeStreams& io, const TypeJob& job) {
    const Stub stub = job_stub(job, "AM");
    return check_output(io, job, [&](const std::vector<std::uint8_t>& original, const UnpackParams& params) {
        std::vector<std::uint8_t> expected;
        if (!expected_unpacked(original, expected)) return false;
        MemoryStream unpacked;
        HunkRun run;
        run.in = &io.out;
        run.out = &unpacked;
        run.in_length = file_length(io.out);
        run.unpack = params;
        run.run_stub = &stub;
        run.check_stub = true;
        return unpack_file(run) == ST_OK && unpacked.contents() == expected;
    });
}

}  // namespace vel
