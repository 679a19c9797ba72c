#include "cli/vel_main.hpp"

#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdio>

#include "cli/command_line.hpp"
#include "cli/drivers.hpp"
#include "cli/messages.hpp"
#include "cli/run_files.hpp"
#include "cli/run_outcome.hpp"
#include "cli/run_outputs.hpp"
#include "cli/run_settings.hpp"
#include "cli/run_temps.hpp"
#include "cli/progress_figure.hpp"
#include "cli/usage.hpp"
#include "io/fatal.hpp"
#include "io/printable_name.hpp"
#include "io/stream_slots.hpp"
#include "targets/stub_name.hpp"
#include "targets/stub_library.hpp"
#include "targets/type_handlers.hpp"

namespace vel {

namespace {
// The finder's and coders' tables are made afresh for every file; the C
// library would hand the larger ones back to the system when each file is
// done and fault them in, zeroed, again for the next. Kept in the heap (up
// to 64 MB beyond what is in use), a run over many small files reuses them.
void keep_heap_between_files() {
#if defined(__GLIBC__)
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

bool type_has_stub(std::uint16_t file_type) { return *stub_prefix(file_type) != '\0'; }

// The message goes to standard error; the line break that ends the line a
// file's path stands on stays on standard output, so that a terminal shows
// what it always showed.
// The outputs finished before the error (their lines are shown) take their
// names first, as each did at once before outputs waited in batches; when
// the disk fails them too, they go with the other temporaries.
int report_fatal(const FatalError& e) {
    try {
        commit_outputs();
    } catch (const FatalError&) {
    }
    cleanup_work_temporaries();
    std::printf("\n");
    std::string message = error_message(e.code);
    if (!e.name.empty()) message += ": " + printable_name(e.name);
    print_notice(message + "\n");
    return kExitFatal;
}
}  // namespace

int vel_main(const std::vector<std::string>& args) {
    keep_heap_between_files();
    reset_run_state();
    reset_slots();
    reset_directory_shown();
    reset_output_paths();
    start_run_temps();
    reset_run_outcome();
    settings.show_progress = isatty(STDOUT_FILENO) == 1;
    settings.progress = settings.show_progress ? &progress_figure() : nullptr;
    if (args.size() >= 2 && args[1] == "--version") {
        print_version();
        std::fflush(stdout);
        return kExitDone;
    }
    try {
        print_banner();
        parse_command_line(args);
        // The pack command of a type with a stub takes its stub now; a type
        // this build cannot pack is refused by the driver after its heading.
        if (settings.command == CMD_PACK && type_has_stub(settings.file_type) && type_supported(settings.file_type))
            extract_stub(settings.stub_name);
        FileSet& files = start_run_files({settings.recurse, settings.archive_name});
        files.reset(file_arguments(), true, true);
        start_run_clock();
        driver_for(settings.command)();
        print_totals_line();
        note_names_not_done(files.missing_count(), files.skipped());
        std::fflush(stdout);
        return finished_run_exit_code();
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
