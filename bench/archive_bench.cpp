// The archive commands on 10,000 files: create the archive, replace 1,000
// members, delete 1,000 others, list (and check) it, extract it with paths;
// the same steps with zip and unzip on the same files in the same run (zip
// at its best packing, -9, as ours packs at its only one).
// Prints the time of each step and the archive sizes. Then extraction of one
// member whose stored path is 500 to 2,000 levels deep, beside tar
// extracting the same tree, and of the 2,100-level member that no host path
// can hold (refused before anything is made).
//
//   archive_bench [work-dir]
//
// The directory of an archive is at most 65,535 bytes, and every member
// takes its name + 5 bytes in it, every directory its path + 4: 10,000
// members fit when their names are short. The corpus is 250 directories of
// 40 files with one-character names (61,762 bytes of directory).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "cli/vel_main.hpp"
#include "codec/crc16.hpp"

namespace fs = std::filesystem;
using namespace vel::bench;

namespace {

const char kNames[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_-$!";

struct Corpus {
    std::vector<std::string> files;  // relative paths with '/'
    std::uint64_t bytes = 0;
};

Bytes file_content(std::mt19937& rng, std::size_t size) {
    static const char* words[] = {"sprite ", "copper ", "blitter ", "raster ", "vector ", "sample ", "module ",
                                  "scroll ", "plane ", "vblank ", "dma ", "palette ", "sector\n", "track "};
    Bytes b;
    b.reserve(size);
    if (rng() % 8 == 0) {
        while (b.size() < size) b.push_back(static_cast<std::uint8_t>(rng()));  // some do not shrink
    } else {
        while (b.size() < size) {
            const char* w = words[rng() % 14];
            b.insert(b.end(), w, w + std::char_traits<char>::length(w));
        }
        b.resize(size);
    }
    return b;
}

void save(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Corpus build_tree(const std::string& root, unsigned seed) {
    Corpus c;
    std::mt19937 rng(seed);
    for (int d = 0; d < 250; ++d) {
        std::string dir = std::string(1, static_cast<char>('A' + d / 26)) + static_cast<char>('A' + d % 26);
        fs::create_directories(root + "/" + dir);
        for (int f = 0; f < 40; ++f) {
            std::string rel = dir + "/" + kNames[f];
            Bytes b = file_content(rng, 300 + rng() % 7000);
            save(root + "/" + rel, b);
            c.files.push_back(rel);
            c.bytes += b.size();
        }
    }
    return c;
}

std::string dos(std::string rel) {
    for (char& ch : rel)
        if (ch == '/') ch = '\\';
    return rel;
}

void write_list(const std::string& path, const std::vector<std::string>& names, bool dos_names) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    for (const auto& n : names) f << (dos_names ? dos(n) + "\r\n" : n + "\n");
}

// Runs a command in the directory, its output thrown away, its input from
// the file (empty: none).
ChildRun run_in(const std::string& dir, const std::vector<std::string>& argv, const std::string& in = {}) {
    std::fflush(stdout);
    return run_in_child([&] {
        if (chdir(dir.c_str()) != 0) return 126;
        int null = open("/dev/null", O_RDWR);
        int fi = in.empty() ? null : open(in.c_str(), O_RDONLY);
        dup2(fi, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> args;
        std::vector<std::string> copy = argv;
        for (auto& a : copy) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        return 127;
    });
}

ChildRun run_vel_in(const std::string& dir, const std::vector<std::string>& args) {
    std::fflush(stdout);
    return run_in_child([&] {
        if (chdir(dir.c_str()) != 0) return 126;
        if (!std::freopen("/dev/null", "w", stdout)) return 126;
        std::vector<std::string> argv = {"vel"};
        argv.insert(argv.end(), args.begin(), args.end());
        return vel::vel_main(argv);
    });
}

void row(const char* step, const ChildRun& v, std::uint64_t vel_size, const ChildRun& z, std::uint64_t zip_size) {
    std::printf("%-28s | %8.2f s %7ld KB %11llu | %8.2f s %7ld KB %11llu\n", step, v.seconds, v.peak_kb,
                static_cast<unsigned long long>(vel_size), z.seconds, z.peak_kb,
                static_cast<unsigned long long>(zip_size));
    if (v.exit_code != 0) std::printf("  (vel exit code %d)\n", v.exit_code);
    if (z.exit_code != 0 && z.exit_code != -2) std::printf("  (zip exit code %d)\n", z.exit_code);
}

std::uint64_t tree_bytes(const std::string& dir) {
    std::uint64_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) n += e.file_size();
    return n;
}

void put_be(Bytes& b, std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// An archive of one stored member "F" under the node path "D\" repeated
// depth times.
Bytes deep_archive(int depth) {
    std::string path;
    for (int i = 0; i < depth; ++i) path += "D\\";
    Bytes node;
    // The root node (4 bytes) and the member's node: next, path, NUL, "F",
    // NUL, offset, end of entries.
    std::uint32_t size = 8 + 4 + 2 + static_cast<std::uint32_t>(path.size()) + 1 + 2 + 4 + 1;
    put_be(node, 12, 2);  // the root node: next, empty path, no entries
    node.push_back(0);
    node.push_back(0);
    put_be(node, size, 2);
    node.insert(node.end(), path.begin(), path.end());
    node.push_back(0);
    node.push_back('F');
    node.push_back(0);
    put_be(node, size, 4);  // the block right behind the directory
    node.push_back(0);
    Bytes arc = {'Q', 'Z', 'V', 'A'};
    put_be(arc, size, 2);
    put_be(arc, vel::crc16_update(node.data(), static_cast<std::uint32_t>(node.size()), 0), 2);
    arc.insert(arc.end(), node.begin(), node.end());
    const char content[] = "deep";
    arc.insert(arc.end(), {'Q', 'Z', 'V', 0});
    put_be(arc, 4, 4);
    arc.insert(arc.end(), content, content + 4);
    put_be(arc, 0, 4);
    return arc;
}

void deep_paths(const std::string& top) {
    bool have_tar = tool_exists("tar");
    std::printf("\n%-28s | %-20s | %-20s | %s\n", "deep member path", "vel x: cpu time", "tar x: cpu time", "vel / tar");
    for (int depth : {500, 1000, 2000, 2100}) {
        std::string dir = top + "/deep" + std::to_string(depth);
        fs::create_directories(dir + "/vel");
        fs::create_directories(dir + "/tar");
        save(dir + "/DEEP.QZV", deep_archive(depth));
        ChildRun v = run_vel_in(dir + "/vel", {"x", "../DEEP.QZV"});
        bool made = fs::exists(dir + "/vel/D");
        ChildRun t;
        t.exit_code = -2;
        if (made && have_tar) {
            run_in(dir + "/vel", {"tar", "cf", dir + "/deep.tar", "D"});
            t = run_in(dir + "/tar", {"tar", "xf", dir + "/deep.tar"});
        }
        char label[64];
        std::snprintf(label, sizeof label, "%d levels%s", depth, made ? "" : " (refused)");
        std::printf("%-28s | %10.4f s         | ", label, v.cpu_seconds);
        if (t.exit_code == 0)
            std::printf("%10.4f s         | %6.2f\n", t.cpu_seconds, t.cpu_seconds > 0 ? v.cpu_seconds / t.cpu_seconds : 0.0);
        else
            std::printf("%-20s |\n", "-");
        if (v.exit_code != 0) std::printf("  (vel exit code %d)\n", v.exit_code);
        if (!made && fs::exists(dir + "/vel/D")) std::printf("  (directories were left behind)\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string top = argc > 1 ? argv[1] : "/tmp/vel-archive-bench";
    fs::remove_all(top);
    std::string vdir = top + "/vel", zdir = top + "/zip";
    fs::create_directories(vdir);
    fs::create_directories(zdir);
    Corpus corpus = build_tree(vdir, 1);
    build_tree(zdir, 1);
    bool have_zip = tool_exists("zip") && tool_exists("unzip");
    std::printf("corpus: %zu files in 250 directories, %llu bytes%s\n\n", corpus.files.size(),
                static_cast<unsigned long long>(corpus.bytes), have_zip ? "" : " (zip/unzip missing)");
    std::printf("%-28s | %-33s | %-33s\n", "step", "vel: time, peak memory, archive", "zip/unzip: time, peak, archive");

    std::string varc = vdir + "/ARC.QZV", zarc = top + "/ARC.ZIP";
    ChildRun none;
    none.exit_code = -2;
    auto zip_or_none = [&](const std::vector<std::string>& a, const std::string& in = {}) {
        return have_zip ? run_in(zdir, a, in) : none;
    };
    auto zsize = [&] { return fs::exists(zarc) ? file_size(zarc) : 0; };

    // Create.
    std::vector<std::string> dirs;
    for (int d = 0; d < 250; ++d) dirs.push_back(std::string(1, static_cast<char>('A' + d / 26)) + static_cast<char>('A' + d % 26));
    ChildRun v = run_vel_in(vdir, {"c", "ARC", "-r", "*.*"});
    std::vector<std::string> zip_create = {"zip", "-q", "-9", "-r", zarc};
    zip_create.insert(zip_create.end(), dirs.begin(), dirs.end());
    ChildRun z = zip_or_none(zip_create);
    row("create 10,000", v, file_size(varc), z, zsize());

    // Replace every tenth file with new contents.
    std::mt19937 rng(9);
    std::vector<std::string> changed, deleted;
    for (std::size_t i = 0; i < corpus.files.size(); ++i) {
        if (i % 10 == 3) changed.push_back(corpus.files[i]);
        if (i % 10 == 7) deleted.push_back(corpus.files[i]);
    }
    for (const auto& f : changed) {
        Bytes b = file_content(rng, 300 + rng() % 7000);
        save(vdir + "/" + f, b);
        save(zdir + "/" + f, b);
    }
    write_list(top + "/ALIST", changed, true);
    write_list(top + "/ZALIST", changed, false);
    v = run_vel_in(vdir, {"a", "ARC", "@" + top + "/ALIST"});
    z = zip_or_none({"zip", "-q", "-9", zarc, "-@"}, top + "/ZALIST");
    row("replace 1,000", v, file_size(varc), z, zsize());

    write_list(top + "/DLIST", deleted, true);
    write_list(top + "/ZDLIST", deleted, false);
    v = run_vel_in(vdir, {"d", "ARC", "@" + top + "/DLIST"});
    z = zip_or_none({"zip", "-q", "-d", zarc, "-@"}, top + "/ZDLIST");
    row("delete 1,000", v, file_size(varc), z, zsize());

    v = run_vel_in(vdir, {"l", "ARC"});
    z = zip_or_none({"unzip", "-tqq", zarc});
    row("list and check 9,000", v, file_size(varc), z, zsize());

    v = run_vel_in(vdir, {"x", "ARC", "-t" + top + "/VOUT"});
    z = zip_or_none({"unzip", "-qq", "-o", zarc, "-d", top + "/ZOUT"});
    row("extract 9,000 with paths", v, file_size(varc), z, zsize());

    std::uint64_t vout = fs::exists(top + "/VOUT") ? tree_bytes(top + "/VOUT") : 0;
    std::uint64_t zout = fs::exists(top + "/ZOUT") ? tree_bytes(top + "/ZOUT") : 0;
    std::printf("\nextracted bytes: vel %llu, unzip %llu\n", static_cast<unsigned long long>(vout),
                static_cast<unsigned long long>(zout));
    std::printf("create, replace and delete each read the old archive once and write the new one once;\n"
                "cutting blocks out in place would have copied the archive about 1,000 times for the\n"
                "replace and 1,001 times for the delete (some %.1f GB each)\n",
                1000.0 * static_cast<double>(file_size(varc)) / 1e9);
    deep_paths(top);
    fs::remove_all(top);
    return 0;
}
