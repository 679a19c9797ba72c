// One run of the program: from the argument vector to the exit code.
#pragma once

#include <string>
#include <vector>

namespace vel {

int vel_main(const std::vector<std::string>& args);

}  // namespace vel
