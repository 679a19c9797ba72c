#include "cli/archive_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/archive_format.hpp"
#include "archive/archive_lock.hpp"
#include "archive/archive_rewrite.hpp"
#include "archive/archive_select.hpp"
#include "archive/extract_paths.hpp"
#include "cli/archive_ahead.hpp"
#include "cli/codec_settings.hpp"
#include "cli/work_ahead.hpp"
#include "cli/command_line.hpp"
#include "cli/messages.hpp"
#include "cli/run_files.hpp"
#include "cli/run_names.hpp"
#include "cli/run_temps.hpp"
#include "cli/run_outcome.hpp"
#include "cli/run_settings.hpp"
#include "codec/block_packer.hpp"
#include "codec/block_unpacker.hpp"
#include "codec/crc16.hpp"
#include "codec/crc_sink_stream.hpp"
#include "codec/packed_format.hpp"
#include "fileset/file_set.hpp"
#include "io/fatal.hpp"
#include "io/output_paths.hpp"
#include "io/path_parts.hpp"
#include "io/printable_name.hpp"
#include "io/private_temp.hpp"
#include "io/source_check.hpp"
#include "io/stream_helpers.hpp"
#include "cli/run_slots.hpp"

namespace vel {

namespace {

constexpr std::uint16_t kProgramMagic = 0x4D5A;  // "MZ"

// The archive the command works on, named as the user gave it.
ArchiveState archive_named(const std::string& name) {
    ArchiveState a;
    a.name = name;
    return a;
}

void close_archive(ArchiveState& a) {
    close_slot(a.stream);
    release_directory(a);
    end_rewrite(a);
}

// The member a file of the set becomes: its path spelled as the file and its
// directories are spelled on disk, as node path and entry name.
struct MemberName {
    std::string dir;
    std::string name;
    // The key by which the add command knows the members it has entered
    // itself: the same for every spelling of the same member path.
    std::string key() const {
        std::string k = upcase(drop_drive(dir));
        std::replace(k.begin(), k.end(), '/', '\\');
        k.push_back('\0');
        k.append(upcase(name));
        return k;
    }
};

MemberName member_of(const std::string& set_path) {
    std::string host = run_names().resolve(set_path);
    return {directory_part(host), name_part(host)};
}

// A file of the set that cannot become a member (a FIFO, a device, a file
// this user may not read) gets its status line in the first pass and counts
// as failed; true then. size: the file's size when known (else 0). A
// symbolic link is read through: the archive never replaces its sources.
bool refuse_source(const std::string& path, std::uint64_t& size) {
    size = 0;
    SourceRefusal why = source_refusal(run_names().resolve(path), true, false, size);
    if (why == SourceRefusal::none) return false;
    totals.unpacked_len = totals.packed_len = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, UINT32_MAX));
    show_directory(path);
    // A failing status: the line enters the file into the run's outcome.
    print_file_line(why == SourceRefusal::unreadable ? ST_CANT_READ : ST_NOT_A_FILE, path);
    return true;
}

// True when the file holds an archive: its trailer leads to a directory
// block that begins with the magic.
bool holds_archive(Stream& s) {
    std::uint64_t length = s.size();
    if (length < kEmptyArchiveSize) return false;
    s.seek(static_cast<std::int64_t>(length - kTrailerSize), SeekFrom::start);
    std::uint32_t start = read_long_be(s);
    if (std::uint64_t{start} + kEmptyArchiveSize > length) return false;
    s.seek(start, SeekFrom::start);
    return read_long_be(s) == kArchiveMagic;
}

// Opens the archive for add and create and loads its directory into a plan
// of the new archive. Create starts an empty archive, behind the program's
// bytes when the file named is a program.
void open_for_update(ArchiveState& a, bool create) {
    StreamPtr old = try_open_stream(run_names(), a.name, "r+b");
    if (!create) {
        if (!old) fatal_error(ERR_CANT_OPEN, a.name);
        a.stream = old;
        load_directory(a, true);
        begin_rewrite(a);
        return;
    }
    std::uint32_t prefix = 0;
    if (old) {
        a.stream = old;
        old->seek(0, SeekFrom::start);
        if (read_word_be(*old) == kProgramMagic)
            prefix = file_length(*old);
        else if (!holds_archive(*old))
            // An archive is replaced and a program gets one appended; any
            // other file (a text named by mistake) is left as it is.
            fatal_error(ERR_NOT_ARCHIVE, a.name);
    } else if (host_exists(run_names().resolve(a.name))) {
        // There, but neither readable nor writable: it could not be replaced
        // in place either.
        fatal_error(ERR_CANT_OPEN, a.name);
    }
    new_directory(a, prefix, true);
    begin_rewrite_empty(a, prefix);
}

