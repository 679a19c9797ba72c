// The file set: turns the file arguments (names, wildcard patterns, directory
// names, "@" list files, and with option r every subdirectory below) into the
// sequence of names a command works on, one name per call.
//
// In expanding mode each name is a pattern searched for on disk and the set
// yields the path of every matching normal file: the pattern's directory
// part followed by the found name, upper-cased. In literal mode each name is
// handed back as it stands, upper-cased. Paths are carried whole, however
// long; a list line is taken whole up to 4096 characters (the host's longest
// path), and a longer one in pieces of 4096.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vel {

class HostNames;

// What a run tells the file set: whether option r walks every subdirectory,
// and the archive's name (the archive is never one of its own members).
struct FileSetOptions {
    bool recurse = false;
    std::string archive_name;
};

class FileSet {
public:
    // names: the run's, by which the set finds names on disk and which it
    // tells which entry each name it yields was found as.
    explicit FileSet(HostNames& names, FileSetOptions options = {});
    ~FileSet();
    FileSet(const FileSet&) = delete;
    FileSet& operator=(const FileSet&) = delete;

    // Starts a new pass over the arguments (the file arguments of the command
    // line). report_missing: a pattern that matched nothing is reported with
    // "Can't Find: %s\n" on standard error and counted. expand: expanding
    // mode, else literal mode. Names are looked for on disk as typed: a file
    // spelled exactly so is found before one that differs in case only. A
    // list file left open and a walk left below its start are put back, so
    // that a second pass yields exactly what the first one did.
    void reset(const std::vector<std::string>& args, bool report_missing, bool expand);
    // The same, over the arguments of the last reset.
    void reset(bool report_missing, bool expand);

    // Writes the next name into path and returns true, or returns false when
    // the set is exhausted (and on every later call until the next reset).
    bool next(std::string& path);

    // How many names the walk has passed over with a notice on standard error
    // since the arguments were given: a file or directory whose name holds
    // '\' ("Name With Backslash Skipped: ..."), and one whose host path is
    // longer than the host takes ("Path Too Long, Skipped: ..."). Each is a
    // file that the command did not do.
    std::size_t skipped() const;
    // How many names were reported as not found since the file set was last
    // given its arguments (passes over the same arguments add up).
    std::size_t missing_count() const;

    // Where the notices of next() go: by default straight to standard error
    // (print_notice). A caller that reads names ahead of their use takes
    // them here and prints them when it reaches the name they came before.
    using NoticeSink = std::function<void(const std::string&)>;
    void set_notice_sink(NoticeSink sink);

    bool recurse() const;
    // The extract and list commands without names walk the whole archive.
    void set_recurse(bool recurse);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The longest list line taken in one piece.
inline constexpr std::size_t kListLineLimit = 4096;

}  // namespace vel
