#include "archive/archive_format.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "codec/crc16.hpp"
#include "codec/packed_format.hpp"
#include "io/fatal.hpp"
#include "io/path_parts.hpp"

namespace vel {

namespace {

[[noreturn]] void corrupt(const ArchiveState& a) { fatal_error(ERR_CORRUPT_ARCHIVE, a.name); }
[[noreturn]] void not_archive(const ArchiveState& a) { fatal_error(ERR_NOT_ARCHIVE, a.name); }

std::uint16_t directory_crc(const std::uint8_t* block, std::uint32_t size) {
    return crc16_update(block + kDirHeaderSize, size - kDirHeaderSize, 0);
}

// Moves the directory's bytes from `from` to its end to `to`.
void move_tail(ArchiveState& a, DirPos from, DirPos to) {
    std::uint32_t size = directory_size(a);
    std::memmove(a.directory.get() + to, a.directory.get() + from, size - from);
}

std::uint32_t data_area_start(const ArchiveState& a) {
    if (a.planned) return a.archive_start + a.old_dir_size;
    return a.archive_start + static_cast<std::uint32_t>(static_cast<std::int64_t>(directory_size(a)) - a.growth);
}

// Reads count bytes of the archive as it now stands at the position.
void read_current(const ArchiveState& a, std::uint64_t position, std::uint8_t* out, std::uint32_t count) {
    if (a.planned) {
        if (!read_planned(a, position, out, count)) corrupt(a);
        return;
    }
    Stream& s = *a.stream;
    s.seek(static_cast<std::int64_t>(position), SeekFrom::start);
    read_block(out, count, s);
}

std::uint64_t current_data_end(const ArchiveState& a) {
    if (a.planned) return data_area_start(a) + planned_data_length(a);
    // The stream's size, not a seek to its end: that would drop the read
    // buffer, and every member measured would read the archive afresh.
    std::uint64_t size = a.stream->size();
    if (size > std::numeric_limits<std::uint32_t>::max()) fail_read(*a.stream);
    std::uint32_t length = static_cast<std::uint32_t>(size);
    return length >= kTrailerSize ? length - kTrailerSize : 0;
}


// Past the NUL of the name at b + at. Names are a few bytes long: a loop
// here, not a call for each.
inline DirPos skip_name(const std::uint8_t* b, DirPos at) {
    while (b[at] != 0) ++at;
    return at + 1;
}

// Calls f(position of the offset's four bytes) for every entry of the
// directory block b of the given size, node by node; returns past the
// walk. The block must be sound.
template <class F>
void for_each_offset(std::uint8_t* b, std::uint32_t size, F f) {
    DirPos node = kRootNode;
    while (node < size) {
        DirPos next = static_cast<DirPos>(b[node] << 8 | b[node + 1]);
        DirPos at = skip_name(b, node + 2);
        while (b[at] != 0) {
            at = skip_name(b, at);
            f(at);
            at += 4;
        }
        node = next;
    }
}

std::uint32_t load_long(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void store_long(std::uint8_t* p, std::uint32_t value) {
    p[0] = static_cast<std::uint8_t>(value >> 24);
    p[1] = static_cast<std::uint8_t>(value >> 16);
    p[2] = static_cast<std::uint8_t>(value >> 8);
    p[3] = static_cast<std::uint8_t>(value);
}

// Adds the shift to every offset of the block.
void add_to_offsets(std::uint8_t* b, std::uint32_t size, std::uint32_t shift) {
    if (shift == 0) return;
    for_each_offset(b, size, [&](DirPos at) { store_long(b + at, load_long(b + at) + shift); });
}

// Takes a new entry offset into the bounds.
void note_offset(ArchiveState& a, std::uint32_t offset) {
    if (static_cast<std::int32_t>(offset) < 0) {
        a.offsets_unsigned = false;
        return;
    }
    if (a.offset_low > a.offset_high) {
        a.offset_low = a.offset_high = offset;
        return;
    }
    a.offset_low = std::min<std::int64_t>(a.offset_low, offset);
    a.offset_high = std::max<std::int64_t>(a.offset_high, offset);
}

// Makes the bounds exact from the bytes; the shift must be folded.
void measure_offsets(ArchiveState& a) {
    a.offsets_unsigned = true;
    a.offset_low = 0;
    a.offset_high = -1;
    std::uint8_t* b = a.directory.get();
    for_each_offset(b, directory_size(a), [&](DirPos at) { note_offset(a, load_long(b + at)); });
}

// The next fields of the nodes from `from` on, after the bytes behind the
// position pos moved by delta: a node whose (old) next lies past pos ends
// delta further. The walk follows the old next fields, each corrected
// before it is followed, so it visits the nodes where they now stand.
void move_next_fields(ArchiveState& a, DirPos from, DirPos pos, std::int32_t delta) {
    std::uint32_t size = directory_size(a);
    for (DirPos node = from; node < size;) {
        DirPos next = node_next(a, node);
        if (next > pos) {
            next += static_cast<DirPos>(delta);
            put_dir_word(a, node, static_cast<std::uint16_t>(next));
        }
        node = next;
    }
}

// The directory grew (or shrank) by delta: every offset moves by it, and
// the growth too. When no offset can pass zero or the sign boundary on the
// way, that is the same move for all of them and is kept pending; else the
// offsets are rewritten as they stand.
void shift_for_length(ArchiveState& a, std::int32_t delta) {
    bool none = a.offset_low > a.offset_high;
    if (a.offsets_unsigned &&
        (none || (a.offset_low + delta >= 0 &&
                  a.offset_high + delta <= std::numeric_limits<std::int32_t>::max()))) {
        a.offset_shift += static_cast<std::uint32_t>(delta);
        if (!none) {
            a.offset_low += delta;
            a.offset_high += delta;
        }
        a.growth += delta;
        return;
    }
    shift_offsets(a, delta, 0);
}

}  // namespace

// Checks that the nodes and entries of a directory of the given size tile it
// exactly, so that every later walk stays inside and ends.
bool directory_is_sound(const std::uint8_t* b, std::uint32_t size) {
    if (size < kEmptyDirSize) return false;
    std::uint32_t node = kRootNode;
    while (node < size) {
        if (size - node < 4) return false;
        std::uint32_t next = static_cast<std::uint32_t>(b[node] << 8 | b[node + 1]);
        if (next < node + 4 || next > size) return false;
        std::uint32_t end = next - 1;  // the end-of-entries byte
        const void* nul = std::memchr(b + node + 2, 0, end - (node + 2));
        if (!nul) return false;
        std::uint32_t at = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(nul) - b) + 1;
        while (at < end) {
            // An entry: a non-empty name, its NUL and four offset bytes, all
            // before the end-of-entries byte.
            if (b[at] == 0) return false;
            const void* name_end = std::memchr(b + at, 0, end - at);
            if (!name_end) return false;
            std::uint32_t after = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(name_end) - b) + 1;
            if (end - after < 4) return false;
            at = after + 4;
        }
        if (at != end || b[end] != 0) return false;
        node = next;
    }
    return node == size;
}