// The files that found no room in the directory are not added: they failed.
void archive_directory_full() {
    print_notice("Archive Directory Full!\n");
    note_file_failed();
}

}  // namespace

void add_create_command() {
    bool create = settings.command == CMD_CREATE;
    print_archive_heading(true);
    ArchiveLock lock;
    lock.take(archive_host_path(run_names(), settings.archive_name), settings.archive_name);
    ArchiveState archive = archive_named(settings.archive_name);
    ArchiveRewrite rewrite(run_temps(), run_names());
    open_for_update(archive, create);
    const RunPackTables tables(settings);

    // Workers pack the members ahead, in entry order, each from its own read
    // of the source (cli/archive_ahead.hpp); what they hold at once is
    // capped, and a member too large for them is packed here at its turn.
    // They begin with the first pass, as files are entered.
    MemberPacking how;
    how.method = settings.method;
    how.pack = pack_params(settings);
    how.check = unpack_params(settings);
    how.check.progress = nullptr;
    std::vector<std::string> entered;
    std::vector<std::uint64_t> entered_size;  // as the first pass found them
    std::optional<WorkAhead<MemberAhead>> ahead;
    std::vector<bool> pushed;
    std::size_t next_push = 0;
    std::uint64_t held = 0;
    auto push_ahead = [&] {
        while (ahead && next_push < entered.size() && !ahead->full()) {
            std::uint64_t size = entered_size[next_push];
            if (size <= kAheadMemberLimit) {
                if (held + size > kAheadBudget) return;
                held += size;
                pushed[next_push] = true;
                std::string host = run_names().resolve(entered[next_push]);
                ahead->push([host = std::move(host), how](PackWorkspace* tables) {
                    return pack_member_ahead(host, how, kAheadMemberLimit, tables);
                });
            }
            ++next_push;
        }
    };
    // Workers only for two members or more: made when the second is entered.
    // A member whose worker has not begun it by its turn is packed in take()
    // with the run's own tables, as one packed here is.
    const unsigned threads = settings.pack_trace ? 0 : archive_worker_threads(2);
    auto enter_ahead = [&](const std::string& entered_path, std::uint64_t size) {
        entered.push_back(entered_path);
        entered_size.push_back(size);
        pushed.push_back(false);
        if (!ahead && threads != 0 && entered.size() == 2) ahead.emplace(threads, kAheadDepth * threads, settings.pack_tables);
        push_ahead();
    };

    // First pass: every file gets its entry; the blocks of members it
    // replaces leave the plan.
    FileSet& files = run_files();
    files.reset(file_arguments(), true, true);
    std::vector<std::string> refused;  // in the order the set yields them
    std::unordered_set<std::string> entered_now;
    bool full = false;
    std::string path;
    while (files.next(path)) {
        std::uint64_t size = 0;
        if (refuse_source(path, size)) {
            refused.push_back(path);
            continue;
        }
        MemberName member = member_of(path);
        const std::string& dir = member.dir;
        const std::string& name = member.name;
        // A directory loaded nearly full may have no room left even for one.
        if (directory_size(archive) + entry_growth(archive, dir, name) > kDirMaxSize) {
            full = true;
            break;
        }
        DirPos node = find_node(archive, dir);
        if (node == kNone) node = append_node(archive, dir);
        DirPos entry = find_entry(archive, name, node);
        std::string key = member.key();
        if (entry == kNone) {
            insert_entry(archive, name, node);
        } else {
            if (entered_now.count(key) == 0) remove_block(archive, entry);
            respell_entry(archive, entry, name);
        }
        entered_now.insert(std::move(key));
        enter_ahead(path, size);
        if (directory_size(archive) >= kDirFullSize) {
            full = true;
            break;
        }
    }

    if (entered.empty()) {
        // Create leaves the new, empty archive; add changes nothing.
        if (create) {
            seal_directory(archive);
            rewrite.finish(archive);
        }
        close_archive(archive);
        if (full) archive_directory_full();
        return;
    }

    seal_directory(archive);
    rewrite.start(archive);
    files.reset(false, true);
    TempFile work_temp;
    StreamPtr work;
    std::string work_name;
    open_temp_slot(run_temps(), run_names(), settings.work_dir, kTemp1Name, work_temp, work, work_name);

    // Second pass: each file's block goes to the end of the new archive.

    std::size_t next_refused = 0;
    std::string source_path;
    for (std::size_t i = 0; i < entered.size(); ++i) {
        push_ahead();
        MemberAhead packed_ahead;
        if (pushed[i]) {
            packed_ahead = ahead->take();
            held -= entered_size[i];
            call_member_turn_hook(entered[i]);
        }
        // The set yields what it yielded before, unless the disk changed
        // in between; a file that is gone can no longer be stored.
        bool more = files.next(source_path);
        while (more && next_refused < refused.size() && source_path == refused[next_refused]) {
            ++next_refused;
            more = files.next(source_path);
        }
        if (!more || source_path != entered[i]) fatal_error(ERR_CANT_OPEN, entered[i]);
        StreamPtr source = open_stream(run_names(), source_path, "rb");
        show_directory(source_path);
        MemberName member = member_of(source_path);
        DirPos node = find_node(archive, member.dir);
        DirPos entry = node == kNone ? kNone : find_entry(archive, member.name, node);
        if (entry == kNone) fatal_error(ERR_INTERNAL, source_path);
        std::uint32_t block_position = file_length(*archive.stream);
        set_entry_offset(archive, entry, block_position);
        MemberStored stored = store_member_ahead(packed_ahead, *source, *archive.stream, *work, block_position, how);
        totals.unpacked_len = stored.unpacked;
        totals.packed_len = stored.packed;
        int status = stored.status;
        close_slot(source);
        print_file_line(status, source_path);
        if (i + 1 == entered.size() && full) archive_directory_full();
    }

    close_slot(work);
    discard_private_temp(run_names(), work_temp);
    seal_directory(archive);
    rewrite.finish(archive);
    close_archive(archive);
}

