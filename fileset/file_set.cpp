#include "fileset/file_set.hpp"

#include <climits>
#include <cstdio>

#include "io/fatal.hpp"
#include "io/host_names.hpp"
#include "io/path_parts.hpp"
#include "io/printable_name.hpp"
#include "io/private_temp.hpp"
#include "io/stream_slots.hpp"

namespace vel {

namespace {

// One level of the subdirectory walk: a directory, its subdirectories (read
// once, when the walk first leaves its files) and how many of them have been
// entered.
struct WalkLevel {
    std::string dir;       // program directory part: "" or ending in a separator
    std::string host_dir;  // "" or ending in '/'
    std::vector<std::string> names;       // the subdirectories, upper-cased
    std::vector<std::string> host_names;  // and as spelled on disk
    std::size_t entered = 0;
    bool listed = false;
};

}  // namespace

struct FileSet::State {
    explicit State(HostNames& n) : names(n) {}

    HostNames& names;  // the run's, told which entry each yielded name found
    FileSetOptions options;
    std::vector<std::string> args;
    std::size_t current = 0;          // the argument being worked on
    std::ptrdiff_t started = -1;      // the argument whose expansion has begun
    StreamPtr list;                   // the open list file, if any
    bool reading_list = false;
    std::string pattern;              // the current name or pattern, upper-cased
    std::string typed;                // the same as typed: what is looked for on disk
    std::size_t pattern_length = 0;   // as taken in, before "\*.*" was added
    std::size_t match_count = 0;      // names yielded for the current pattern
    bool report_missing = true;
    bool expand = true;
    std::size_t missing = 0;          // names reported as not found since the arguments were given