void put_dir_word(ArchiveState& a, DirPos at, std::uint16_t value) {
    a.directory[at] = static_cast<std::uint8_t>(value >> 8);
    a.directory[at + 1] = static_cast<std::uint8_t>(value);
}

void put_dir_long(ArchiveState& a, DirPos at, std::uint32_t value) {
    put_dir_word(a, at, static_cast<std::uint16_t>(value >> 16));
    put_dir_word(a, at + 2, static_cast<std::uint16_t>(value));
}

std::vector<std::uint8_t> directory_image(const ArchiveState& a) {
    std::uint32_t size = directory_size(a);
    std::vector<std::uint8_t> image(a.directory.get(), a.directory.get() + size);
    add_to_offsets(image.data(), size, a.offset_shift);
    return image;
}

void set_entry_offset(ArchiveState& a, DirPos entry, std::uint32_t offset) {
    // A negative offset stops later moves from being kept pending (they
    // would skip it); the one pending now is folded into every entry alike.
    put_dir_long(a, entry_offset_pos(a, entry), offset - a.offset_shift);
    note_offset(a, offset);
}

void fold_offsets(ArchiveState& a) {
    add_to_offsets(a.directory.get(), directory_size(a), a.offset_shift);
    a.offset_shift = 0;
}

std::string_view node_path(const ArchiveState& a, DirPos node) {
    return reinterpret_cast<const char*>(a.directory.get() + node + 2);
}

DirPos first_entry(const ArchiveState& a, DirPos node) {
    return node + 2 + static_cast<DirPos>(node_path(a, node).size()) + 1;
}

std::string_view entry_name(const ArchiveState& a, DirPos entry) {
    return reinterpret_cast<const char*>(a.directory.get() + entry);
}

DirPos entry_offset_pos(const ArchiveState& a, DirPos entry) {
    return entry + static_cast<DirPos>(entry_name(a, entry).size()) + 1;
}

