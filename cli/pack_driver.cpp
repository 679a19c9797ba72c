// The p command: every file of the file set is packed in place or into the
// target directory. A source is replaced only by an output that has been
// unpacked again and found to give the source's bytes.
#include <cstdio>
#include <limits>
#include <optional>

#include "cli/run_slots.hpp"
#include "cli/file_drivers.hpp"
#include "cli/command_line.hpp"
#include "cli/files_ahead.hpp"
#include "cli/messages.hpp"
#include "cli/run_settings.hpp"
#include "cli/size_report.hpp"
#include "cli/type_job_settings.hpp"
#include "codec/block_packer.hpp"
#include "codec/packed_format.hpp"
#include "cli/run_files.hpp"
#include "cli/run_temps.hpp"
#include "codec/stored_block.hpp"
#include "io/fatal.hpp"
#include "cli/run_outputs.hpp"
#include "cli/update_rule.hpp"
#include "io/output_paths.hpp"
#include "io/path_parts.hpp"
#include "io/printable_name.hpp"
#include "io/stream_helpers.hpp"
#include "io/stream_slots.hpp"
#include "targets/carried_stub.hpp"
#include "targets/pack_verdict.hpp"
#include "targets/program_kind.hpp"
#include "targets/type_handlers.hpp"

namespace vel {

namespace {

constexpr std::uint64_t kLargestFile = std::numeric_limits<std::uint32_t>::max();

void write_stored_form(Stream& src, Stream& dst) {
    src.seek(0, SeekFrom::start);
    dst.seek(0, SeekFrom::start);
    write_stored_block(src, dst, totals.unpacked_len);
}

// Packs the source by its type; the stub put in front goes to the report.
int pack_one_by_type(Stream& src, Stream& dst, SizeReportJob* report) {
    if (carried_stub(src)) return ST_ALREADY_PACKED;
    if (settings.file_type == TYPE_DATA) {
        if (data_packed_already(src, totals.unpacked_len)) return ST_ALREADY_PACKED;
        totals.packed_len = pack_block(src, dst, *slots.temp1_stream, totals.unpacked_len, totals.unpacked_len,
                                       pack_params(settings))
                                .packed_size;
        if (totals.packed_len >= totals.unpacked_len && settings.force_pack) {
            write_stored_form(src, dst);
            return ST_STORING;
        }
        return ST_OK;
    }
    bool is_exe = totals.unpacked_len >= 2 && peek_word_be(src) == 0x4D5A;
    const TypeResult r = type_handlers(settings.file_type, is_exe).pack({src, dst, slots.temp1_stream.get()},
                                                                      type_job(settings));
    if (report) {
        report->stub_name = r.stub_name;
        report->stub_bytes = r.stub_length;
    }
    return r.status;
}

// The worker's packing in place of the run's own, when it was done on the
// bytes the opened source holds: its output goes to the destination as the
// packer would have left it there, its progress figure is drawn now.
bool take_packing(std::optional<FileWork>& work, Stream& src, Stream& dst, int& status) {
    if (!work || !work_matches(*work, src)) return false;
    if (settings.progress) work->progress.replay(*settings.progress);
    const lib::Worked& w = work->worked;
    if (!w.bytes.empty()) {
        dst.seek(0, SeekFrom::start);
        write_block(w.bytes.data(), static_cast<std::uint32_t>(w.bytes.size()), dst);
    }
    // Judged by size and proven by unpacking again, as below.
    status = w.status;
    totals.packed_len = file_length(dst);
    if (status == ST_ALREADY_PACKED || status == ST_CANT_PACK) totals.packed_len = totals.unpacked_len;
    return true;
}

void pack_one_file(FilesAhead& files) {
    build_dest_path(settings.target_dir);
    if (refuse_source() || !open_pair()) return;
    show_directory(slots.source_path);
    Stream& src = *slots.source_stream;
    Stream& dst = *slots.dest_stream;
    int status = ST_OK;
    std::optional<SizeReportJob> report;
    bool too_large = src.size() > kLargestFile;
    if (too_large) {
        // Sizes the formats cannot describe are refused, never wrapped.
        totals.unpacked_len = totals.packed_len = static_cast<std::uint32_t>(kLargestFile);
        status = ST_CANT_PACK;
    } else {
        totals.unpacked_len = totals.packed_len = file_length(src);
    }

    if (too_large) {
        // nothing to do: the source stays as it is
    } else if (too_small_to_pack(totals.unpacked_len, settings.force_pack)) {
        status = ST_CANT_PACK;
    } else if (update_test()) {
        status = ST_NOT_UPDATED;
    } else if (std::optional<FileWork> work = files.work(); take_packing(work, src, dst, status)) {
        // packed ahead, on the bytes just read
    } else {
        if (settings.size_report) {
            report.emplace();
            report->original.resize(totals.unpacked_len);
            read_block(report->original.data(), totals.unpacked_len, src);
            src.seek(0, SeekFrom::start);
            settings.pack_trace = &report->trace;
        }
        status = pack_one_by_type(src, dst, report ? &*report : nullptr);
        settings.pack_trace = nullptr;
        totals.packed_len = file_length(dst);
        status = judged_by_size(status, totals.unpacked_len, totals.packed_len, settings.force_pack);
        // A file that keeps its bytes shows its own size twice, also when a
        // packer refused it after writing part of an output.
        if (status == ST_ALREADY_PACKED || status == ST_CANT_PACK) totals.packed_len = totals.unpacked_len;
        // Nothing replaces a source before it has been unpacked again.
        if (output_kept(status) && !output_unpacks_to_source()) {
            totals.packed_len = totals.unpacked_len;
            status = ST_CANT_PACK;
        }
    }

    const std::string notice = too_large ? std::string() : pack_notice(src, settings.file_type, status);
    if (!too_large && !settings.target_dir.empty() &&
        (status == ST_CANT_PACK || status == ST_ALREADY_PACKED)) {
        totals.packed_len = totals.unpacked_len;
        src.seek(0, SeekFrom::start);
        dst.seek(0, SeekFrom::start);
        copy_region(src, dst, totals.unpacked_len);
        status = ST_OK;
    }
    close_slot(slots.source_stream);
    // The packed file's own place, for the report beside it.
    const std::string packed_host = run_names().resolve_directory(directory_part(slots.dest_path)) +
                                    host_name_of(run_names().resolve(slots.source_path));
    if (status >= ST_CANT_PACK)
        drop_output();
    else
        finish_output_batched();
    if (report && (status == ST_OK || status == ST_OVERLAY) && !write_size_report(*report, slots.source_path, packed_host, totals.packed_len))
        fatal_error(ERR_CANT_WRITE, packed_host + ".html");
    print_file_line(status, slots.source_path);
    if (!notice.empty()) print_notice(printable_name(slots.source_path) + ": " + notice + "\n");
}

}  // namespace

void pack_command() {
    print_heading();
    // A type whose packer this build lacks is refused before anything is touched.
    if (!type_supported(settings.file_type))
        fatal_error(ERR_INTERNAL, std::string(type_name(settings.file_type)) + " files cannot be packed by this build");
    make_dirs(run_names(), settings.target_dir);
    const RunPackTables tables(settings);
    open_temp_slot(run_temps(), run_names(), settings.work_dir, kTemp1Name, slots.temp1_temp, slots.temp1_stream, slots.temp1_path);
    const unsigned workers = ahead_workers(settings, file_arguments());
    FilesAhead files(run_files(), run_names(), file_job(settings), workers, settings.pack_tables,
                     ahead_limits(settings.command));
    while (files.next(slots.source_path)) pack_one_file(files);
    commit_outputs();
    close_slot(slots.temp1_stream);
    discard_private_temp(run_names(), slots.temp1_temp);
}

}  // namespace vel
