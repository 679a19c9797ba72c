// How the process meets signals. An interrupt (SIGINT), SIGTERM or SIGHUP
// removes this run's temporaries and ends the process by the same signal,
// so that its caller sees 128 + the signal's number; sources and archives
// are only ever replaced by one rename, so they stay whole. SIGXFSZ is
// ignored: a file-size limit then makes the write fail, which is the
// ordinary "Can't Write" with its clean-up.
#pragma once

namespace vel {

void install_signal_handlers();

}  // namespace vel