DirPos next_entry(const ArchiveState& a, DirPos entry) { return entry_offset_pos(a, entry) + 4; }

std::string_view drop_drive(std::string_view path) {
    std::size_t colon = path.find(':');
    return colon == std::string_view::npos ? path : path.substr(colon + 1);
}

// ---- Load and write -------------------------------------------------------------

void load_directory(ArchiveState& a, bool for_update) {
    a.growth = 0;
    a.archive_start = 0;
    a.planned = false;
    a.pieces.clear();
    Stream& s = *a.stream;
    std::uint32_t length = file_length(s);
    if (length < kTrailerSize) fail_read(s);
    s.seek(static_cast<std::int64_t>(length) - kTrailerSize, SeekFrom::start);
    a.archive_start = read_long_be(s);
    // The magic cannot stand where fewer than four bytes are left.
    if (static_cast<std::uint64_t>(a.archive_start) + 4 > length) not_archive(a);
    s.seek(a.archive_start, SeekFrom::start);
    if (read_long_be(s) != kArchiveMagic) not_archive(a);
    std::uint32_t size = read_word_be(s);
    std::uint16_t crc = read_word_be(s);
    // A block too short for its own header and the root node cannot be one.
    if (size < kEmptyDirSize) corrupt(a);
    a.capacity = for_update ? kUpdateBufferSize : size;
    a.directory = checked_alloc(a.capacity);
    s.seek(a.archive_start, SeekFrom::start);
    read_block(a.directory.get(), size, s);
    if (directory_crc(a.directory.get(), size) != crc) fatal_error(ERR_DIRECTORY_CRC, a.name);
    if (!directory_is_sound(a.directory.get(), size)) corrupt(a);
    // The directory and the trailer may not overlap.
    if (static_cast<std::uint64_t>(a.archive_start) + size + kTrailerSize > length) corrupt(a);
    a.offset_shift = 0;
    measure_offsets(a);
    a.old_dir_size = size;
    a.old_length = length;
}

void new_directory(ArchiveState& a, std::uint32_t archive_start, bool for_update) {
    a.growth = 0;
    a.archive_start = archive_start;
    a.planned = false;
    a.pieces.clear();
    a.capacity = for_update ? kUpdateBufferSize : kEmptyDirSize;
    a.directory = checked_alloc(a.capacity);
    a.offset_shift = 0;
    a.offsets_unsigned = true;
    a.offset_low = 0;
    a.offset_high = -1;
    put_dir_long(a, 0, kArchiveMagic);
    put_dir_word(a, 4, kEmptyDirSize);
    put_dir_word(a, kRootNode, kEmptyDirSize);  // next; then the empty path and the end of entries
    put_dir_word(a, 6, directory_crc(a.directory.get(), kEmptyDirSize));
    a.old_dir_size = kEmptyDirSize;
    a.old_length = archive_start + kEmptyArchiveSize;
}

void seal_directory(ArchiveState& a) {
    fold_offsets(a);
    put_dir_word(a, 6, directory_crc(a.directory.get(), directory_size(a)));
}

void release_directory(ArchiveState& a) {
    release(a.directory);
    a.capacity = 0;
    a.offset_shift = 0;
}

// ---- Lookups --------------------------------------------------------------------

namespace {
char member_char(char c) { return c == '/' ? '\\' : upcase_char(c); }
}  // namespace

