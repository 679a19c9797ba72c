// Writing a changed archive all at once. The new archive is built in a
// private temporary beside the old one (".QZVTEMPA.$$$" and a suffix unique
// to the run, in the directory of the file that the archive name leads to:
// io/private_temp.hpp) and renamed over it in one step at the
// end, so that whatever stops the run on the way (a fatal error, a kill, a
// full disk) leaves the old archive as it was, and a finished run leaves the
// new one. The old archive is read once: its prefix, then the pieces of its
// data area that the plan (archive_format.hpp) keeps.
#pragma once

#include <string>

#include "io/private_temp.hpp"
#include "io/stream.hpp"

namespace vel {

struct ArchiveState;

inline constexpr const char* kRewriteName = ".QZVTEMPA.$$$";

class ArchiveRewrite {
public:
    // The new file is entered in temps; names, the run's, find the archive
    // and are told of the new file and its rename.
    ArchiveRewrite(TempRegistry& temps, HostNames& names) : temps_(temps), names_(names) {}
    ArchiveRewrite(const ArchiveRewrite&) = delete;
    ArchiveRewrite& operator=(const ArchiveRewrite&) = delete;
    // A rewrite that was started and not finished is abandoned.
    ~ArchiveRewrite();

    // Creates the new file and writes the prefix, the directory as it now
    // stands in memory and the data area of the plan. The archive's stream
    // then is the new file, positioned at its end (a failed write names the
    // archive); the old archive is held here until the end. The archive must
    // outlive the rewrite.
    void start(ArchiveState& archive);
    // Writes the directory again at the archive start (its length has not
    // changed since start), then the trailer at the end; closes both files
    // and puts the new one in the old one's place. A failed rename is the
    // fatal "Can't Rename" with the new file's path; the old archive stays.
    // The archive is left without a stream. Starts the rewrite first when
    // start was not called.
    void finish(ArchiveState& archive);
    // Closes and deletes the new file; the old archive is left alone and is
    // the archive's stream again.
    void abandon() noexcept;

    // The host path of the new file (for messages and tests).
    const std::string& temp_host() const { return temp_host_; }

private:
    TempRegistry& temps_;
    HostNames& names_;
    ArchiveState* archive_ = nullptr;
    StreamPtr old_;
    StreamPtr new_;
    std::string archive_host_;
    std::string temp_host_;
    TempFile temp_;
    bool active_ = false;
};

// Gives a temporary (made private, mode 0600) what it keeps under its final
// name: the permission bits and owner of the file it replaces (setuid and
// setgid dropped where the owner cannot be kept), or the bits of a new file
// when it replaces none. Called while the temporary still holds its
// descriptor.
void give_final_attributes(const TempFile& temp, const std::string& host_replaced);
// The same with the bits of a new file given: new_file_mode(), read once by
// a run that makes many files (reading the umask takes two calls).
void give_final_attributes(const TempFile& temp, const std::string& host_replaced, unsigned new_mode);
// The permission bits a new file gets under the process's umask.
unsigned new_file_mode();

// The host path that the archive name leads to: a symbolic link is followed,
// so that the new archive takes the place of the file it names.
std::string archive_host_path(HostNames& names, const std::string& archive_name);

}  // namespace vel
