// Arbitrary bytes as an archive: load its directory, list and check every
// member, extract it with and without paths into a private directory, and
// delete every member. Whatever the bytes, the commands end normally or with
// one of their fatal errors; no crash, no read outside a buffer, no endless
// walk, and nothing written outside the private directory.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/archive_commands.hpp"
#include "cli/command_line.hpp"
#include "cli/messages.hpp"
#include "cli/run_files.hpp"
#include "cli/run_settings.hpp"
#include "codec/crc16.hpp"
#include "io/fatal.hpp"
#include "cli/run_outputs.hpp"
#include "io/output_paths.hpp"
#include "io/stream_slots.hpp"
#include "fuzz_support.hpp"

namespace fs = std::filesystem;

namespace {

std::string work;  // the private directory, ending in '/'

void run(const std::vector<std::string>& args, void (*command)()) {
    vel::reset_run_state();
    vel::reset_slots();
    vel::reset_directory_shown();
    vel::reset_output_paths();
    try {
        std::vector<std::string> argv = {"vel"};
        argv.insert(argv.end(), args.begin(), args.end());
        vel::parse_command_line(argv);
        // The archive and the outputs stay in the private directory, spelled
        // as the host spells it.
        vel::settings.archive_name = work + "A.QZV";
        vel::settings.work_dir = work;
        if (!vel::settings.target_dir.empty()) vel::settings.target_dir = work + "OUT/";
        vel::start_run_files({vel::settings.recurse, vel::settings.archive_name})
            .reset(vel::file_arguments(), true, true);
        command();
    } catch (const vel::FatalError&) {
    } catch (const std::bad_alloc&) {
    }
    vel::cleanup_work_temporaries();
    vel::reset_slots();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string base = fs::temp_directory_path().string() + "/vel-fuzz-archive-XXXXXX";
    if (!mkdtemp(base.data())) std::abort();
    work = base + "/";
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(work, ec);
    });
    vel::fuzz::quiet_stdout();
    // A member may claim gigabytes: a write past 64 MB fails ("Can't Write")
    // instead of filling the disk.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{64u << 20, 64u << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    return 0;
}

namespace {

// The input with the CRC of the directory that its trailer points to put
// right, so that the walks behind the CRC check see crafted directories too;
// empty when there is no such directory.
std::vector<std::uint8_t> with_directory_crc(const std::uint8_t* data, std::size_t size) {
    if (size < 16) return {};
    auto be = [&](std::size_t at, int n) { return vel::fuzz::get_be(data + at, n); };
    std::uint64_t start = be(size - 4, 4);
    if (start + 8 > size) return {};
    std::uint32_t dir_size = be(static_cast<std::size_t>(start) + 4, 2);
    if (dir_size < 8 || start + dir_size > size) return {};
    std::vector<std::uint8_t> out(data, data + size);
    std::uint16_t crc = vel::crc16_update(out.data() + start + 8, dir_size - 8, 0);
    out[static_cast<std::size_t>(start) + 6] = static_cast<std::uint8_t>(crc >> 8);
    out[static_cast<std::size_t>(start) + 7] = static_cast<std::uint8_t>(crc);
    if (std::equal(out.begin(), out.end(), data)) return {};
    return out;
}

void run_all(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream f(work + "A.QZV", std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    run({"l", "A"}, vel::extract_list_command);
    run({"e", "A", "-tOUT"}, vel::extract_list_command);
    run({"x", "A", "-tOUT"}, vel::extract_list_command);
    run({"d", "A", "-r", "*.*"}, vel::delete_command);
    std::error_code ec;
    fs::remove_all(work + "OUT", ec);
    // Everything the commands wrote lies in the private directory.
    for (auto& e : fs::directory_iterator(work, ec)) {
        std::string name = e.path().filename().string();
        if (name != "A.QZV") fs::remove_all(e.path(), ec);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    run_all(data, size);
    std::vector<std::uint8_t> fixed = with_directory_crc(data, size);
    if (!fixed.empty()) run_all(fixed.data(), fixed.size());
    return 0;
}
