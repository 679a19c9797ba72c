#include "cli/vel_main.hpp"

#include <cstdio>

#include "cli/command_line.hpp"
#include "cli/drivers.hpp"
#include "cli/messages.hpp"
#include "cli/run_settings.hpp"
#include "codec/crc16.hpp"
#include "fileset/file_set.hpp"
#include "io/output_paths.hpp"
#include "io/fatal.hpp"
#include "io/stream_slots.hpp"
#include "targets/stub_library.hpp"
#include "targets/type_handlers.hpp"

namespace vel {

namespace {
bool type_has_stub(std::uint16_t file_type) {
    return file_type == TYPE_AMIGA || file_type == TYPE_68000 || file_type == TYPE_PC || file_type == TYPE_ST;
}

void print_banner() { std::printf("VELMORA 2.14  packer and archiver for retro machines\n\n"); }

int report_fatal(const FatalError& e) {
    cleanup_work_temporaries();
    std::printf("\n%s", error_message(e.code));
    if (!e.name.empty()) std::printf(": %s", e.name.c_str());
    std::printf("\n");
    std::fflush(stdout);
    return 1;
}
}  // namespace

int vel_main(const std::vector<std::string>& args) {
    reset_run_state();
    reset_slots();
    reset_directory_shown();
    reset_output_paths();
    try {
        crc16_build_table();
        print_banner();
        parse_command_line(args);
        // The pack command of a type with a stub takes its stub now; a type
        // this build cannot pack is refused by the driver after its heading.
        if (settings.command == CMD_PACK && type_has_stub(settings.file_type) && type_supported(settings.file_type))
            extract_stub(settings.stub_name);
        file_set_reset(file_arguments(), true, true);
        start_run_clock();
        driver_for(settings.command)();
        print_totals_line();
        std::fflush(stdout);
        return 0;
    } catch (const RunEnd& end) {
        std::fflush(stdout);
        return end.exit_code;
    } catch (const FatalError& e) {
        return report_fatal(e);
    } catch (const std::bad_alloc&) {
        return report_fatal(FatalError(ERR_NO_MEMORY, ""));
    }
}

}  // namespace vel
