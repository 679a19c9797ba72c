// The drivers of the non-archive commands: pack (p), unpack (u) and verify (v).
#pragma once

namespace vel {

void pack_command();
void unpack_verify_command();

// True when the finished output in dest_stream is proven to unpack to the
// bytes of source_stream (every block unpacked and checked by CRC and length).
bool output_unpacks_to_source();

}  // namespace vel
