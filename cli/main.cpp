/*
 * Installs the signal handlers before anything else runs, then returns vel_main's result as exit
 * code.
 */
#include <string>
#include <vector>

#include "cli/signals.hpp"
#include "cli/vel_main.hpp"

int main(int argc, char** argv) {
    vel::install_signal_handlers();
    std::vector<std::string> args(argv, argv + argc);
    return vel::vel_main(args);
}