void delete_command() {
    print_archive_heading(false);
    ArchiveLock lock;
    lock.take(archive_host_path(run_names(), settings.archive_name), settings.archive_name);
    ArchiveState archive = archive_named(settings.archive_name);
    archive.stream = open_stream(run_names(), archive.name, "r+b");
    ArchiveRewrite rewrite(run_temps(), run_names());
    load_directory(archive, false);
    FileSet& files = run_files();
    files.reset(file_arguments(), false, false);
    begin_rewrite(archive);
    MemberSelection selection(archive, files);
    std::uint32_t deleted = 0;
    DirPos node, entry;
    std::string full_name;
    while (selection.next(node, entry, full_name)) {
        show_directory(full_name);
        BlockMeasure block = remove_block(archive, entry);
        totals.unpacked_len = block.unpacked;
        totals.packed_len = block.packed;
        remove_entry(archive, entry);
        selection.entry_removed(entry);
        if (node != kRootNode && node_is_empty(archive, node)) {
            remove_node(archive, node);
            selection.node_removed(node);
        }
        ++deleted;
        print_file_line(ST_DELETED, full_name);
    }
    seal_directory(archive);
    // Nothing deleted: the directory would be written back as it is.
    if (deleted != 0) rewrite.finish(archive);
    close_archive(archive);
}

