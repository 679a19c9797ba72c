// The archive file and its in-memory directory.
//
// An archive is: a prefix (often empty; a program when the archive was
// created on one), the directory block, the data area with one packed or
// stored block per member, and a 4-byte trailer holding the file offset of
// the directory block. Every number is big-endian.
//
// Directory block: "QZVA", the 16-bit size of the whole block, the CRC-16 of
// its bytes from offset 8 on, then the nodes. A node is its 16-bit next field
// (the offset of the node after it), its NUL-terminated path, its entries and
// a 0 byte; an entry is its NUL-terminated name and the 32-bit file offset of
// its data block. The first node, at offset 8, is the root with the empty
// path.
//
// Nodes and entries are handled as offsets into the directory buffer; 0 is
// "none" (no node or entry ever starts there).
//
// The directory that is loaded is checked whole before any walk is made over
// it: every next field must lie past its node and end exactly behind the
// node's end-of-entries byte, every name must end inside its node, and the
// last node must end at the block's end. So no walk can leave the buffer or
// go round in a loop, whatever the file holds.
//
// The in-memory directory may differ in length from the one in the file
// (the growth); until it is written back, a block's position in the file is
// its data offset minus the growth.
//
// The file is never changed in place: the changes are made to a plan of the
// new archive (begin_rewrite): the old file's prefix, the directory in memory
// and the old data area as a list of pieces of the old file; the new archive
// is then written once, beside the old one, and renamed into place
// (archive_rewrite.hpp).
//
// Every function works on the ArchiveState that it is given: the archive's
// stream and name (for messages), its directory and the plan, owned by the
// command that opened it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "io/stream.hpp"
#include "io/stream_helpers.hpp"

namespace vel {

inline constexpr std::uint32_t kArchiveMagic = 0x515A5641;  // "QZVA"
inline constexpr std::uint32_t kDirHeaderSize = 8;
inline constexpr std::uint32_t kRootNode = 8;
inline constexpr std::uint32_t kEmptyDirSize = 12;
inline constexpr std::uint32_t kTrailerSize = 4;
inline constexpr std::uint32_t kEmptyArchiveSize = kEmptyDirSize + kTrailerSize;
// The add command stops taking files once the directory is this long.
inline constexpr std::uint32_t kDirFullSize = 65420;
// The longest directory the 16-bit size field can describe.
inline constexpr std::uint32_t kDirMaxSize = 65535;
// A directory loaded for update has room for every length it may reach.
inline constexpr std::uint32_t kUpdateBufferSize = kDirMaxSize + 1;

using DirPos = std::uint32_t;
inline constexpr DirPos kNone = 0;

// One contiguous stretch of the old archive file, [start, start + length).
struct Piece {
    std::uint64_t start;
    std::uint64_t length;
};

struct ArchiveState {
    // The archive file, and its name as the user gave it (fatal errors name it).
    StreamPtr stream;
    std::string name;
    std::uint32_t archive_start = 0;
    Block<std::uint8_t> directory;
    std::uint32_t capacity = 0;  // bytes of the directory buffer
    std::int32_t growth = 0;

    // Changes of the directory's length move every entry offset; rather than
    // rewrite them all at each change, the move is kept here and the bytes
    // hold each offset minus it (the accessors add it back). It is folded
    // into the bytes before the directory is sealed or copied out.
    // A change of length is kept pending only while offsets_unsigned holds;
    // then every entry's offset lies in [offset_low, offset_high] (bounds
    // that may be loose, never wrong).
    std::uint32_t offset_shift = 0;
    // True when no entry offset is negative as a signed number: only then is
    // a change of length the same move for every entry.
    bool offsets_unsigned = true;
    std::int64_t offset_low = 0;
    std::int64_t offset_high = -1;  // low > high: no entry

