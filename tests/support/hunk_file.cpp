/*
 * Builds Amiga load files from hunk descriptions and turns load files back into the memory image a
 * loader would leave. The writer appends longwords to one growing buffer: the header, the size
 * table, then each hunk's blocks. The loading side walks the file with one bounds-checked cursor,
 * allocates zeroed memory for the whole table first, then fills and relocates the hunks in file
 * order. Both directions share the big-endian helpers and the split of a longword into two flag
 * bits and thirty value bits.
 */
#include "tests/support/hunk_file.hpp"

#include <algorithm>

namespace vel::test {

void append_long_be(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

std::uint32_t long_be_at(const Bytes& in, std::size_t offset) {
    // Comparing the offset first keeps the unsigned subtraction from wrapping; offset + 4 could
    // itself overflow for a huge offset.
    if (offset > in.size() || in.size() - offset < 4) return 0;
    return (std::uint32_t{in[offset]} << 24) | (std::uint32_t{in[offset + 1]} << 16) |
           (std::uint32_t{in[offset + 2]} << 8) | in[offset + 3];
}

namespace {

constexpr std::uint32_t kFlagBits = 0xC0000000;
constexpr std::uint32_t kIdBits = 0x3FFFFFFF;

// Rounds up to whole longwords: 5 bytes give (5 + 3) / 4 = 2.
std::uint32_t data_longs(const HunkSpec& h) {
    return static_cast<std::uint32_t>((h.data.size() + 3) / 4);
}

}  // namespace

Bytes write_hunk_file(const std::vector<HunkSpec>& hunks) {
    Bytes out;
    const auto count = static_cast<std::uint32_t>(hunks.size());
    append_long_be(out, kHunkHeader);
    append_long_be(out, 0);  // no resident libraries
    append_long_be(out, count);
    append_long_be(out, 0);
    append_long_be(out, count - 1);
    for (const HunkSpec& h : hunks) {
        // A BSS hunk has no data to measure, so its entry comes from memory_longs even when that
        // is 0. For code or data a nonzero memory_longs sets only the memory: 5 bytes with
        // memory_longs 10 get an entry of 10, while the data block below still counts 2. A value
        // below the data length makes a file that load_hunk_file rejects.
        const std::uint32_t longs = h.memory_longs != 0 || h.type == kHunkBss ? h.memory_longs : data_longs(h);
        append_long_be(out, (longs & kIdBits) | (h.mem_flags & kFlagBits));
        if ((h.mem_flags & kFlagBits) == kFlagBits) append_long_be(out, 1);  // the extra attribute longword
    }
    for (const HunkSpec& h : hunks) {
        append_long_be(out, h.type | (h.flags_on_id ? h.mem_flags & kFlagBits : 0));
        if (h.type == kHunkBss) {
            append_long_be(out, h.memory_longs);
        } else {
            append_long_be(out, data_longs(h));
            out.insert(out.end(), h.data.begin(), h.data.end());
            // Zero padding to the next longword: 5 bytes need 4 - 1 = 3 more. The outer % 4 turns
            // the 4 that a length of 8 would give into 0.
            out.resize(out.size() + (4 - h.data.size() % 4) % 4, 0);
        }
        if (!h.relocs.empty()) {
            append_long_be(out, kHunkReloc32);
            // Each group needs at least one offset, because a count of 0 is what ends the block
            // for the reader.
            for (const HunkReloc& r : h.relocs) {
                append_long_be(out, static_cast<std::uint32_t>(r.offsets.size()));
                append_long_be(out, r.target);
                for (std::uint32_t o : r.offsets) append_long_be(out, o);
            }
            append_long_be(out, 0);
        }
        if (h.symbols) {
            append_long_be(out, kHunkSymbol);
            append_long_be(out, 2);  // "main" padded to two longwords
            // The explicit length keeps the padding zeros; a string made from the bare literal
            // would stop at the first one.
            for (char c : std::string("main\0\0\0\0", 8)) out.push_back(static_cast<std::uint8_t>(c));
            append_long_be(out, 0);
            append_long_be(out, 1);
            for (char c : std::string("end\0", 4)) out.push_back(static_cast<std::uint8_t>(c));
            append_long_be(out, 4);
            append_long_be(out, 0);
        }
        if (h.debug) {
            append_long_be(out, kHunkDebug);
            append_long_be(out, 3);
            append_long_be(out, 0x00000000);
            append_long_be(out, 0x4C494E45);  // "LINE"
            append_long_be(out, 0x12345678);
        }
        append_long_be(out, kHunkEnd);
    }
    return out;
}

namespace {

// Cursor over the file whose failure sticks: a short read or skip moves it to the end, so later
// reads fail too. A 0 from next() can be real data or a failure, so callers look at failed before
// they trust it. It holds a reference, so the file must outlive it.
struct Reader {
    const Bytes& file;
    std::size_t at = 0;
    bool failed = false;

    bool more() const { return at < file.size(); }
    std::size_t left() const { return file.size() - at; }
    std::uint32_t next() {
        if (left() < 4) {
            failed = true;
            at = file.size();
            return 0;
        }
        const std::uint32_t v = long_be_at(file, at);
        at += 4;
        return v;
    }
    // Skips n longwords; false when they are not all there.
    bool skip_longs(std::uint32_t n) {
        // Dividing what is left, rather than multiplying n, keeps a huge count from overflowing
        // the comparison.
        if (left() / 4 < n) {
            failed = true;
            at = file.size();
            return false;
        }
        at += std::size_t{n} * 4;
        return true;
    }
};

// Starts from a new image, so hunks filled before the error are dropped and only the reason is
// returned.
LoadedImage fail(const char* why) {
    LoadedImage img;
    img.error = why;
    return img;
}

}  // namespace

LoadedImage load_hunk_file(const Bytes& file, const std::vector<std::uint32_t>& bases) {
    Reader r{file};
    if (r.next() != kHunkHeader || r.failed) return fail("not a load file");
    // The system's loader takes no resident library names in a load file.
    if (r.next() != 0) return fail(r.failed ? "truncated header" : "resident library list not empty");
    const std::uint32_t table_size = r.next();
    const std::uint32_t first = r.next();
    const std::uint32_t last = r.next();
    if (r.failed) return fail("truncated header");
    // The first test keeps last - first from wrapping. The second also bounds count: hunks 0 to 2
    // need a table size of at least 3, and count cannot wrap to 0.
    if (last < first || last - first >= table_size) return fail("bad hunk range");
    const std::uint32_t count = last - first + 1;
    // Must come before the reserve, so that a false count cannot ask for more entries than the
    // file has room for. Extra attribute longwords are not included here, which is why the loop
    // checks failed again for each entry.
    if (r.left() / 4 < count) return fail("truncated size table");
    if (first != 0) return fail("first hunk not 0");

    LoadedImage img;
    img.memory_bytes.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t entry = r.next();
        if ((entry & kFlagBits) == kFlagBits) r.next();  // extra attribute longword
        if (r.failed) return fail("truncated size table");
        const std::uint32_t longs = entry & kIdBits;
        if (longs > kMaxHunkMemory / 4) return fail("hunk memory too large");
        img.memory_bytes.push_back(longs * 4);
        img.mem_flags.push_back(entry & kFlagBits);
    }
    img.hunks.resize(count);
    img.types.assign(count, 0);
    // Memory starts as zeros, so BSS hunks and the part behind shorter data need no further
    // filling.
    for (std::uint32_t i = 0; i < count; ++i) img.hunks[i].assign(img.memory_bytes[i], 0);

    std::uint32_t current = 0;  // the hunk that the blocks being read belong to
    bool loaded = false;        // its code, data or BSS block has been read
    while (r.more()) {
        // Dropping the top two bits accepts ids that carry memory flags: 0x400003E9 is read as
        // 0x3E9.
        const std::uint32_t id = r.next() & kIdBits;
        if (r.failed) return fail("truncated hunk");
        if (current >= count && id != kHunkEnd) return fail("more hunks than the table lists");
        switch (id) {
            case kHunkCode:
            case kHunkData: {
                if (loaded) return fail("two contents for one hunk");
                const std::uint32_t longs = r.next();
                if (r.failed) return fail("truncated hunk");
                // Together with the check against the file below, this bounds both ends of the
                // copy.
                if (longs > img.memory_bytes[current] / 4) return fail("hunk data larger than its memory");
                if (r.left() / 4 < longs) return fail("truncated hunk data");
                std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(r.at), std::size_t{longs} * 4,
                            img.hunks[current].begin());
                r.at += std::size_t{longs} * 4;
                img.types[current] = id;
                loaded = true;
                break;
            }
            case kHunkBss: {
                if (loaded) return fail("two contents for one hunk");
                r.next();  // the loader sizes the memory by the table
                if (r.failed) return fail("truncated hunk");
                img.types[current] = id;
                loaded = true;
                break;
            }
            case kHunkReloc32: {
                if (!loaded) return fail("relocations before the hunk's contents");
                for (;;) {
                    const std::uint32_t n = r.next();
                    if (r.failed) return fail("truncated relocations");
                    if (n == 0) break;
                    const std::uint32_t target = r.next();
                    if (r.failed) return fail("truncated relocations");
                    if (target >= count) return fail("relocation to a hunk that does not exist");
                    if (r.left() / 4 < n) return fail("truncated relocations");
                    // Relocation adds the target hunk's base to the longword already stored: a
                    // stored 8 with base 0x20000 becomes 0x20008. The addition wraps at 32 bits,
                    // and an offset listed twice gets the base twice.
                    const std::uint32_t base = target < bases.size() ? bases[target] : 0;
                    Bytes& mem = img.hunks[current];
                    for (std::uint32_t k = 0; k < n; ++k) {
                        const std::uint32_t off = r.next();
                        // The limit is the hunk's memory, not its data, so a longword in the
                        // zeroed tail may be relocated. No alignment is asked for. The read needs
                        // no check of failed, since all n offsets were counted before the loop.
                        if (off > mem.size() || mem.size() - off < 4) return fail("relocation outside the hunk");
                        const std::uint32_t v = long_be_at(mem, off) + base;
                        mem[off] = static_cast<std::uint8_t>(v >> 24);
                        mem[off + 1] = static_cast<std::uint8_t>(v >> 16);
                        mem[off + 2] = static_cast<std::uint8_t>(v >> 8);
                        mem[off + 3] = static_cast<std::uint8_t>(v);
                    }
                }
                break;
            }
            case kHunkSymbol:
                for (;;) {
                    const std::uint32_t k = r.next();
                    if (r.failed) return fail("truncated symbols");
                    if (k == 0) break;
                    // A symbol is k longwords of name followed by one longword of value, hence k +
                    // 1. Nothing of it is kept.
                    if (k == kIdBits || !r.skip_longs(k + 1)) return fail("truncated symbols");
                }
                break;
            case kHunkDebug: {
                const std::uint32_t d = r.next();
                if (r.failed || !r.skip_longs(d)) return fail("truncated debug block");
                break;
            }
            // A hunk may end without any contents block; it then keeps its zeroed memory and type
            // 0. Clearing loaded lets the next hunk bring its own contents.
            case kHunkEnd:
                if (current >= count) return fail("more hunks than the table lists");
                ++current;
                loaded = false;
                break;
            // Overlay blocks and a second header end up here as well.
            default:
                return fail("hunk id the loader does not take");
        }
    }
    // Only an end block advances current, so a file whose last hunk lacks one is rejected here.
    if (current != count) return fail("fewer hunks than the table lists");
    return img;
}

}  // namespace vel::test
