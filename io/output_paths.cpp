#include "io/output_paths.hpp"

#include <unordered_set>

#include "cli/run_settings.hpp"
#include "io/fatal.hpp"
#include "io/path_parts.hpp"
#include "io/stream_helpers.hpp"
#include "io/stream_slots.hpp"

namespace vel {

namespace {

struct FileIdHash {
    std::size_t operator()(const FileId& id) const noexcept {
        return std::hash<std::uint64_t>()(id.inode * 1000003u ^ id.device);
    }
};

// What a run remembers of its own outputs.
struct OutputRun {
    bool have_run_start = false;
    Stamp run_start;
    std::unordered_set<FileId, FileIdHash> outputs;  // the files finish_output put in place
};
OutputRun run;

void remember_output(const std::string& host) {
    Stamp stamp;
    FileId id;
    if (host_stamp(host, stamp, id)) run.outputs.insert(id);
}

constexpr std::uint32_t kPackedMagic = 0x515A56;  // "QZV"
constexpr std::uint32_t kHeaderSize = 18;

}  // namespace

std::string work_path(const std::string& name) { return settings.work_dir + name; }

void build_dest_path() {
    const std::string& dir = settings.target_dir.empty() ? directory_part(slots.source_path) : settings.target_dir;
    slots.dest_path = dir + kTemp2Name;
}

void make_dirs(const std::string& path) {
    std::size_t first = path.find_first_of("\\/");
    std::size_t start = 0;
    if (first != std::string::npos && (first == 0 || path[first - 1] == ':')) start = first + 1;
    for (std::size_t i = path.find_first_of("\\/", start); i != std::string::npos;
         i = path.find_first_of("\\/", i + 1)) {
        std::string cut = path.substr(0, i);
        if (cut.empty() || path_is_directory(cut)) continue;
        if (!make_directory(cut) && !path_is_directory(cut)) fatal_error(ERR_CANT_MAKE_DIR, cut);
    }
}

int file_stamp(const std::string& path, Stamp& stamp) {
    DirSearch search;
    if (!search.find_first(path, ATTR_NORMAL)) return 1;
    stamp = search.entry().stamp;
    return 0;
}

int open_pair() {
    slots.source_stream = open_stream(slots.source_path, "r+b");
    slots.dest_stream = open_stream(slots.dest_path, "w+b");
    Stamp now, source;
    FileId dest_id, source_id;
    if (!host_stamp(resolve_host_path(slots.dest_path), now, dest_id)) now = Stamp{};
    if (!run.have_run_start) {
        run.run_start = now;
        run.have_run_start = true;
        return 1;
    }
    if (!host_stamp(resolve_host_path(slots.source_path), source, source_id)) return 1;
    if (stamp_compare(source, run.run_start) < 0 || stamp_compare(source, now) > 0) return 1;
    // Stamps in the run's window alone would also catch a file written just
    // before the run within one tick of the file system's clock; only the
    // run's own outputs are passed over.
    if (run.outputs.count(source_id) == 0) return 1;
    close_slot(slots.source_stream);
    close_slot(slots.dest_stream);
    delete_file(slots.dest_path);
    return 0;
}

int update_test() {
    if (settings.target_dir.empty() || settings.file_type != TYPE_DATA || !settings.update) return 0;
    std::string copy_path = directory_part(slots.dest_path) + name_part(slots.source_path);
    StreamPtr copy = try_open_stream(copy_path, "rb");
    if (!copy) return 0;
    // The copy is closed on every way out when the pointer goes.
    if (copy->size() <= kHeaderSize) return 0;
    if ((read_long_be(*copy) >> 8) != kPackedMagic) return 0;
    if (read_long_be(*copy) != totals.unpacked_len) return 0;
    Stamp copy_stamp, source_stamp;
    file_stamp(copy_path, copy_stamp);
    file_stamp(slots.source_path, source_stamp);
    if (stamp_compare(copy_stamp, source_stamp) < 0) return 0;
    totals.packed_len = read_long_be(*copy) + kHeaderSize;
    return 1;
}

void finish_output() {
    std::string final_path = directory_part(slots.dest_path) + name_part(slots.source_path);
    std::string dest_host = resolve_host_path(slots.dest_path);
    std::string dir_host = host_dir_of(dest_host);
    std::string source_host = resolve_host_path(slots.source_path);
    // The output is spelled as its source is on disk.
    std::string spelling =
        host_exists(source_host) ? host_name_of(source_host) : host_name_of(resolve_host_path(final_path));
    std::string want = dir_host + spelling;
    std::string variant;
    bool replacing = host_exists(want);
    if (!replacing) {
        std::string v = host_case_variant(dir_host, spelling, true);
        if (!v.empty()) variant = dir_host + v;
    }
    host_copy_mode(replacing ? want : !variant.empty() ? variant : source_host, dest_host);
    if (!host_replace(dest_host, want)) fatal_error(ERR_CANT_RENAME, slots.dest_path);
    if (!variant.empty()) host_remove(variant);
    remember_output(want);
}

void insert_gap(Stream& stream, std::uint32_t position, std::uint32_t count) {
    slots.temp3_path = work_path(kTemp3Name);
    slots.temp3_stream = open_stream(slots.temp3_path, "w+b");
    Stream& temp = *slots.temp3_stream;
    std::uint32_t length = file_length(stream);
    std::uint32_t tail = length > position ? length - position : 0;
    stream.seek(position, SeekFrom::start);
    copy_region(stream, temp, tail);
    temp.seek(0, SeekFrom::start);
    stream.seek(static_cast<std::int64_t>(position) + count, SeekFrom::start);
    copy_region(temp, stream, tail);
    close_slot(slots.temp3_stream);
    delete_file(slots.temp3_path);
}

void remove_region(Stream& stream, std::uint32_t position, std::uint32_t count) {
    if (&stream != slots.archive_stream.get()) fatal_error(ERR_INTERNAL, "remove_region");
    std::string temp_path = directory_part(settings.archive_name) + kTemp3Name;
    StreamPtr temp = open_stream(temp_path, "w+b");
    try {
        std::uint32_t length = file_length(stream);
        std::uint32_t head = std::min(position, length);
        std::uint64_t end = static_cast<std::uint64_t>(position) + count;
        std::uint32_t rest = end < length ? static_cast<std::uint32_t>(length - end) : 0;
        stream.seek(0, SeekFrom::start);
        copy_region(stream, *temp, head);
        stream.seek(static_cast<std::int64_t>(end), SeekFrom::start);
        copy_region(stream, *temp, rest);
        if (!temp->close()) fatal_error(ERR_CANT_WRITE, temp_path);
        temp.reset();
        close_slot(slots.archive_stream);
    } catch (...) {
        // The half-built copy is not left beside the archive.
        if (temp) temp->close();
        temp.reset();
        delete_file(temp_path);
        throw;
    }
    std::string archive_host = resolve_host_path(settings.archive_name);
    std::string temp_host = resolve_host_path(temp_path);
    host_copy_mode(archive_host, temp_host);
    if (!host_replace(temp_host, archive_host)) fatal_error(ERR_CANT_RENAME, temp_path);
    slots.archive_stream = open_stream(settings.archive_name, "r+b");
}

void reset_output_paths() {
    run = OutputRun{};
    forget_host_state();
}

bool run_start_stamp(Stamp& stamp) {
    if (!run.have_run_start) return false;
    stamp = run.run_start;
    return true;
}

}  // namespace vel
