// Per-file overhead of the file commands: packs, verifies and unpacks a tree
// of 10,000 small files, beside gzip -9 and gzip -t over the same tree in the
// same run; then packs and unpacks a copy on one thread.
//
//   files_bench [work-dir]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_support.hpp"
#include "cli/vel_main.hpp"

using namespace vel::bench;
namespace fs = std::filesystem;

namespace {

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 100;

std::uint64_t make_tree(const std::string& root) {
    static const char* words[] = {"copper ", "sprite ", "raster ", "blitter ", "vector ", "module ", "sector\n"};
    std::mt19937 rng(17);
    std::uint64_t total = 0;
    fs::remove_all(root);
    for (int d = 0; d < kDirs; ++d) {
        std::string dir = root + "/D" + std::to_string(d);
        fs::create_directories(dir);
        for (int f = 0; f < kFilesPerDir; ++f) {
            std::string text;
            std::size_t size = 500 + rng() % 3500;
            while (text.size() < size) text += words[rng() % 7];
            std::ofstream(dir + "/F" + std::to_string(f) + ".TXT", std::ios::binary) << text;
            total += text.size();
        }
    }
    return total;
}

// Every step starts with the files it reads on the disk, as they are after
// a run that kept its promise (ours sync what they replace; gzip's outputs
// would otherwise still be in the page cache, unallocated, and cost nothing
// to delete): the sync before it is not timed.
ChildRun vel_in(const std::string& dir, std::vector<std::string> args, const char* threads = nullptr) {
    ::sync();
    return run_in_child([&] {
        if (chdir(dir.c_str()) != 0) return 126;
        if (threads) setenv("VEL_THREADS", threads, 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        args.insert(args.begin(), "vel");
        return vel::vel_main(args);
    });
}

ChildRun shell_in(const std::string& dir, const std::string& command) {
    ::sync();
    return run_in_child([&] {
        if (chdir(dir.c_str()) != 0) return 126;
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
}

void row(const char* what, const ChildRun& r, int files) {
    std::printf("  %-28s %8.2f s  %8.1f us/file  peak %6ld KB  exit %d\n", what, r.seconds, r.seconds * 1e6 / files,
                r.peak_kb, r.exit_code);
}

}  // namespace

int main(int argc, char** argv) {
    std::string top = argc > 1 ? argv[1] : "/tmp/vel-files-bench";
    const int files = kDirs * kFilesPerDir;
    std::uint64_t bytes = make_tree(top + "/vel");
    make_tree(top + "/vel-serial");
    make_tree(top + "/gzip");
    std::printf("%d files in %d directories, %llu bytes\n", files, kDirs, (unsigned long long)bytes);
    std::printf("vel:\n");
    row("p -r *.*", vel_in(top + "/vel", {"p", "-r", "*.*"}), files);
    row("v -r *.*", vel_in(top + "/vel", {"v", "-r", "*.*"}), files);
    row("u -r *.*", vel_in(top + "/vel", {"u", "-r", "*.*"}), files);
    std::printf("vel on one thread (VEL_THREADS=1):\n");
    row("p -r *.*", vel_in(top + "/vel-serial", {"p", "-r", "*.*"}, "1"), files);
    row("u -r *.*", vel_in(top + "/vel-serial", {"u", "-r", "*.*"}, "1"), files);
    if (tool_exists("gzip")) {
        std::printf("gzip (same tree, same run):\n");
        row("gzip -9 -r .", shell_in(top + "/gzip", "gzip -9 -r ."), files);
        row("gzip -t -r .", shell_in(top + "/gzip", "gzip -t -r ."), files);
        row("gzip -d -r .", shell_in(top + "/gzip", "gzip -d -r ."), files);
    }
    fs::remove_all(top);
    return 0;
}
