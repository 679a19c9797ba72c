// Reading a whole file into memory, for the workers that pack or unpack a
// file ahead of the run's thread. The read is a snapshot taken by name
// while the run may meet the file changed; the run's thread compares what
// it finds with the snapshot, so anything this reader cannot vouch for is
// refused rather than returned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vel {

struct WholeFile {
    enum class Outcome {
        read,         // bytes holds the whole file
        cannot_open,  // missing, not readable, or a link while links are not followed
        not_a_file,   // a directory, a FIFO, a device
        too_large,    // more than the limit, when opened or while read
        changed,      // shorter than it said when opened, or a read failed
    };
    Outcome outcome = Outcome::cannot_open;
    std::vector<std::uint8_t> bytes;  // empty unless outcome is read
    bool ok() const { return outcome == Outcome::read; }
};

// Reads the regular file at host when it holds at most limit bytes.
// follow_links false: a symbolic link at the name is not opened. The open
// never waits (a FIFO put in the file's place does not hold the reader),
// and the file must end where it said it did when it was opened: a file
// that grows or shrinks while read is not the one measured.
WholeFile read_whole_file(const std::string& host, std::uint64_t limit, bool follow_links);

}  // namespace vel
