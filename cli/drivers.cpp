#include "cli/drivers.hpp"

#include "cli/messages.hpp"
#include "cli/run_settings.hpp"

namespace vel {

namespace {
// Commands whose per-file work is not built yet show their heading, take no
// files and end with the totals line.
void heading_only() { print_heading(); }
void archive_heading_only() {
    bool show_key = settings.command == CMD_ADD || settings.command == CMD_CREATE;
    print_archive_heading(show_key);
}

const Driver kDrivers[9] = {
    heading_only,          // p: pack
    heading_only,          // u: unpack
    heading_only,          // v: verify
    archive_heading_only,  // a: add
    archive_heading_only,  // c: create
    archive_heading_only,  // d: delete
    archive_heading_only,  // e: extract
    archive_heading_only,  // l: list
    archive_heading_only,  // x: extract with paths
};
}  // namespace

Driver driver_for(int command) { return kDrivers[command]; }

}  // namespace vel
