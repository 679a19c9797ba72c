// Two commands that change the same archive take turns. Add, create and
// delete hold an exclusive lock (flock) on the archive file from before they
// read it until the new archive has taken its name, so that the second of
// two runs reads what the first one wrote and neither loses the other's
// change. Readers (extract, list) take no lock: the new archive replaces the
// old in one rename, and a reader keeps reading the file it opened.
//
// The lock is on the file that the archive name leads to. A run that waited
// for it finds the name now leading to the new archive that the other run
// put there, so it locks that one afresh before going on.
#pragma once

#include <chrono>
#include <string>

namespace vel {

// How long a run waits for another run's lock before it gives up.
inline constexpr std::chrono::milliseconds kArchiveLockWait{120000};

class ArchiveLock {
public:
    ArchiveLock() = default;
    ArchiveLock(const ArchiveLock&) = delete;
    ArchiveLock& operator=(const ArchiveLock&) = delete;
    // Releases the lock.
    ~ArchiveLock();

    // Locks the file at the host path, waiting up to the given time while
    // another run holds it. No file there: nothing to lock (create makes it).
    // Waiting, the run says so once on standard error; after the wait the
    // fatal "Can't Open" with the archive's name (as the user gave it) ends
    // the run.
    void take(const std::string& host, const std::string& name,
              std::chrono::milliseconds wait = kArchiveLockWait);

private:
    int fd_ = -1;
};

}  // namespace vel
