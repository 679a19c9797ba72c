// The u and v commands: every file of the file set is unpacked; u keeps the
// result in place of the packed file or in the target directory, v keeps
// nothing and reports whether each file is intact.
#include <limits>

#include "cli/file_drivers.hpp"
#include "cli/messages.hpp"
#include "cli/run_settings.hpp"
#include "codec/block_unpacker.hpp"
#include "codec/packed_format.hpp"
#include "fileset/file_set.hpp"
#include "io/fatal.hpp"
#include "io/host_fs.hpp"
#include "io/output_paths.hpp"
#include "io/stream_helpers.hpp"
#include "io/stream_slots.hpp"
#include "targets/type_handlers.hpp"

namespace vel {

namespace {

int unpack_by_type(Stream& src) {
    if (settings.file_type == TYPE_DATA) {
        if (!has_magic(peek_long_be(src))) return ST_NOT_PACKED;
        return unpack_block();
    }
    bool is_exe = peek_word_be(src) == 0x4D5A;
    return type_handlers(settings.file_type, is_exe).unpack();
}

void unpack_one_file() {
    build_dest_path();
    if (!open_pair()) return;
    show_directory(slots.source_path);
    Stream& src = *slots.source_stream;
    Stream& dst = *slots.dest_stream;
    int status;
    if (src.size() > std::numeric_limits<std::uint32_t>::max()) {
        // Larger than any packed file can be.
        totals.packed_len = std::numeric_limits<std::uint32_t>::max();
        status = ST_NOT_PACKED;
    } else {
        totals.packed_len = file_length(src);
        status = holds_block_header(src) ? unpack_by_type(src) : ST_NOT_PACKED;
        totals.unpacked_len = file_length(dst);
        totals.packed_len = file_length(src);
    }
    if (status != ST_OK) totals.unpacked_len = totals.packed_len;
    close_slot(slots.source_stream);
    close_slot(slots.dest_stream);
    if (settings.command == CMD_VERIFY || status != ST_OK)
        delete_file(slots.dest_path);
    else
        finish_output();
    print_file_line(status, slots.source_path);
}

}  // namespace

void unpack_verify_command() {
    print_heading();
    // A type whose packer this build lacks is refused before anything is touched.
    if (!type_supported(settings.file_type))
        fatal_error(ERR_INTERNAL, std::string(type_name(settings.file_type)) + " files cannot be unpacked by this build");
    if (settings.command == CMD_UNPACK) make_dirs(settings.target_dir);
    while (file_set_next(slots.source_path)) unpack_one_file();
}

}  // namespace vel
