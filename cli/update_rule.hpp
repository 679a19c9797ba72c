// Option u of the pack command: a source whose packed copy in the target
// directory is up to date is not packed again.
#pragma once

namespace vel {

// Target directory set, DATA files: 1 when the target directory holds a
// packed copy of the source that records the source's length and is not
// older than it; packed_len is then set to the copy's recorded packed length
// + 18. 0 otherwise.
int update_test();

}  // namespace vel
