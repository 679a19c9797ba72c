#include "cli/drivers.hpp"

#include "cli/archive_commands.hpp"
#include "cli/file_drivers.hpp"
#include "cli/messages.hpp"
#include "cli/run_settings.hpp"

namespace vel {

namespace {
const Driver kDrivers[9] = {
    pack_command,           // p: pack
    unpack_verify_command,  // u: unpack
    unpack_verify_command,  // v: verify
    add_command,            // a: add
    create_command,         // c: create
    delete_command,         // d: delete
    extract_command,        // e: extract
    list_command,           // l: list
    extract_paths_command,  // x: extract with paths
};
}  // namespace

Driver driver_for(int command) { return kDrivers[command]; }

}  // namespace vel
