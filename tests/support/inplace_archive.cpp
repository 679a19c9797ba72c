/*
 * Edits an archive file directly by opening or closing up a stretch of bytes, and uses that to
 * rewrite the directory and to delete entries. Both archive operations first put the archive's
 * stream in the shared slot, because cutting replaces the file and leaves a new stream there. They
 * must take the stream back from the slot before touching the file again.
 */
#include "inplace_archive.hpp"

#include <algorithm>

#include "cli/run_settings.hpp"
#include "io/fatal.hpp"
#include "io/host_fs.hpp"
#include "io/path_parts.hpp"
#include "io/private_temp.hpp"
#include "io/stream_helpers.hpp"
#include "cli/run_slots.hpp"

namespace vel::test {

// The tail goes through the temporary because source and destination overlap. With length 100,
// position 40 and count 10, bytes 40 to 99 land at 50 to 109. A position at or past the end moves
// nothing.
void insert_gap(Stream& stream, std::uint32_t position, std::uint32_t count) {
    open_temp_slot(run_temps(), run_names(), settings.work_dir, kTemp3Name, slots.temp3_temp, slots.temp3_stream, slots.temp3_path);
    Stream& temp = *slots.temp3_stream;
    std::uint32_t length = file_length(stream);
    std::uint32_t tail = length > position ? length - position : 0;
    stream.seek(position, SeekFrom::start);
    copy_region(stream, temp, tail);
    temp.seek(0, SeekFrom::start);
    stream.seek(static_cast<std::int64_t>(position) + count, SeekFrom::start);
    copy_region(temp, stream, tail);
    close_slot(slots.temp3_stream);
    discard_private_temp(run_names(), slots.temp3_temp);
}

void remove_region(Stream& stream, std::uint32_t position, std::uint32_t count) {
    if (&stream != slots.archive_stream.get()) fatal_error(ERR_INTERNAL, "remove_region");
    TempFile temp_file;
    StreamPtr temp;
    std::string temp_path;
    try {
        open_temp_slot(run_temps(), run_names(), directory_part(settings.archive_name), kTemp3Name, temp_file, temp, temp_path);
        std::uint32_t length = file_length(stream);
        std::uint32_t head = std::min(position, length);
        // Summed in 64 bits so a large count cannot wrap. With length 100, position 40 and count
        // 10, head is 40 and rest is 50; a cut reaching past the end leaves rest at 0.
        std::uint64_t end = static_cast<std::uint64_t>(position) + count;
        std::uint32_t rest = end < length ? static_cast<std::uint32_t>(length - end) : 0;
        stream.seek(0, SeekFrom::start);
        copy_region(stream, *temp, head);
        stream.seek(static_cast<std::int64_t>(end), SeekFrom::start);
        copy_region(stream, *temp, rest);
        // A failed close must stop here, before an incomplete copy can replace the archive.
        if (!temp->close()) fatal_error(ERR_CANT_WRITE, temp_path);
        temp.reset();
        close_slot(slots.archive_stream);
    } catch (...) {
        // The half-built copy is not left beside the archive.
        drop_temp_slot(run_names(), temp_file, temp);
        throw;
    }
    std::string archive_host = run_names().resolve(settings.archive_name);
    // Attributes are set before the rename, so the new file already has them when it takes the
    // archive's name.
    if (!host_copy_attributes(archive_host, temp_file.path, false) || !commit_private_temp(run_names(), temp_file, archive_host)) {
        discard_private_temp(run_names(), temp_file);
        fatal_error(ERR_CANT_RENAME, temp_path);
    }
    slots.archive_stream = open_stream(run_names(), settings.archive_name, "r+b");
}

void inplace_write_directory(ArchiveState& a) {
    slots.archive_stream = a.stream;
    seal_directory(a);
    std::uint32_t size = directory_size(a);
    Stream& s = *a.stream;
    std::uint32_t start = a.archive_start;
    s.seek(static_cast<std::int64_t>(start) + 4, SeekFrom::start);
    std::uint32_t old = read_word_be(s);
    // The change is made at the directory's start, and the write below then covers the whole
    // region. Growing from 100 to 130 opens 30 bytes; shrinking from 130 to 100 cuts 30. Either
    // way the data behind ends up right after the new directory.
    if (size > old) insert_gap(*slots.archive_stream, start, size - old);
    if (size < old) remove_region(*slots.archive_stream, start, old - size);
    a.stream = slots.archive_stream;  // remove_region opens the archive afresh
    a.stream->seek(start, SeekFrom::start);
    write_block(a.directory.get(), size, *a.stream);
    a.growth = 0;
    release_directory(a);
}

void inplace_remove_block(ArchiveState& a, DirPos entry) {
    slots.archive_stream = a.stream;
    std::uint32_t length = measure_block(a, entry).length;
    std::uint32_t offset = entry_offset(a, entry);
    // Offsets in memory already include directory growth that the file does not have yet: with
    // growth 20, offset 500 is at file position 480. The shift below therefore compares with
    // offset, not position.
    std::uint32_t position = offset - static_cast<std::uint32_t>(a.growth);
    remove_region(*slots.archive_stream, position, length);
    a.stream = slots.archive_stream;
    shift_offsets(a, -static_cast<std::int32_t>(length), static_cast<std::int32_t>(offset));
}

}  // namespace vel::test
