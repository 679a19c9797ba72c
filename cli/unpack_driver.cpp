// The u and v commands: every file of the file set is unpacked; u keeps the
// result in place of the packed file or in the target directory, v keeps
// nothing and reports whether each file is intact.
#include <limits>

#include "cli/run_slots.hpp"
#include "cli/file_drivers.hpp"
#include "cli/command_line.hpp"
#include "cli/files_ahead.hpp"
#include "cli/messages.hpp"
#include "cli/type_job_settings.hpp"
#include "cli/run_settings.hpp"
#include "codec/block_unpacker.hpp"
#include "codec/crc_sink_stream.hpp"
#include "codec/packed_format.hpp"
#include "cli/run_files.hpp"
#include "io/fatal.hpp"
#include "cli/run_outputs.hpp"
#include "io/output_paths.hpp"
#include "io/stream_helpers.hpp"
#include "io/stream_slots.hpp"
#include "targets/type_handlers.hpp"

namespace vel {

namespace {

// Unpacks the source by its type; the method found becomes the run's.
int unpack_by_type(Stream& src, Stream& dst) {
    if (settings.file_type == TYPE_DATA) {
        if (!has_magic(peek_long_be(src))) return ST_NOT_PACKED;
        const UnpackResult r = unpack_block(src, dst, unpack_params(settings));
        totals.packed_len = r.packed_size;
        settings.method = static_cast<std::int16_t>(r.method);
        return r.status;
    }
    bool is_exe = peek_word_be(src) == 0x4D5A;
    const TypeResult r = type_handlers(settings.file_type, is_exe).unpack({src, dst}, type_job(settings));
    if (r.method) settings.method = static_cast<std::int16_t>(*r.method);
    totals.unpacked_len = r.unpacked_length;
    totals.packed_len = r.packed_length;
    return r.status;
}

// Verifying writes nothing: the source is opened read-only and the unpacked
// bytes go to a checking sink (data) or to memory (programs, whose unpacking
// goes back over what it wrote), so that v works in a directory this user
// cannot write.
bool open_for_verify() {
    if (!slots.source_stream) slots.source_stream = open_stream(run_names(), slots.source_path, "rb");
    if (settings.file_type == TYPE_DATA)
        slots.dest_stream = std::make_shared<CrcSinkStream>();
    else
        slots.dest_stream = std::make_shared<MemoryStream>();
    return true;
}

// The worker's unpacking in place of the run's own, when it was done on the
// bytes the opened source holds: u writes its output to the destination,
// v keeps only its length; the method found becomes the run's.
bool take_unpacking(std::optional<FileWork>& work, Stream& src, Stream& dst, int& status) {
    if (!work || !work_matches(*work, src)) return false;
    if (settings.progress) work->progress.replay(*settings.progress);
    const lib::Worked& w = work->worked;
    if (w.method) settings.method = static_cast<std::int16_t>(*w.method);
    if (settings.command != CMD_VERIFY && !w.bytes.empty())
        write_block(w.bytes.data(), static_cast<std::uint32_t>(w.bytes.size()), dst);
    status = w.status;
    return true;
}

void unpack_one_file(FilesAhead& files) {
    build_dest_path(settings.target_dir);
    if (refuse_source()) return;
    if (!(settings.command == CMD_VERIFY ? open_for_verify() : open_pair())) return;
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
        std::optional<FileWork> work;
        if (!holds_block_header(src)) {
            status = ST_NOT_PACKED;
            totals.unpacked_len = file_length(dst);
        } else if (work = files.work(); take_unpacking(work, src, dst, status)) {
            totals.unpacked_len = settings.command == CMD_VERIFY ? static_cast<std::uint32_t>(work->worked.length)
                                                                 : file_length(dst);
        } else {
            status = unpack_by_type(src, dst);
            totals.unpacked_len = file_length(dst);
        }
        totals.packed_len = file_length(src);
    }
    if (status != ST_OK) totals.unpacked_len = totals.packed_len;
    close_slot(slots.source_stream);
    if (settings.command == CMD_VERIFY)
        slots.dest_stream.reset();
    else if (status != ST_OK)
        drop_output();
    else
        finish_output_batched();
    print_file_line(status, slots.source_path);
}

}  // namespace

void unpack_verify_command() {
    print_heading();
    // A type whose packer this build lacks is refused before anything is touched.
    if (!type_supported(settings.file_type))
        fatal_error(ERR_INTERNAL, std::string(type_name(settings.file_type)) + " files cannot be unpacked by this build");
    if (settings.command == CMD_UNPACK) make_dirs(run_names(), settings.target_dir);
    const unsigned workers = ahead_workers(settings, file_arguments());
    // Nothing here packs: the jobs run on this thread need no tables.
    FilesAhead files(run_files(), run_names(), file_job(settings), workers, nullptr, ahead_limits(settings.command));
    while (files.next(slots.source_path)) unpack_one_file(files);
    commit_outputs();
}

}  // namespace vel
