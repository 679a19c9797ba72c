#include "archive/archive_format.hpp"

#include <algorithm>
#include <cstring>

#include "cli/run_settings.hpp"
#include "codec/crc16.hpp"
#include "codec/packed_format.hpp"
#include "io/fatal.hpp"
#include "io/output_paths.hpp"
#include "io/path_parts.hpp"
#include "io/stream_slots.hpp"

namespace vel {

namespace {

ArchiveState& st() { return archive_state; }
std::uint8_t* buf() { return archive_state.directory.get(); }

[[noreturn]] void corrupt() { fatal_error(ERR_CORRUPT_ARCHIVE, settings.archive_name); }
[[noreturn]] void not_archive() { fatal_error(ERR_NOT_ARCHIVE, settings.archive_name); }

std::uint16_t directory_crc(const std::uint8_t* block, std::uint32_t size) {
    return crc16_update(block + kDirHeaderSize, size - kDirHeaderSize, 0);
}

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

// Moves the directory's bytes from `from` to its end to `to`.
void move_tail(DirPos from, DirPos to) {
    std::uint32_t size = directory_size();
    std::memmove(buf() + to, buf() + from, size - from);
}

std::uint32_t data_area_start() {
    if (st().planned) return st().archive_start + st().old_dir_size;
    return st().archive_start + static_cast<std::uint32_t>(static_cast<std::int64_t>(directory_size()) - st().growth);
}

// Reads count bytes of the archive as it now stands at the position.
void read_current(std::uint64_t position, std::uint8_t* out, std::uint32_t count) {
    if (st().planned) {
        if (!read_planned(position, out, count)) corrupt();
        return;
    }
    Stream& s = *slots.archive_stream;
    s.seek(static_cast<std::int64_t>(position), SeekFrom::start);
    read_block(out, count, s);
}

std::uint64_t current_data_end() {
    if (st().planned) return data_area_start() + planned_data_length();
    std::uint32_t length = file_length(*slots.archive_stream);
    return length >= kTrailerSize ? length - kTrailerSize : 0;
}

}  // namespace

void put_dir_word(DirPos at, std::uint16_t value) {
    buf()[at] = static_cast<std::uint8_t>(value >> 8);
    buf()[at + 1] = static_cast<std::uint8_t>(value);
}

void put_dir_long(DirPos at, std::uint32_t value) {
    put_dir_word(at, static_cast<std::uint16_t>(value >> 16));
    put_dir_word(at + 2, static_cast<std::uint16_t>(value));
}

std::vector<std::uint8_t> directory_image() {
    std::uint32_t size = directory_size();
    return std::vector<std::uint8_t>(buf(), buf() + size);
}

std::string_view node_path(DirPos node) { return reinterpret_cast<const char*>(buf() + node + 2); }

DirPos first_entry(DirPos node) { return node + 2 + static_cast<DirPos>(node_path(node).size()) + 1; }

std::string_view entry_name(DirPos entry) { return reinterpret_cast<const char*>(buf() + entry); }

DirPos entry_offset_pos(DirPos entry) { return entry + static_cast<DirPos>(entry_name(entry).size()) + 1; }

DirPos next_entry(DirPos entry) { return entry_offset_pos(entry) + 4; }

std::string_view drop_drive(std::string_view path) {
    std::size_t colon = path.find(':');
    return colon == std::string_view::npos ? path : path.substr(colon + 1);
}

// ---- Load and write -------------------------------------------------------------

void load_directory(bool for_update) {
    ArchiveState& a = st();
    a.growth = 0;
    a.archive_start = 0;
    a.planned = false;
    a.pieces.clear();
    Stream& s = *slots.archive_stream;
    std::uint32_t length = file_length(s);
    if (length < kTrailerSize) fail_read(s);
    s.seek(static_cast<std::int64_t>(length) - kTrailerSize, SeekFrom::start);
    a.archive_start = read_long_be(s);
    // The magic cannot stand where fewer than four bytes are left.
    if (static_cast<std::uint64_t>(a.archive_start) + 4 > length) not_archive();
    s.seek(a.archive_start, SeekFrom::start);
    if (read_long_be(s) != kArchiveMagic) not_archive();
    std::uint32_t size = read_word_be(s);
    std::uint16_t crc = read_word_be(s);
    // A block too short for its own header and the root node cannot be one.
    if (size < kEmptyDirSize) corrupt();
    a.capacity = for_update ? kUpdateBufferSize : size;
    a.directory = checked_alloc(a.capacity);
    s.seek(a.archive_start, SeekFrom::start);
    read_block(a.directory.get(), size, s);
    if (directory_crc(a.directory.get(), size) != crc) fatal_error(ERR_DIRECTORY_CRC, settings.archive_name);
    if (!directory_is_sound(a.directory.get(), size)) corrupt();
    // The directory and the trailer may not overlap.
    if (static_cast<std::uint64_t>(a.archive_start) + size + kTrailerSize > length) corrupt();
    a.old_dir_size = size;
    a.old_length = length;
}

void new_directory(std::uint32_t archive_start, bool for_update) {
    ArchiveState& a = st();
    a.growth = 0;
    a.archive_start = archive_start;
    a.planned = false;
    a.pieces.clear();
    a.capacity = for_update ? kUpdateBufferSize : kEmptyDirSize;
    a.directory = checked_alloc(a.capacity);
    put_dir_long(0, kArchiveMagic);
    put_dir_word(4, kEmptyDirSize);
    put_dir_word(kRootNode, kEmptyDirSize);  // next; then the empty path and the end of entries
    put_dir_word(6, directory_crc(buf(), kEmptyDirSize));
    a.old_dir_size = kEmptyDirSize;
    a.old_length = archive_start + kEmptyArchiveSize;
}

void write_directory() {
    std::uint32_t size = directory_size();
    put_dir_word(6, directory_crc(buf(), size));
    if (st().planned) return;
    Stream& s = *slots.archive_stream;
    std::uint32_t start = st().archive_start;
    s.seek(static_cast<std::int64_t>(start) + 4, SeekFrom::start);
    std::uint32_t old = read_word_be(s);
    if (size > old) insert_gap(*slots.archive_stream, start, size - old);
    if (size < old) remove_region(*slots.archive_stream, start, old - size);
    Stream& now = *slots.archive_stream;  // remove_region opens the archive afresh
    now.seek(start, SeekFrom::start);
    write_block(buf(), size, now);
    st().growth = 0;
    release_directory();
}

void release_directory() {
    release(st().directory);
    st().capacity = 0;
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

DirPos find_node(std::string_view path) {
    path = drop_drive(path);
    std::uint32_t size = directory_size();
    for (DirPos node = kRootNode; node < size; node = node_next(node))
        if (same_member_path(node_path(node), path)) return node;
    return kNone;
}

DirPos find_entry(std::string_view name, DirPos node) {
    for (DirPos e = first_entry(node); !entry_is_end(e); e = next_entry(e))
        if (same_member_path(entry_name(e), name)) return e;
    return kNone;
}

void respell_entry(DirPos entry, std::string_view name) {
    if (!same_member_path(entry_name(entry), name)) fatal_error(ERR_INTERNAL, "respell_entry");
    std::memcpy(buf() + entry, name.data(), name.size());
}

std::uint32_t entry_growth(std::string_view dir_path, std::string_view name) {
    DirPos node = find_node(dir_path);
    std::uint32_t grow = 0;
    if (node == kNone)
        grow += static_cast<std::uint32_t>(drop_drive(dir_path).size()) + 4;
    else if (find_entry(name, node) != kNone)
        return 0;
    return grow + static_cast<std::uint32_t>(name.size()) + 5;
}

// ---- Changes --------------------------------------------------------------------

DirPos append_node(std::string_view path) {
    path = drop_drive(path);
    std::uint32_t size = directory_size();
    std::uint32_t length = static_cast<std::uint32_t>(path.size()) + 4;
    if (size + length > st().capacity) fatal_error(ERR_INTERNAL, "append_node");
    DirPos node = size;
    put_dir_word(node, static_cast<std::uint16_t>(size + length));
    std::replace_copy(path.begin(), path.end(), buf() + node + 2, '/', '\\');
    buf()[node + 2 + path.size()] = 0;
    buf()[node + 3 + path.size()] = 0;
    put_dir_word(4, static_cast<std::uint16_t>(size + length));
    shift_offsets(static_cast<std::int32_t>(length), 0);
    return node;
}

DirPos insert_entry(std::string_view name, DirPos node) {
    std::uint32_t size = directory_size();
    std::uint32_t length = static_cast<std::uint32_t>(name.size()) + 5;
    if (size + length > st().capacity) fatal_error(ERR_INTERNAL, "insert_entry");
    DirPos at = node_next(node) - 1;  // the end-of-entries byte
    move_tail(at, at + length);
    std::memcpy(buf() + at, name.data(), name.size());
    buf()[at + name.size()] = 0;
    put_dir_long(at + static_cast<DirPos>(name.size()) + 1, 0);
    put_dir_word(4, static_cast<std::uint16_t>(size + length));
    shift_offsets(static_cast<std::int32_t>(length), 0);
    return at;
}

void remove_entry(DirPos entry) {
    std::uint32_t size = directory_size();
    std::uint32_t length = static_cast<std::uint32_t>(entry_name(entry).size()) + 5;
    move_tail(entry + length, entry);
    put_dir_word(4, static_cast<std::uint16_t>(size - length));
    shift_offsets(-static_cast<std::int32_t>(length), 0);
}

void remove_node(DirPos node) {
    if (node == kRootNode) return;
    std::uint32_t size = directory_size();
    std::uint32_t length = node_next(node) - node;
    move_tail(node + length, node);
    put_dir_word(4, static_cast<std::uint16_t>(size - length));
    shift_offsets(-static_cast<std::int32_t>(length), 0);
}

void shift_offsets(std::int32_t delta, std::int32_t threshold) {
    std::uint32_t size = directory_size();
    std::uint8_t* b = buf();
    DirPos node = kRootNode;
    while (node < size) {
        // Past the path, then entry by entry to the end-of-entries byte.
        DirPos at = node + 2;
        while (b[at] != 0) ++at;
        ++at;
        while (b[at] != 0) {
            while (b[at] != 0) ++at;
            ++at;
            std::uint32_t offset = dir_long(at);
            if (static_cast<std::int32_t>(offset) >= threshold)
                put_dir_long(at, offset + static_cast<std::uint32_t>(delta));
            at += 4;
        }
        DirPos next = at + 1;
        put_dir_word(node, static_cast<std::uint16_t>(next));
        node = next;
    }
    if (threshold == 0) st().growth += delta;
}

// ---- Blocks ---------------------------------------------------------------------

std::uint32_t measure_block(DirPos entry) {
    std::uint64_t position = static_cast<std::uint32_t>(entry_offset(entry) - static_cast<std::uint32_t>(st().growth));
    std::uint64_t start = data_area_start();
    std::uint64_t end = current_data_end();
    // The header must lie inside the data area: not in the prefix, the
    // directory or the trailer.
    if (position < start || position + 8 > end) corrupt();
    std::uint8_t head[12];
    std::uint32_t have = position + 12 <= end ? 12 : 8;
    read_current(position, head, have);
    std::uint32_t magic = static_cast<std::uint32_t>(head[0]) << 24 | head[1] << 16 | head[2] << 8 | head[3];
    if (!has_magic(magic)) corrupt();
    auto be32 = [&](int at) {
        return static_cast<std::uint32_t>(head[at]) << 24 | static_cast<std::uint32_t>(head[at + 1]) << 16 |
               static_cast<std::uint32_t>(head[at + 2]) << 8 | head[at + 3];
    };
    std::uint64_t block;
    if ((magic & 0xFF) != 0) {
        if (have < 12) corrupt();
        totals.unpacked_len = be32(4);
        totals.packed_len = be32(8);
        block = static_cast<std::uint64_t>(totals.packed_len) + kPackedHeaderSize;
    } else {
        totals.unpacked_len = totals.packed_len = be32(4);
        block = static_cast<std::uint64_t>(totals.packed_len) + kStoredHeaderSize;
    }
    if (position + block > end) corrupt();
    return static_cast<std::uint32_t>(block);
}

void remove_block(DirPos entry) {
    std::uint32_t length = measure_block(entry);
    std::uint32_t offset = entry_offset(entry);
    std::uint32_t position = offset - static_cast<std::uint32_t>(st().growth);
    if (st().planned)
        cut_planned(position, length);
    else
        remove_region(*slots.archive_stream, position, length);
    shift_offsets(-static_cast<std::int32_t>(length), static_cast<std::int32_t>(offset));
}

// ---- The plan -------------------------------------------------------------------

void begin_rewrite() {
    ArchiveState& a = st();
    a.planned = true;
    a.plan_changed = false;
    a.pieces.clear();
    std::uint64_t start = static_cast<std::uint64_t>(a.archive_start) + a.old_dir_size;
    std::uint64_t end = a.old_length - kTrailerSize;
    if (end > start) a.pieces.push_back({start, end - start});
}

void begin_rewrite_empty(std::uint32_t prefix_length) {
    ArchiveState& a = st();
    a.planned = true;
    a.plan_changed = false;
    a.pieces.clear();
    a.archive_start = prefix_length;
    a.old_dir_size = kEmptyDirSize;
    a.old_length = prefix_length + kEmptyArchiveSize;
}

void end_rewrite() {
    st().planned = false;
    st().pieces.clear();
}

std::uint64_t planned_data_length() {
    std::uint64_t total = 0;
    for (const Piece& p : st().pieces) total += p.length;
    return total;
}

bool read_planned(std::uint64_t position, std::uint8_t* out, std::uint32_t count) {
    std::uint64_t start = data_area_start();
    if (position < start) return false;
    std::uint64_t skip = position - start;
    Stream& s = *slots.archive_stream;
    for (const Piece& p : st().pieces) {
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

void cut_planned(std::uint64_t position, std::uint64_t count) {
    // Positions count from the start of the data area as the plan now has it.
    std::uint64_t from = position - data_area_start(), to = from + count;
    std::vector<Piece> kept;
    kept.reserve(st().pieces.size() + 1);
    std::uint64_t base = 0;
    for (const Piece& p : st().pieces) {
        std::uint64_t lo = std::max(from, base), hi = std::min(to, base + p.length);
        if (lo >= hi) {
            kept.push_back(p);
        } else {
            if (lo > base) kept.push_back({p.start, lo - base});
            if (hi < base + p.length) kept.push_back({p.start + (hi - base), base + p.length - hi});
        }
        base += p.length;
    }
    st().pieces = std::move(kept);
    st().plan_changed = true;
}

}  // namespace vel
