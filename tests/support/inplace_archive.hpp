// The archive changed in place, the way the commands' bytes are defined:
// each replaced or deleted block cut out of the file at once, and the
// directory region of the file resized when the directory is written. The
// commands build the new archive beside the old one instead; the tests
// check that both ways give the same bytes.
#pragma once

#include <cstdint>

#include "archive/archive_format.hpp"
#include "io/stream.hpp"

namespace vel::test {

inline constexpr const char* kTemp3Name = "QZVTEMP3.$$$";  // region moves

// Moves everything from the position to the end of the file up by count
// bytes, through a private "QZVTEMP3.$$$" temporary in the work directory.
// The bytes of the gap are not cleared; the stream is left at the new end of
// the file.
void insert_gap(Stream& stream, std::uint32_t position, std::uint32_t count);

// Cuts count bytes at the position out of the archive (the stream given must
// be archive_stream): the archive is rebuilt in a private "QZVTEMP3.$$$"
// temporary beside it, keeping its permission bits and owner, which then
// replaces it in one step, and archive_stream is opened on it afresh ("r+b").
void remove_region(Stream& stream, std::uint32_t position, std::uint32_t count);

// Recomputes the CRC, resizes the directory region of the file and writes
// the block; growth = 0 and the buffer is freed. The archive's stream is the
// run's archive_stream.
void inplace_write_directory(ArchiveState& a);

// Cuts the entry's block out of the file and lowers every data offset at or
// above the entry's by its length.
void inplace_remove_block(ArchiveState& a, DirPos entry);

}  // namespace vel::test