bool member_path_begins(std::string_view path, std::string_view prefix) {
    if (path.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (member_char(path[i]) != member_char(prefix[i])) return false;
    return true;
}

bool same_member_path(std::string_view a, std::string_view b) {
    return a.size() == b.size() && member_path_begins(a, b);
}

DirPos find_node(const ArchiveState& a, std::string_view path) {
    path = drop_drive(path);
    std::uint32_t size = directory_size(a);
    for (DirPos node = kRootNode; node < size; node = node_next(a, node))
        if (same_member_path(node_path(a, node), path)) return node;
    return kNone;
}

DirPos find_entry(const ArchiveState& a, std::string_view name, DirPos node) {
    for (DirPos e = first_entry(a, node); !entry_is_end(a, e); e = next_entry(a, e))
        if (same_member_path(entry_name(a, e), name)) return e;
    return kNone;
}

void respell_entry(ArchiveState& a, DirPos entry, std::string_view name) {
    if (!same_member_path(entry_name(a, entry), name)) fatal_error(ERR_INTERNAL, "respell_entry");
    std::memcpy(a.directory.get() + entry, name.data(), name.size());
}

std::uint32_t entry_growth(const ArchiveState& a, std::string_view dir_path, std::string_view name) {
    DirPos node = find_node(a, dir_path);
    std::uint32_t grow = 0;
    if (node == kNone)
        grow += static_cast<std::uint32_t>(drop_drive(dir_path).size()) + 4;
    else if (find_entry(a, name, node) != kNone)
        return 0;
    return grow + static_cast<std::uint32_t>(name.size()) + 5;
}

// ---- Changes --------------------------------------------------------------------

DirPos append_node(ArchiveState& a, std::string_view path) {
    path = drop_drive(path);
    std::uint32_t size = directory_size(a);
    std::uint32_t length = static_cast<std::uint32_t>(path.size()) + 4;
    if (size + length > a.capacity) fatal_error(ERR_INTERNAL, "append_node");
    DirPos node = size;
    put_dir_word(a, node, static_cast<std::uint16_t>(size + length));
    std::replace_copy(path.begin(), path.end(), a.directory.get() + node + 2, '/', '\\');
    a.directory.get()[node + 2 + path.size()] = 0;
    a.directory.get()[node + 3 + path.size()] = 0;
    put_dir_word(a, 4, static_cast<std::uint16_t>(size + length));
    // No node lies behind the new one: only the offsets move.
    shift_for_length(a, static_cast<std::int32_t>(length));
    return node;
}

DirPos insert_entry(ArchiveState& a, std::string_view name, DirPos node) {
    std::uint32_t size = directory_size(a);
    std::uint32_t length = static_cast<std::uint32_t>(name.size()) + 5;
    if (size + length > a.capacity) fatal_error(ERR_INTERNAL, "insert_entry");
    DirPos at = node_next(a, node) - 1;  // the end-of-entries byte
    move_tail(a, at, at + length);
    std::memcpy(a.directory.get() + at, name.data(), name.size());
    a.directory.get()[at + name.size()] = 0;
    put_dir_word(a, 4, static_cast<std::uint16_t>(size + length));
    // The placeholder is an offset like any other: the growth below moves it.
    set_entry_offset(a, at, 0);
    move_next_fields(a, node, at, static_cast<std::int32_t>(length));
    shift_for_length(a, static_cast<std::int32_t>(length));
    return at;
}

void remove_entry(ArchiveState& a, DirPos entry) {
    std::uint32_t size = directory_size(a);
    std::uint32_t length = static_cast<std::uint32_t>(entry_name(a, entry).size()) + 5;
    move_tail(a, entry + length, entry);
    put_dir_word(a, 4, static_cast<std::uint16_t>(size - length));
    move_next_fields(a, kRootNode, entry, -static_cast<std::int32_t>(length));
    shift_for_length(a, -static_cast<std::int32_t>(length));
}

void remove_node(ArchiveState& a, DirPos node) {
    if (node == kRootNode) return;
    std::uint32_t size = directory_size(a);
    std::uint32_t length = node_next(a, node) - node;
    move_tail(a, node + length, node);
    put_dir_word(a, 4, static_cast<std::uint16_t>(size - length));
    // The nodes before keep their next fields; those behind move up.
    move_next_fields(a, node, node, -static_cast<std::int32_t>(length));
    shift_for_length(a, -static_cast<std::int32_t>(length));
}

void shift_offsets(ArchiveState& a, std::int32_t delta, std::int32_t threshold) {
    // The pending shift is folded on the way (every offset takes it), and
    // the bounds are made exact.
    a.offsets_unsigned = true;
    a.offset_low = 0;
    a.offset_high = -1;
    std::uint32_t size = directory_size(a);
    std::uint8_t* b = a.directory.get();
    const std::uint32_t shift = a.offset_shift;
    DirPos node = kRootNode;
    while (node < size) {
        // Past the path, then entry by entry to the end-of-entries byte.
        DirPos at = skip_name(b, node + 2);
        while (b[at] != 0) {
            at = skip_name(b, at);
            std::uint32_t offset = load_long(b + at) + shift;
            if (static_cast<std::int32_t>(offset) >= threshold) offset += static_cast<std::uint32_t>(delta);
            store_long(b + at, offset);
            note_offset(a, offset);
            at += 4;
        }
        DirPos next = at + 1;
        put_dir_word(a, node, static_cast<std::uint16_t>(next));
        node = next;
    }
    a.offset_shift = 0;
    if (threshold == 0) a.growth += delta;
}

// ---- Blocks ---------------------------------------------------------------------

BlockMeasure measure_block(const ArchiveState& a, DirPos entry) {
    std::uint64_t position = static_cast<std::uint32_t>(entry_offset(a, entry) - static_cast<std::uint32_t>(a.growth));
    std::uint64_t start = data_area_start(a);
    std::uint64_t end = current_data_end(a);
    // The header must lie inside the data area: not in the prefix, the
    // directory or the trailer.
    if (position < start || position + 8 > end) corrupt(a);
    std::uint8_t head[12];
    std::uint32_t have = position + 12 <= end ? 12 : 8;
    read_current(a, position, head, have);
    std::uint32_t magic = load_long_be(head);
    if (!has_magic(magic)) corrupt(a);
    BlockMeasure m;
    std::uint64_t block;
    if ((magic & 0xFF) != 0) {
        if (have < 12) corrupt(a);
        m.unpacked = load_long_be(head + 4);
        m.packed = load_long_be(head + 8);
        block = static_cast<std::uint64_t>(m.packed) + kPackedHeaderSize;
    } else {
        m.unpacked = m.packed = load_long_be(head + 4);
        block = static_cast<std::uint64_t>(m.packed) + kStoredHeaderSize;
    }
    if (position + block > end) corrupt(a);
    m.length = static_cast<std::uint32_t>(block);
    return m;
}

BlockMeasure remove_block(ArchiveState& a, DirPos entry) {
    if (!a.planned) fatal_error(ERR_INTERNAL, "remove_block");
    BlockMeasure block = measure_block(a, entry);
    std::uint32_t length = block.length;
    std::uint32_t offset = entry_offset(a, entry);
    std::uint32_t position = offset - static_cast<std::uint32_t>(a.growth);
    cut_planned(a, position, length);
    shift_offsets(a, -static_cast<std::int32_t>(length), static_cast<std::int32_t>(offset));
    return block;
}

// ---- The plan -------------------------------------------------------------------

void begin_rewrite(ArchiveState& a) {
    a.planned = true;
    a.plan_changed = false;
    a.pieces.clear();
    std::uint64_t start = static_cast<std::uint64_t>(a.archive_start) + a.old_dir_size;
    std::uint64_t end = a.old_length - kTrailerSize;
    if (end > start) a.pieces.push_back({start, end - start});
}

void begin_rewrite_empty(ArchiveState& a, std::uint32_t prefix_length) {
    a.planned = true;
    a.plan_changed = false;
    a.pieces.clear();
    a.archive_start = prefix_length;
    a.old_dir_size = kEmptyDirSize;
    a.old_length = prefix_length + kEmptyArchiveSize;
}

void end_rewrite(ArchiveState& a) {
    a.planned = false;
    a.pieces.clear();
}

std::uint64_t planned_data_length(const ArchiveState& a) {
    std::uint64_t total = 0;
    for (const Piece& p : a.pieces) total += p.length;
    return total;
}

bool read_planned(const ArchiveState& a, std::uint64_t position, std::uint8_t* out, std::uint32_t count) {
    std::uint64_t start = data_area_start(a);
    if (position < start) return false;
    std::uint64_t skip = position - start;
    Stream& s = *a.stream;
    for (const Piece& p : a.pieces) {
        if (count == 0) break;
        if (skip >= p.length) {
            skip -= p.length;
            continue;
        }
        std::uint64_t take = std::min<std::uint64_t>(p.length - skip, count);
        s.seek(static_cast<std::int64_t>(p.start + skip), SeekFrom::start);
        read_block(out, static_cast<std::uint32_t>(take), s);
        out += take;
        count -= static_cast<std::uint32_t>(take);
        skip = 0;
    }
    return count == 0;
}

void cut_planned(ArchiveState& a, std::uint64_t position, std::uint64_t count) {
    // Positions count from the start of the data area as the plan now has it.
    std::uint64_t from = position - data_area_start(a), to = from + count;
    std::vector<Piece> kept;
    kept.reserve(a.pieces.size() + 1);
    std::uint64_t base = 0;
    for (const Piece& p : a.pieces) {
        std::uint64_t lo = std::max(from, base), hi = std::min(to, base + p.length);
        if (lo >= hi) {
            kept.push_back(p);
        } else {
            if (lo > base) kept.push_back({p.start, lo - base});
            if (hi < base + p.length) kept.push_back({p.start + (hi - base), base + p.length - hi});
        }
        base += p.length;
    }
    a.pieces = std::move(kept);
    a.plan_changed = true;
}

}  // namespace vel
