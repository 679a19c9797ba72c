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

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vel {

class HostNames;

// The registry of a run's temporaries. A signal handler reads it
// (remove_private_temps_now), so the calls below change it only with every
// signal blocked, and its owner keeps it to the end of the process: a signal
// that comes while the process ends still finds it whole.
struct TempRegistry {
    TempRegistry();  // with a seed that differs from run to run
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;

    std::vector<std::string> paths;
    std::uint64_t calls = 0;  // makes each suffix of the run unique
    std::uint64_t seed = 0;
};

struct TempFile {
    std::string path;  // host path of the temporary
    int fd = -1;       // open read-write descriptor, owned by the TempFile until closed or handed to a Stream
    TempRegistry* registry = nullptr;  // the registry it is entered in, while it is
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
// signal handler. The registry is only ever changed with every signal
// blocked, so the handler never sees it half-changed.
void remove_private_temps_now(const TempRegistry& registry) noexcept;

}  // namespace vel
