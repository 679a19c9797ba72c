// The program's temporaries: new, private files made beside their final place.
//
// Each temporary is made with an exclusive create that follows no symbolic
// link, mode 0600, and a name unique to the run: the temporary's own prefix
// ("QZVTEMP2.$$$", ...) followed by '.' and a suffix that no other run and no
// other call of this run uses. Two runs in one directory thus never share a
// temporary, and a name planted by someone else is never opened.
//
// Every temporary is entered in a registry (the command line owns the run's)
// from the moment it exists until it takes its final name or is removed, so that a fatal error (discard_all_private_temps)
// or a signal (remove_private_temps_now) removes what the run leaves behind.
// The calls that make, rename or remove a temporary tell the run's host
// names (io/host_names.hpp), whose remembered listings thus stay current.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vel {

class HostNames;

// The registry of a run's temporaries. A signal handler reads it
// (remove_private_temps_now) while the program may be changing it, with no
// signal blocked: the handler reads only the table of slots, each of which
// holds a path while its state says so, and the program fills a slot before
// it marks it taken and clears the mark before it uses the slot again. The
// table grows by whole chunks, each made before it is put in place and kept
// as long as the registry, so the handler never meets a half-made one. Its
// owner keeps the registry to the end of the process: a signal that comes
// while the process ends still finds it whole.
struct TempRegistry {
    TempRegistry();  // with a seed that differs from run to run, and this process's id
    ~TempRegistry();
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;

    // The registered temporaries' paths, in the order they were made.
    std::vector<std::string> paths;
    std::uint64_t calls = 0;  // makes each suffix of the run unique
    std::uint64_t seed = 0;
    std::uint64_t pid = 0;  // the process the suffixes are made for (its owner sets it at a run's start)

    // What the handler reads.
    enum : int { kFree = 0, kFilling = 1, kTaken = 2, kRemoving = 3, kNamed = 4 };
    struct Slot {
        std::atomic<int> state{kFree};
        std::string path;  // read by the handler while state is kTaken
    };
    static constexpr std::size_t kChunkSlots = 256;
    static constexpr std::size_t kChunks = 256;  // at most 65,536 temporaries at once
    struct Chunk {
        Slot slots[kChunkSlots];
    };
    std::atomic<Chunk*> chunks[kChunks] = {};
    std::size_t free_from = 0;  // no free slot before this one
};
struct TempFile {
    std::string path;  // host path of the temporary
    int fd = -1;       // open read-write descriptor, owned by the TempFile until closed or handed to a Stream
    TempRegistry* registry = nullptr;  // the registry it is entered in, while it is
    std::size_t slot = 0;              // and its slot there
};

// Creates a new, empty, private file in the directory host_dir ("" = the
// current directory, else with or without a trailing '/'), named prefix + "."
// + a suffix unique to this process and call, with
// O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC and mode 0600, and enters it in the
// registry.
// Returns false (errno kept) when it cannot be made.
bool make_private_temp(TempRegistry& registry, HostNames& names, const std::string& host_dir, std::string_view prefix, TempFile& out);

// Renames the temporary over host_final in one step and forgets it. A file
// that stood under host_final is replaced only after the temporary's data
// reached the disk; a name that held nothing is given without waiting. false when the rename fails; the temporary then
// stays registered (a later discard removes it).
bool commit_private_temp(HostNames& names, TempFile& temp, const std::string& host_final);
// The same when the caller knows whether a file stands under host_final (it
// looked when it chose the name): that answer decides whether to wait for
// the disk, without a look of its own.
bool commit_private_temp(HostNames& names, TempFile& temp, const std::string& host_final, bool final_exists);

// Renames a temporary whose contents are on the disk already (the caller
// waited for them) over host_final without waiting, and forgets it; false
// when the rename fails, as above.
bool commit_synced_private_temp(HostNames& names, TempFile& temp, const std::string& host_final);

// Closes (if open) and removes the temporary if it is still registered, and
// forgets it. Safe to call on a TempFile that was committed or never made.
void discard_private_temp(HostNames& names, TempFile& temp);

// True for a name this program gives its temporaries (any of the prefixes,
// with or without the suffix, in any case): file sets and archive commands
// never take such a file as a source. A prefix is "QZVTEMP", one letter or
// digit and ".$$$", with or without a leading '.'.
bool is_private_temp_name(std::string_view name);

// Removes every registered temporary and forgets them all (a fatal error
// ends the run). Descriptors still owned elsewhere are not closed.
void discard_all_private_temps(TempRegistry& registry, HostNames& names);

// Unlinks every registered temporary, calling nothing but unlink: safe in a
// signal handler (see TempRegistry). A temporary is in the table from just
// before its exclusive create until it is renamed or removed; a signal in
// the instant before a create that finds its name taken can thus unlink that
// name, which only ever names one of this program's temporaries.
void remove_private_temps_now(const TempRegistry& registry) noexcept;

}  // namespace vel
