// The drivers of the non-archive commands: pack (p), unpack (u) and verify (v).
#pragma once

namespace vel {

void pack_command();
void unpack_verify_command();

// Passes over the file set's current source (slots.source_path, with
// dest_path built) when it must not be worked on: a symbolic link (p and u;
// v reads through it), a file with other hard links that p or u would
// replace in place, a FIFO or device, an unreadable file, or a source whose
// output this run has written already (p and u). Prints the file's line
// with its status (each counts as failed) and returns true; false when the
// file is to be worked on. The run's own outputs, met again by the file
// set, are passed over without a line.
bool refuse_source();

// True when the finished output in dest_stream is proven to unpack to the
// bytes of source_stream (every block unpacked and checked by CRC and length).
bool output_unpacks_to_source();

}  // namespace vel
