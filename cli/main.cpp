#include <string>
#include <vector>

#include "cli/vel_main.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return vel::vel_main(args);
}