    // The planned rewrite: the old data area as it will be copied, and what
    // the file held when the directory was loaded.
    bool planned = false;
    std::uint32_t old_dir_size = 0;   // size field of the directory in the file
    std::uint32_t old_length = 0;     // length of the old file
    std::vector<Piece> pieces;        // the data area, trailer excluded
    bool plan_changed = false;        // a block was cut since begin_rewrite
};

// A block's length in the archive and the lengths its header records.
struct BlockMeasure {
    std::uint32_t length = 0;
    std::uint32_t unpacked = 0;
    std::uint32_t packed = 0;
};

// ---- The directory buffer ---------------------------------------------------

inline std::uint16_t dir_word(const ArchiveState& a, DirPos at) {
    const std::uint8_t* p = a.directory.get() + at;
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t dir_long(const ArchiveState& a, DirPos at) {
    const std::uint8_t* p = a.directory.get() + at;
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void put_dir_word(ArchiveState& a, DirPos at, std::uint16_t value);
void put_dir_long(ArchiveState& a, DirPos at, std::uint32_t value);

// The size field: the directory's length in bytes.
inline std::uint32_t directory_size(const ArchiveState& a) { return dir_word(a, 4); }
// The bytes of the directory block as it stands in memory, every offset
// with its pending shift.
std::vector<std::uint8_t> directory_image(const ArchiveState& a);

// Node walk: next field, path, first entry, end-of-entries byte.
inline DirPos node_next(const ArchiveState& a, DirPos node) { return dir_word(a, node); }
std::string_view node_path(const ArchiveState& a, DirPos node);
DirPos first_entry(const ArchiveState& a, DirPos node);
// The entry after this one, or the node's end-of-entries byte.
DirPos next_entry(const ArchiveState& a, DirPos entry);
// True at the end-of-entries byte.
inline bool entry_is_end(const ArchiveState& a, DirPos entry) { return a.directory[entry] == 0; }
std::string_view entry_name(const ArchiveState& a, DirPos entry);
DirPos entry_offset_pos(const ArchiveState& a, DirPos entry);
// An entry's data offset as the directory now has it (the bytes may lag
// behind by offset_shift until they are folded).
inline std::uint32_t entry_offset(const ArchiveState& a, DirPos entry) {
    return dir_long(a, entry_offset_pos(a, entry)) + a.offset_shift;
}
void set_entry_offset(ArchiveState& a, DirPos entry, std::uint32_t offset);
// Writes the pending shift into the offsets' bytes; offset_shift = 0.
void fold_offsets(ArchiveState& a);
// True when the node holds no entry.
inline bool node_is_empty(const ArchiveState& a, DirPos node) { return entry_is_end(a, first_entry(a, node)); }

// ---- The interface of the archive commands -----------------------------------

// True when the nodes and entries of the directory block b of the given
// size tile it exactly (the check above).
bool directory_is_sound(const std::uint8_t* b, std::uint32_t size);

// Reads the trailer and the directory block of the archive's stream into
// memory and checks them; growth = 0. For update the buffer has room to grow.
void load_directory(ArchiveState& a, bool for_update);
// Starts a directory in memory for a new archive at the given start: the
// root node alone.
void new_directory(ArchiveState& a, std::uint32_t archive_start, bool for_update);
// Folds the pending shift and puts the CRC of the directory as it now
// stands into its header; the rewrite writes the block.
void seal_directory(ArchiveState& a);
// Gives the buffer back.
void release_directory(ArchiveState& a);

// How members are told apart: two paths (or names) are the same member path
// when they differ at most in the case of ASCII letters and in which of '\'
// and '/' separates their directories. So an archive never holds two members
// that differ only so, and archives of all-upper-case names made before
// names kept their spelling are found as they always were.
bool same_member_path(std::string_view a, std::string_view b);
// True when the path begins with the prefix in that sense.
bool member_path_begins(std::string_view path, std::string_view prefix);

// The first node whose path is the same member path as the query with its
// drive dropped.
DirPos find_node(const ArchiveState& a, std::string_view path);
// The first entry of the node whose name is the same as the query.
DirPos find_entry(const ArchiveState& a, std::string_view name, DirPos node);
// Adds a node without entries at the end of the directory (drive dropped,
// every '/' stored as the format's '\').
DirPos append_node(ArchiveState& a, std::string_view path);
// Gives the entry the spelling of a name that is the same as its own (so of
// the same length): a member added again takes the spelling it has now.
void respell_entry(ArchiveState& a, DirPos entry, std::string_view name);
// Adds an entry, with the placeholder offset 0, at the end of the node.
DirPos insert_entry(ArchiveState& a, std::string_view name, DirPos node);
void remove_entry(ArchiveState& a, DirPos entry);
// Removes the node and its entries; the root node is never removed.
void remove_node(ArchiveState& a, DirPos node);
// The length of the entry's block in the archive and the lengths its header
// records. A block that does not begin with "QZV", or that does not lie
// inside the data area, is "Corrupt Archive".
BlockMeasure measure_block(const ArchiveState& a, DirPos entry);
// Cuts the entry's block out of the plan (begin_rewrite must have started
// one) and lowers every data offset at or above the entry's by its length.
// Returns what it cut.
BlockMeasure remove_block(ArchiveState& a, DirPos entry);
// Folds the pending shift and adds delta to every data offset that, as a
// signed number, is at least the threshold, and recomputes every next field
// and the offsets' bounds; a threshold of 0 also adds delta to the growth.
// The changes above keep a length change pending instead when they can.
void shift_offsets(ArchiveState& a, std::int32_t delta, std::int32_t threshold);

// The growth step of one file: bytes the directory would grow by if the
// path and name were entered now (0 when both are there already).
std::uint32_t entry_growth(const ArchiveState& a, std::string_view dir_path, std::string_view name);

// The path as a node holds it: everything up to and including the first ':'
// dropped.
std::string_view drop_drive(std::string_view path);

// ---- The planned rewrite -----------------------------------------------------

// Starts the plan: the data area of the archive whose directory is loaded,
// whole. From now on remove_block cuts blocks out of the plan.
void begin_rewrite(ArchiveState& a);
// Starts a plan for a new archive that keeps the given number of bytes of
// the old file as its prefix and has no data area.
void begin_rewrite_empty(ArchiveState& a, std::uint32_t prefix_length);
void end_rewrite(ArchiveState& a);

// Length of the data area as the plan now has it.
std::uint64_t planned_data_length(const ArchiveState& a);
// Reads count bytes of the archive as the plan now has it, from the
// position (prefix and old directory first, then the pieces); false when
// the position lies outside.
bool read_planned(const ArchiveState& a, std::uint64_t position, std::uint8_t* buffer, std::uint32_t count);
// Cuts count bytes at the position (inside the data area) out of the plan.
void cut_planned(ArchiveState& a, std::uint64_t position, std::uint64_t count);

}  // namespace vel