    DirSearch search;
    std::string base_dir;       // directory part of the pattern as taken in
    std::string base_host_dir;  // and its host directory
    std::string name;           // name part of the pattern, the same at every level
    std::string typed_name;     // and as typed, searched for at every level
    std::string dir;            // directory part of the pattern being searched
    std::string host_dir;       // and its host directory
    std::vector<WalkLevel> walk;  // empty at depth 0 before the walk starts
    std::size_t skipped = 0;      // names passed over with a notice since the arguments were given
    FileSet::NoticeSink notices;  // where the notices go; standard error when empty
};

namespace {

using State = FileSet::State;

// The longest host path the system takes, its terminating zero included.
constexpr std::size_t kHostPathMax = PATH_MAX;

void tell(State& set, const std::string& text) {
    if (set.notices)
        set.notices(text);
    else
        print_notice(text);
}

// A name the host holds but the program cannot work on: one with a '\' in
// it (the program's separator), or one whose path is longer than the host
// takes. It is named in a notice, counted, and passed over.
bool passed_over(State& set, const std::string& host_dir, const std::string& name, bool directory) {
    const char* why = nullptr;
    if (name.find('\\') != std::string::npos)
        why = "Name With Backslash Skipped";
    else if (host_dir.size() + name.size() + (directory ? 1 : 0) >= kHostPathMax)
        why = "Path Too Long, Skipped";
    if (!why) return false;
    tell(set, std::string(why) + ": " + printable_name(host_dir + name) + (directory ? "/" : "") + "\n");
    ++set.skipped;
    return true;
}

void list_subdirectories(State& set, WalkLevel& level) {
    level.listed = true;
    DirSearch dirs;
    for (bool found = dirs.find_first_in(set.names, level.host_dir, "*.*", ATTR_DIRECTORY); found; found = dirs.find_next()) {
        // A linked directory may lead out of the tree or round in a loop.
        if (dirs.entry().link) continue;
        if (passed_over(set, level.host_dir, dirs.entry().name, true)) continue;
        level.names.push_back(upcase(dirs.entry().name));
        level.host_names.push_back(dirs.entry().name);
    }
}

// One step of the walk in pre-order: true with the pattern set to the next
// directory's, false (the pattern back at its start) when the walk is over.
bool walk_step(State& set) {
    if (set.walk.empty()) {
        WalkLevel top;
        top.dir = set.base_dir;
        top.host_dir = set.base_host_dir;
        set.walk.push_back(std::move(top));
    }
    for (;;) {
        WalkLevel& level = set.walk.back();
        if (!level.listed) list_subdirectories(set, level);
        if (level.entered < level.names.size()) {
            WalkLevel sub;
            sub.dir = level.dir + level.names[level.entered] + "\\";
            sub.host_dir = level.host_dir + level.host_names[level.entered] + "/";
            ++level.entered;
            set.dir = sub.dir;
            set.host_dir = sub.host_dir;
            set.pattern = set.dir + set.name;
            set.walk.push_back(std::move(sub));
            return true;
        }
        set.walk.pop_back();
        if (set.walk.empty()) {
            set.dir = set.base_dir;
            set.host_dir = set.base_host_dir;
            set.pattern = set.dir + set.name;
            return false;
        }
    }
}

bool start_search(State& set) { return set.search.find_names_in(set.names, set.host_dir, set.typed_name); }

// Begins the search of a fresh pattern at depth 0.
bool begin_pattern(State& set) {
    set.base_dir = directory_part(set.pattern);
    set.name = name_part(set.pattern);
    // The name as typed is looked for: a file spelled exactly so wins over
    // one that differs in case only.
    set.typed_name = name_part(set.typed);
    set.base_host_dir = set.names.resolve(directory_part(set.typed));
    if (!set.base_host_dir.empty() && set.base_host_dir.back() != '/') set.base_host_dir += '/';
    set.dir = set.base_dir;
    set.host_dir = set.base_host_dir;
    set.walk.clear();
    return start_search(set);
}

// The archive and the program's temporaries (this run's and any left by a
// run that was killed) are never yielded: the archive by the same text, or by
// being the same file under the same name written another way.
bool is_own_file(State& set, const std::string& path, const DirEntry& entry) {
    if (is_private_temp_name(entry.name)) return true;
    for (const std::string* own : {&set.options.archive_name}) {
        if (own->empty()) continue;
        if (path == *own) return true;
        DirEntry other;
        if (!equal_ignoring_case(entry.name, name_part(*own)) || !path_entry(set.names, *own, other)) continue;
        // The walk looks at a plain file only when it has to.
        DirEntry found;
        if (entry.looked_at ? other.id == entry.id
                            : host_entry(set.search.entry_host_path(), found) && other.id == found.id)
            return true;
    }
    return false;
}

bool is_directory_argument(HostNames& names, const std::string& typed) {
    std::string name = name_part(typed);
    if (name.empty()) {
        // "SRC\" as completed by a shell names the directory itself.
        return !typed.empty() && is_separator(typed.back()) && path_is_directory(names, typed);
    }
    DirSearch dirs;
    return dirs.find_first(names, typed, ATTR_DIRECTORY) && equal_ignoring_case(dirs.entry().name, name);
}

// A name without wildcards that leads to something other than a file or a
// directory (a FIFO, a device): the search passes it over, but named so it
// is handed on, so that the command can say what it is on its line.
bool names_special_file(HostNames& names, const std::string& pattern) {
    if (has_wildcards(name_part(pattern))) return false;
    DirEntry e;
    return path_entry(names, pattern, e) && (e.attribute & ATTR_SYSTEM) != 0 && (e.attribute & ATTR_HIDDEN) == 0;
}

enum class Outcome { yielded, again };

// The search has found an entry (found) or not: yield the next file, walk on
// to the next directory, or finish the pattern.
Outcome search_result(State& set, bool found, std::string& path) {
    for (;;) {
        while (found) {
            const DirEntry& e = set.search.entry();
            std::string candidate = set.dir + upcase(e.name);
            if (!is_own_file(set, candidate, e) && !passed_over(set, set.search.host_dir(), e.name, false)) {
                ++set.match_count;
                set.names.set_spelling_hint(candidate, set.search.entry_host_path());
                path = std::move(candidate);
                return Outcome::yielded;
            }
            found = set.search.find_next();
        }
        if (!set.options.recurse) break;
        while (!found && walk_step(set)) found = start_search(set);
        if (!found) break;
    }
    set.pattern.resize(set.pattern_length);
    bool special = set.match_count == 0 && names_special_file(set.names, set.pattern);
    if (set.match_count == 0 && !special && set.report_missing) {
        tell(set, "Can't Find: " + set.pattern + "\n");
        ++set.missing;
    }
    if (set.list)
        set.reading_list = true;
    else
        ++set.current;
    if (!special) return Outcome::again;
    ++set.match_count;
    path = set.pattern;
    return Outcome::yielded;
}

// The next line of the list file, cut at its line end; false at the end of
// the file (or on a read error).
bool read_list_line(State& set, std::string& line) {
    line.clear();
    while (line.size() < kListLineLimit) {
        int c = set.list->get();
        if (c < 0) break;
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    if (line.empty()) return false;
    std::size_t end = line.find_first_of(std::string_view("\r\n\0", 3));
    if (end != std::string::npos) line.resize(end);
    return true;
}

void close_list(State& set) {
    if (set.list) set.list->close();
    set.list.reset();
}

}  // namespace

FileSet::FileSet(HostNames& names, FileSetOptions options) : state_(std::make_unique<State>(names)) { state_->options = std::move(options); }

FileSet::~FileSet() {
    if (state_) close_list(*state_);
}

void FileSet::reset(const std::vector<std::string>& args, bool report_missing, bool expand) {
    State& set = *state_;
    set.args = args;
    set.skipped = 0;
    set.missing = 0;
    reset(report_missing, expand);
}

void FileSet::reset(bool report_missing, bool expand) {
    State& set = *state_;
    close_list(set);
    set.current = 0;
    set.started = -1;
    set.reading_list = false;
    set.pattern.clear();
    set.pattern_length = 0;
    set.match_count = 0;
    set.report_missing = report_missing;
    set.expand = expand;
    set.search.clear();
    set.walk.clear();
}

std::size_t FileSet::missing_count() const { return state_->missing; }

bool FileSet::next(std::string& path) {
    State& set = *state_;
    for (;;) {
        // Continue the current search.
        if (!set.reading_list && set.started == static_cast<std::ptrdiff_t>(set.current) && set.expand) {
            if (search_result(set, set.search.find_next(), path) == Outcome::yielded) return true;
            continue;
        }
        // Read a list line.
        if (set.reading_list) {
            set.match_count = 0;
            std::string line;
            if (!set.list || !read_list_line(set, line)) {
                close_list(set);
                set.reading_list = false;
                ++set.current;
                continue;
            }
            if (line.empty()) continue;
            set.pattern_length = line.size();
            set.pattern = upcase(line);
            set.typed = line;
            if (!set.expand) {
                ++set.match_count;
                path = set.pattern;
                return true;
            }
            set.reading_list = false;
            if (search_result(set, begin_pattern(set), path) == Outcome::yielded) return true;
            continue;
        }
        // Take the next argument.
        if (set.current >= set.args.size()) return false;
        set.typed = set.args[set.current];
        set.pattern = upcase(set.typed);
        set.pattern_length = set.pattern.size();
        set.started = static_cast<std::ptrdiff_t>(set.current);
        set.match_count = 0;
        if (!set.pattern.empty() && set.pattern[0] == '@') {
            set.list = open_stream(set.names, set.typed.substr(1), "rb");
            set.reading_list = true;
            continue;
        }
        if (is_directory_argument(set.names, set.typed)) {
            const char* all = is_separator(set.typed.back()) ? "*.*" : "\\*.*";
            set.pattern += all;
            set.typed += all;
        }
        if (!set.expand) {
            ++set.match_count;
            path = set.pattern;
            ++set.current;
            return true;
        }
        if (search_result(set, begin_pattern(set), path) == Outcome::yielded) return true;
    }
}

void FileSet::set_notice_sink(NoticeSink sink) { state_->notices = std::move(sink); }

std::size_t FileSet::skipped() const { return state_->skipped; }

bool FileSet::recurse() const { return state_->options.recurse; }

void FileSet::set_recurse(bool recurse) { state_->options.recurse = recurse; }

}  // namespace vel