namespace {

// Every notice about a member goes through here: "Notice: name", the name
// escaped. lead is "\r" when the notice takes the member's line (written over
// the path that stands there), empty when it stands before it.
void print_member_notice(const char* lead, const char* notice, const std::string& full_name) {
    std::printf("%s%s: %s\n", lead, notice, printable_name(full_name).c_str());
}

// A member that is not extracted: the notice takes the member's line, the
// member does not count in the totals, and the run counts a failed file.
void print_skipped(const char* notice, const std::string& full_name) {
    print_member_notice("\r", notice, full_name);
    note_file_failed();
}

// Why the member's output cannot or must not be made; null when it can.
const char* refusal(const MemberOutput& out) {
    if (out.refused) return "Unsafe Name Skipped";
    switch (host_fit(out)) {
        case HostFit::name_too_long: return "Name Too Long Skipped";
        case HostFit::path_too_long: return "Path Too Long Skipped";
        case HostFit::fits: break;
    }
    return nullptr;
}

// Unpacks the block at the archive's position; leaves the packed size in
// the totals and returns the status.
int unpack_member(Stream& archive, Stream& out) {
    UnpackResult r = unpack_block(archive, out, unpack_params(settings));
    totals.packed_len = r.packed_size;
    return r.status;
}

// Unpacks the block at the archive's position into a private temporary
// beside the member's place, which takes the member's name only when the
// member is whole and its CRC right: a kill or a full disk on the way leaves
// the file that had that name as it was. Returns the unpack status.
// The temporary takes the member's name through commit_private_temp, which
// forces its bytes to the disk first only when a file stands under that
// name: a new name has no contents to lose, and extracting thousands of new
// files would otherwise wait for the disk for each. new_mode: the bits of a
// new file (new_file_mode(), read once for the run).
int write_member(Stream& archive, const OutputPlace& place, unsigned new_mode) {
    std::string host = place.host_path();
    TempFile temp;
    if (!make_private_temp(run_temps(), run_names(), place.host_dir, kTemp2Name, temp)) fatal_error(ERR_CANT_OPEN, host);
    if (place.found)
        give_final_attributes(temp, host, new_mode);
    else
        ::fchmod(temp.fd, static_cast<mode_t>(new_mode));
    StreamPtr out(FileStream::on_new_temp(temp));
    int status = unpack_member(archive, *out);
    close_slot(out);
    if (status != 0) {
        discard_private_temp(run_names(), temp);
    } else if (!commit_private_temp(run_names(), temp, host, place.found)) {
        discard_private_temp(run_names(), temp);
        fatal_error(ERR_CANT_RENAME, host);
    }
    return status;
}

// Unpacks the block at the archive's position only to check it.
int check_member(Stream& archive) {
    CrcSinkStream sink;
    return unpack_member(archive, sink);
}

}  // namespace

void extract_list_command() {
    bool list = settings.command == CMD_LIST;
    bool with_paths = settings.command == CMD_EXTRACT_PATHS;
    print_archive_heading(false);
    ArchiveState archive = archive_named(settings.archive_name);
    archive.stream = open_stream(run_names(), archive.name, "rb");
    DirEntry archive_entry;
    bool have_archive_id = path_entry(run_names(), archive.name, archive_entry);
    FileSet& files = run_files();
    if (file_arguments().empty()) {
        files.reset(std::vector<std::string>{"*.*"}, true, false);
        files.set_recurse(true);
    } else {
        files.reset(file_arguments(), true, false);
    }
    load_directory(archive, false);
    StreamPtr stream = archive.stream;
    OutputWalk walk(run_names(), settings.target_dir);
    unsigned new_mode = list ? 0 : new_file_mode();
    MemberSelection selection(archive, files);
    DirPos node, entry;
    std::string full_name;
    while (selection.next(node, entry, full_name)) {
        MemberOutput out;
        OutputPlace place;
        const char* skipped = nullptr;
        if (!list) {
            out = member_output(node_path(archive, node), entry_name(archive, entry), with_paths, settings.target_dir);
            skipped = refusal(out);
            if (!skipped && !walk.enter(out, place)) skipped = "Unsafe Link Skipped";
            DirEntry there;
            // Writing it would put a member in the place of the archive.
            if (!skipped && have_archive_id && place.found && host_entry(place.host_path(), there) && there.id == archive_entry.id)
                skipped = "Unsafe Name Skipped";
            if (!skipped && out.stripped) print_notice("Unsafe Path Stripped: " + printable_name(full_name) + "\n");
        }
        show_directory(full_name);
        BlockMeasure block = measure_block(archive, entry);
        totals.unpacked_len = block.unpacked;
        totals.packed_len = block.packed;
        if (skipped) {
            print_skipped(skipped, full_name);
            continue;
        }
        stream->seek(entry_offset(archive, entry), SeekFrom::start);
        // A failing status: the line enters the member into the run's outcome.
        int status = list ? check_member(*stream) : write_member(*stream, place, new_mode);
        print_file_line(status, full_name);
    }
    close_archive(archive);
}

void add_command() { add_create_command(); }
void create_command() { add_create_command(); }
void extract_command() { extract_list_command(); }
void list_command() { extract_list_command(); }
void extract_paths_command() { extract_list_command(); }

}  // namespace vel
