// Names as they are printed: a name comes from a file system or an archive,
// that is from anyone, and printed raw its control characters would reach
// the terminal (an escape sequence can clear it, move the cursor or retitle
// the window). Every name the program prints goes through printable_name.
#pragma once

#include <string>
#include <string_view>

namespace vel {

// The name with each control character (0x00-0x1F, 0x7F, and the C1 range
// 0x80-0x9F when it stands as a UTF-8 character) and each byte that is not
// part of a valid UTF-8 character written as "\xHH" (two upper-case hex
// digits). Everything else, valid UTF-8 letters included, is kept as it is.
std::string printable_name(std::string_view name);

}  // namespace vel
