#include "io/output_paths.hpp"

#include "io/fatal.hpp"
#include "io/host_names.hpp"
#include "io/path_parts.hpp"
#include "io/stream_helpers.hpp"
#include "io/stream_slots.hpp"

namespace vel {

namespace {

bool is_run_output(const RunOutputs& run, const FileId& id, const Stamp& stamp) {
    auto it = run.outputs.find(id);
    return it != run.outputs.end() && stamp_compare(it->second, stamp) == 0;
}

bool is_run_output(const RunOutputs& run, const std::string& host) {
    Stamp stamp;
    FileId id;
    return host_stamp(host, stamp, id) && is_run_output(run, id, stamp);
}

// The host path the destination temporary will be renamed to: the
// directory of dest_path and the source's name as spelled on disk.
std::string final_host_path(HostNames& names, const StreamSlots& slots) {
    std::string source_host = names.resolve(slots.source_path);
    std::string dir_host = names.resolve_directory(directory_part(slots.dest_path));
    std::string final_path = directory_part(slots.dest_path) + name_part(slots.source_path);
    std::string spelling = have_source_facts(slots) || host_exists(source_host)
                               ? host_name_of(source_host)
                               : host_name_of(names.resolve(final_path));
    return dir_host + spelling;
}

// A program path as the batch knows it: '/' between components, no "."
// components, upper-cased (a program path resolves to a host path that
// differs from it in case only).
std::string batch_key(const std::string& path) {
    std::string key;
    std::size_t i = 0;
    std::string p = upcase(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string_view comp(p.data() + i, j - i);
        if (comp != ".") {
            key.append(comp);
            if (j < p.size()) key += '/';
        }
        i = j + 1;
    }
    return key;
}

}  // namespace

std::string work_path(const std::string& work_dir, const std::string& name) { return work_dir + name; }

void build_dest_path(StreamSlots& slots, const std::string& target_dir) {
    const std::string& dir = target_dir.empty() ? directory_part(slots.source_path) : target_dir;
    slots.dest_path = dir + kTemp2Name;
}

void make_dirs(HostNames& names, const std::string& path) {
    std::size_t first = path.find_first_of("\\/");
    std::size_t start = 0;
    if (first != std::string::npos && (first == 0 || path[first - 1] == ':')) start = first + 1;
    for (std::size_t i = path.find_first_of("\\/", start); i != std::string::npos;
         i = path.find_first_of("\\/", i + 1)) {
        std::string cut = path.substr(0, i);
        if (cut.empty() || path_is_directory(names, cut)) continue;
        if (!make_directory(names, cut) && !path_is_directory(names, cut)) fatal_error(ERR_CANT_MAKE_DIR, cut);
    }
}

int file_stamp(HostNames& names, const std::string& path, Stamp& stamp) {
    DirSearch search;
    if (!search.find_first(names, path, ATTR_NORMAL)) return 1;
    stamp = search.entry().stamp;
    return 0;
}

int open_pair(TempRegistry& temps, HostNames& names, RunOutputs& run, StreamSlots& slots) {
    // The run's own outputs, met again by the directory search, are passed
    // over before anything is opened.
    if (source_is_run_output(names, run, slots)) return 0;
    // The source is open already when refuse_source looked at it by opening.
    if (!slots.source_stream || !have_source_facts(slots))
        slots.source_stream = open_stream(names, slots.source_path, "rb");
    open_temp_slot(temps, names, directory_part(slots.dest_path), kTemp2Name, slots.dest_temp, slots.dest_stream, slots.dest_path);
    if (!run.have_run_start) {
        Stamp now;
        FileId dest_id;
        if (!host_stamp(slots.dest_temp.path, now, dest_id)) now = Stamp{};
        run.run_start = now;
        run.have_run_start = true;
    }
    return 1;
}

bool source_is_run_output(HostNames& names, const RunOutputs& run, const StreamSlots& slots) {
    if (!run.have_run_start) return false;
    if (have_source_facts(slots)) return is_run_output(run, slots.source_facts.id, slots.source_facts.stamp);
    return is_run_output(run, names.resolve(slots.source_path));
}

bool output_written_by_run(HostNames& names, const RunOutputs& run, const StreamSlots& slots) {
    std::string final_host = final_host_path(names, slots);
    // In place the output's name is the source's own.
    if (have_source_facts(slots) && final_host == names.resolve(slots.source_path))
        return is_run_output(run, slots.source_facts.id, slots.source_facts.stamp);
    return is_run_output(run, final_host);
}

void drop_output(HostNames& names, StreamSlots& slots) { drop_temp_slot(names, slots.dest_temp, slots.dest_stream); }

void finish_output_batched(HostNames& names, RunOutputs& run, StreamSlots& slots) {
    std::uint64_t bytes = 0;
    // The temporary's own open file, kept past the stream's close (whose
    // flush and close still decide "Can't Write"), gives the attributes and,
    // when the output replaces a file, waits for the disk in the batch. A
    // stream of another kind, or none, leaves the temporary to be opened
    // again by its name.
    OwnedFd fd;
    if (slots.dest_stream) {
        bytes = slots.dest_stream->size();
        if (const auto* file = dynamic_cast<const FileStream*>(slots.dest_stream.get())) fd.reset(file->share_descriptor());
        close_slot(slots.dest_stream);
    }
    std::string want = final_host_path(names, slots);
    std::string dir_host = host_dir_of(want);
    std::string source_host = names.resolve(slots.source_path);
    std::string variant;
    // In place the source, open until just now, stands under the name (or
    // went since: then the wait is merely not needed).
    const bool known = have_source_facts(slots);
    bool replaces = (known && want == source_host) || host_exists(want);
    if (!replaces) {
        std::string v = names.case_variant(dir_host, host_name_of(want), true);
        if (!v.empty()) variant = dir_host + v;
    }
    if (!fd) fd.reset(host_open_made(slots.dest_temp.path));
    if (!fd || !(known ? host_copy_attributes_from(slots.source_facts, fd.get(), true)
                       : host_copy_attributes_to(source_host, fd.get(), true)))
        fatal_error(ERR_CANT_WRITE, slots.dest_path);
    // The temporary becomes the output by a rename, which keeps its identity
    // and times.
    Stamp stamp;
    FileId id;
    if (host_fd_stamp(fd.get(), stamp, id)) run.outputs[id] = stamp;
    std::string key = batch_key(directory_part(slots.dest_path) + name_part(slots.source_path));
    if (!run.batch.add(slots.dest_temp, fd.release(), want, variant, slots.dest_path, replaces || !variant.empty(), bytes, key,
                       id.device)) {
        std::string failed;
        if (!run.batch.commit_older(names, failed)) fatal_error(ERR_CANT_RENAME, failed);
    }
}

void finish_output(HostNames& names, RunOutputs& run, StreamSlots& slots) {
    finish_output_batched(names, run, slots);
    commit_outputs(names, run);
}

void settle_outputs(HostNames& names, RunOutputs& run, const StreamSlots& slots) {
    if (run.batch.empty()) return;
    if (run.batch.holds(batch_key(slots.source_path)) ||
        run.batch.holds(batch_key(directory_part(slots.dest_path) + name_part(slots.source_path))))
        commit_outputs(names, run);
}

void commit_outputs(HostNames& names, RunOutputs& run) {
    std::string failed;
    if (!run.batch.commit(names, failed)) fatal_error(ERR_CANT_RENAME, failed);
}

bool run_start_stamp(const RunOutputs& run, Stamp& stamp) {
    if (!run.have_run_start) return false;
    stamp = run.run_start;
    return true;
}

}  // namespace vel
