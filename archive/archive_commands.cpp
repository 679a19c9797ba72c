#include "archive/archive_commands.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/archive_format.hpp"
#include "archive/archive_rewrite.hpp"
#include "archive/archive_select.hpp"
#include "archive/extract_paths.hpp"
#include "cli/command_line.hpp"
#include "cli/messages.hpp"
#include "cli/run_settings.hpp"
#include "codec/block_packer.hpp"
#include "codec/block_unpacker.hpp"
#include "codec/crc16.hpp"
#include "codec/crc_sink_stream.hpp"
#include "codec/packed_format.hpp"
#include "fileset/file_set.hpp"
#include "io/fatal.hpp"
#include "io/host_fs.hpp"
#include "io/output_paths.hpp"
#include "io/path_parts.hpp"
#include "io/stream_helpers.hpp"
#include "io/stream_slots.hpp"

namespace vel {

namespace {

constexpr std::uint16_t kProgramMagic = 0x4D5A;  // "MZ"

void close_archive() {
    close_slot(slots.archive_stream);
    release_directory();
    end_rewrite();
}

// The key by which the add command knows the members it has entered itself.
std::string member_key(std::string_view dir, std::string_view name) {
    std::string key(drop_drive(dir));
    key.push_back('\0');
    key.append(name);
    return key;
}

// Opens the archive for add and create and loads its directory into a plan
// of the new archive. Create starts an empty archive, behind the program's
// bytes when the file named is a program.
void open_for_update(bool create) {
    StreamPtr old = try_open_stream(settings.archive_name, "r+b");
    if (!create) {
        if (!old) fatal_error(ERR_CANT_OPEN, settings.archive_name);
        slots.archive_stream = old;
        load_directory(true);
        begin_rewrite();
        return;
    }
    std::uint32_t prefix = 0;
    if (old) {
        slots.archive_stream = old;
        old->seek(0, SeekFrom::start);
        if (read_word_be(*old) == kProgramMagic) prefix = file_length(*old);
    } else if (host_exists(resolve_host_path(settings.archive_name))) {
        // There, but neither readable nor writable: it could not be replaced
        // in place either.
        fatal_error(ERR_CANT_OPEN, settings.archive_name);
    }
    new_directory(prefix, true);
    begin_rewrite_empty(prefix);
}

// True when the file is one whole packed or stored block: the lengths its
// header records account for the file exactly. Only such a file may go into
// the archive as it is; anything else that merely begins with the magic
// would make a member that no command can read or delete.
bool is_whole_block(Stream& src, std::uint32_t length) {
    if (length < kPackedHeaderSize) return false;
    src.seek(0, SeekFrom::start);
    std::uint32_t first = read_long_be(src);
    std::uint32_t unpacked = read_long_be(src);
    std::uint32_t packed = read_long_be(src);
    src.seek(0, SeekFrom::start);
    if (!has_magic(first)) return false;
    if ((first & 3) == 0) return std::uint64_t{unpacked} + kStoredHeaderSize == length;
    return std::uint64_t{packed} + kPackedHeaderSize == length;
}

// True when the block just written at block_position unpacks to the
// source's bytes: a member is kept packed only when it has been read back.
bool block_unpacks_to_source(std::uint32_t block_position, std::uint32_t length) {
    Stream& src = *slots.source_stream;
    Stream& arc = *slots.archive_stream;
    std::uint64_t end = arc.tell();
    src.seek(0, SeekFrom::start);
    std::uint16_t want = crc16_region(src, length);
    arc.flush();
    arc.seek(block_position, SeekFrom::start);
    CrcSinkStream sink;
    CodecParams params = CodecParams::from_settings();
    params.progress = false;
    params.window_size = 32768;
    UnpackResult r = unpack_block(arc, sink, params);
    arc.seek(static_cast<std::int64_t>(end), SeekFrom::start);
    return r.status == 0 && sink.length() == length && sink.crc() == want;
}

// Packs or stores the file in source_stream at the end of the archive;
// returns its status.
int store_member(std::uint32_t block_position) {
    Stream& src = *slots.source_stream;
    Stream& arc = *slots.archive_stream;
    std::uint32_t length = file_length(src);
    totals.unpacked_len = length;
    arc.seek(block_position, SeekFrom::start);
    bool packed_already = is_whole_block(src, length);
    if (length > kPackedHeaderSize && settings.method != 0 && !has_magic(peek_long_be(src))) {
        pack_block(length, length);
        if (totals.packed_len < length && block_unpacks_to_source(block_position, length)) return ST_OK;
        arc.seek(block_position, SeekFrom::start);
    }
    totals.packed_len = length;
    src.seek(0, SeekFrom::start);
    // A file packed already goes in as it is; any other is stored.
    if (!packed_already) {
        write_long_be(kMagicLong, arc);
        write_long_be(length, arc);
    }
    copy_region(src, arc, length);
    return ST_STORING;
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
    slots.temp1_path = work_path(kTemp1Name);
    ArchiveRewrite rewrite;
    open_for_update(create);

    // First pass: every file gets its entry; the blocks of members it
    // replaces leave the plan.
    file_set_reset(file_arguments(), true, true);
    std::vector<std::string> entered;
    std::unordered_set<std::string> entered_now;
    bool full = false;
    std::string path;
    while (file_set_next(path)) {
        std::string dir = directory_part(path);
        std::string name = name_part(path);
        // A directory loaded nearly full may have no room left even for one.
        if (directory_size() + entry_growth(dir, name) > kDirMaxSize) {
            full = true;
            break;
        }
        DirPos node = find_node(dir);
        if (node == kNone) node = append_node(dir);
        DirPos entry = find_entry(name, node);
        std::string key = member_key(dir, name);
        if (entry == kNone) {
            insert_entry(name, node);
        } else if (entered_now.count(key) == 0) {
            remove_block(entry);
        }
        entered_now.insert(std::move(key));
        entered.push_back(path);
        if (directory_size() >= kDirFullSize) {
            full = true;
            break;
        }
    }

    if (entered.empty()) {
        // Create leaves the new, empty archive; add changes nothing.
        if (create) {
            write_directory();
            rewrite.finish();
        }
        close_archive();
        if (full) archive_directory_full();
        return;
    }

    write_directory();
    rewrite.start();
    file_set_reset(false, true);
    slots.temp1_stream = open_stream(slots.temp1_path, "w+b");
    slots.dest_stream = slots.archive_stream;
    slots.dest_path = settings.archive_name;

    // Second pass: each file's block goes to the end of the new archive.
    for (std::size_t i = 0; i < entered.size(); ++i) {
        // The set yields what it yielded before, unless the disk changed
        // in between; a file that is gone can no longer be stored.
        if (!file_set_next(slots.source_path) || slots.source_path != entered[i])
            fatal_error(ERR_CANT_OPEN, entered[i]);
        slots.source_stream = open_stream(slots.source_path, "r+b");
        show_directory(slots.source_path);
        DirPos node = find_node(directory_part(slots.source_path));
        DirPos entry = node == kNone ? kNone : find_entry(name_part(slots.source_path), node);
        if (entry == kNone) fatal_error(ERR_INTERNAL, slots.source_path);
        std::uint32_t block_position = file_length(*slots.archive_stream);
        set_entry_offset(entry, block_position);
        int status = store_member(block_position);
        close_slot(slots.source_stream);
        print_file_line(status, slots.source_path);
        if (i + 1 == entered.size() && full) archive_directory_full();
    }

    close_slot(slots.temp1_stream);
    delete_file(slots.temp1_path);
    write_directory();
    rewrite.finish();
    close_archive();
}

void delete_command() {
    print_archive_heading(false);
    slots.archive_stream = open_stream(settings.archive_name, "r+b");
    ArchiveRewrite rewrite;
    load_directory(false);
    file_set_reset(file_arguments(), false, false);
    begin_rewrite();
    selection_reset();
    std::uint32_t deleted = 0;
    DirPos node, entry;
    std::string full_name;
    while (select_next(node, entry, full_name)) {
        show_directory(full_name);
        remove_block(entry);
        remove_entry(entry);
        selection_entry_removed(entry);
        if (node != kRootNode && node_is_empty(node)) {
            remove_node(node);
            selection_node_removed(node);
        }
        ++deleted;
        print_file_line(ST_DELETED, full_name);
    }
    write_directory();
    // Nothing deleted: the directory would be written back as it is.
    if (deleted != 0) rewrite.finish();
    close_archive();
}

void extract_list_command() {
    bool list = settings.command == CMD_LIST;
    bool with_paths = settings.command == CMD_EXTRACT_PATHS;
    print_archive_heading(false);
    slots.archive_stream = open_stream(settings.archive_name, "r+b");
    DirEntry archive_entry;
    bool have_archive_id = path_entry(settings.archive_name, archive_entry);
    if (file_arguments().empty()) {
        file_set_reset(std::vector<std::string>{"*.*"}, true, false);
        settings.recurse = true;
    } else {
        file_set_reset(file_arguments(), true, false);
    }
    load_directory(false);
    if (list) slots.dest_path = work_path(kTemp2Name);
    StreamPtr archive = slots.archive_stream;
    OutputGuard guard(settings.target_dir);
    selection_reset();
    DirPos node, entry;
    std::string full_name;
    while (select_next(node, entry, full_name)) {
        MemberOutput out;
        bool skip = false;
        if (!list) {
            out = member_output(node_path(node), entry_name(entry), with_paths, settings.target_dir);
            if (out.refused) {
                print_notice("Unsafe Name Skipped: " + full_name + "\n");
                skip = true;
            } else if (guard.leaves_base(out)) {
                print_notice("Unsafe Link Skipped: " + full_name + "\n");
                skip = true;
            } else {
                DirEntry there;
                if (have_archive_id && path_entry(out.path, there) && there.id == archive_entry.id) {
                    // Writing it would destroy the archive being read.
                    print_notice("Unsafe Name Skipped: " + full_name + "\n");
                    skip = true;
                } else if (out.stripped) {
                    print_notice("Unsafe Path Stripped: " + full_name + "\n");
                }
            }
        }
        show_directory(full_name);
        measure_block(entry);
        archive->seek(entry_offset(entry), SeekFrom::start);
        slots.source_stream = archive;
        if (skip) {
            // Not written anywhere; the member is still checked, so that its
            // line tells whether it is intact.
            slots.dest_stream = std::make_shared<CrcSinkStream>();
            int status = unpack_block();
            slots.dest_stream.reset();
            slots.source_stream.reset();
            print_file_line(status, full_name);
            continue;
        }
        if (!list) {
            make_dirs(out.dirs);
            slots.dest_path = out.path;
        } else {
            // A fresh scratch file for each member: cutting back the one
            // that holds the last member's bytes makes some file systems
            // write those out first, on every member.
            delete_file(slots.dest_path);
        }
        slots.dest_stream = open_stream(slots.dest_path, "w+b");
        int status = unpack_block();
        close_slot(slots.dest_stream);
        slots.source_stream.reset();
        if (status != 0) delete_file(slots.dest_path);
        print_file_line(status, full_name);
    }
    close_archive();
    if (list) delete_file(slots.dest_path);
}

void add_command() { add_create_command(); }
void create_command() { add_create_command(); }
void extract_command() { extract_list_command(); }
void list_command() { extract_list_command(); }
void extract_paths_command() { extract_list_command(); }

}  // namespace vel
