// Packs and unpacks a reproducible corpus with both methods, file to file as
// the commands do, and sets the figures beside gzip measured in the same run
// (and the sizes of xz, zstd and lz4 for context); then packs it again in
// best packing, both methods, beside gzip -9, zstd -19, xz -9 and lz4 -12.
// Speeds are bytes per second of processor time. Beside the generated files
// it takes every file of a corpus directory (scripts/bench.sh fetches
// standard compression corpora from Debian packages into one), and an
// adversarial set made to be hard for a match finder, which stays out of the
// totals: its worst time per byte is set against the corpus's mean.
//
//   codec_bench [work-dir [corpus-dir]]
//   VEL_BENCH_ONLY=small codec_bench   (only many small blocks, fresh against
//                                        one kept workspace)
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "codec/block_packer.hpp"
#include "codec/block_unpacker.hpp"
#include "codec/codec_params.hpp"
#include "codec/memory_codec.hpp"
#include "codec/pack_workspace.hpp"
#include "io/stream.hpp"

using namespace vel;
using namespace vel::bench;

namespace {

struct Figures {
    std::uint64_t size = 0;
    double pack_s = 0, unpack_s = 0;
    long pack_kb = 0, unpack_kb = 0;
    bool ok = false;
};

// Every figure is the processor time (user and system) of the child that did
// the work, ours and the peers' alike: on a busy or shared machine the wall
// clock of a run of tens of milliseconds swings by half, its processor time
// by a few percent. The three unpackings of a file (method 1, method 2,
// gzip -d) also take turns, a few rounds of them, each timed by its fastest
// round; so do the three packings.
constexpr int kUnpackRounds = 7;
constexpr int kPackRounds = 3;

void keep_fastest(ChildRun& best, const ChildRun& r, bool first) {
    if (first) {
        best = r;
        return;
    }
    best.cpu_seconds = std::min(best.cpu_seconds, r.cpu_seconds);
    best.peak_kb = std::max(best.peak_kb, r.peak_kb);
    if (r.exit_code != 0) best.exit_code = r.exit_code;
}

std::string packed_path(const CorpusFile& f, int method, bool best = false) {
    return f.path + ".m" + std::to_string(method) + (best ? "b" : "");
}

// Packs the file with one method; the packed file stays for the unpackings.
Figures pack_method(const CorpusFile& f, int method, bool best = false) {
    Figures fig;
    const std::string packed = packed_path(f, method, best);
    PackParams params = PackParams::for_method(method);
    params.best = best;
    ChildRun p = run_in_child([&] {
        auto src = FileStream::open(f.path, "rb");
        auto dst = FileStream::open(packed, "w+b");
        auto items = FileStream::open(packed + ".items", "w+b");
        if (!src || !dst || !items) return 2;
        // No limit: the block is always complete, so that it can be unpacked.
        pack_block(*src, *dst, *items, static_cast<std::uint32_t>(f.size), 0xFFFFFFFFu, params);
        dst->close();
        return 0;
    });
    ::unlink((packed + ".items").c_str());
    fig.size = file_size(packed);
    fig.pack_s = p.cpu_seconds;
    fig.pack_kb = p.peak_kb;
    fig.ok = p.exit_code == 0;
    return fig;
}

ChildRun unpack_method(const CorpusFile& f, int method, bool best = false) {
    const UnpackParams up = UnpackParams::matching(PackParams::for_method(method));
    const std::string packed = packed_path(f, method, best);
    return run_in_child([&] {
        auto src = FileStream::open(packed, "rb");
        auto dst = FileStream::open("/dev/null", "w+b");
        if (!src || !dst) return 2;
        UnpackResult r = unpack_block(*src, *dst, up);
        return r.status == 0 ? 0 : 3;
    });
}

double mbps(std::uint64_t bytes, double s) { return s > 0 ? bytes / s / 1e6 : 0; }

double ratio(std::uint64_t a, std::uint64_t b) { return b != 0 ? static_cast<double>(a) / b : 0; }

// Best packing, both methods, one round each (a round takes seconds), every
// block unpacked again; beside the peers' sizes of the same files.
bool best_packing(const std::vector<CorpusFile>& corpus, const std::vector<std::array<std::uint64_t, 4>>& peers) {
    std::printf("\nbest packing (-b):\n");
    std::printf("%-16s %9s | %9s %7s | %9s %7s | %9s %9s %9s %9s\n", "file", "size", "m1 best", "pack",
                "m2 best", "pack", "gzip -9", "xz -9", "zstd -19", "lz4 -12");
    std::uint64_t total = 0, t1 = 0, t2 = 0;
    std::array<std::uint64_t, 4> tp = {0, 0, 0, 0};
    double p1 = 0, p2 = 0, adversarial[3] = {0, 0, 0};
    long peak = 0;
    bool ok = true;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        const CorpusFile& f = corpus[i];
        const Figures m1 = pack_method(f, 1, true);
        const Figures m2 = pack_method(f, 2, true);
        const bool back = m1.ok && m2.ok && unpack_method(f, 1, true).exit_code == 0 &&
                          unpack_method(f, 2, true).exit_code == 0;
        ok = ok && back;
        ::unlink(packed_path(f, 1, true).c_str());
        ::unlink(packed_path(f, 2, true).c_str());
        std::printf("%-16s %9llu | %9llu %7.2f | %9llu %7.2f | %9llu %9llu %9llu %9llu%s\n", f.name.c_str(),
                    (unsigned long long)f.size, (unsigned long long)m1.size, mbps(f.size, m1.pack_s),
                    (unsigned long long)m2.size, mbps(f.size, m2.pack_s), (unsigned long long)peers[i][0],
                    (unsigned long long)peers[i][1], (unsigned long long)peers[i][2],
                    (unsigned long long)peers[i][3], back ? "" : " FAILED");
        total += f.size;
        t1 += m1.size;
        t2 += m2.size;
        for (std::size_t k = 0; k < 4; ++k) tp[k] += peers[i][k];
        p1 += m1.pack_s;
        p2 += m2.pack_s;
        peak = std::max({peak, m1.pack_kb, m2.pack_kb});
        if (f.name == "adversarial.bin") {
            adversarial[1] = m1.pack_s / f.size;
            adversarial[2] = m2.pack_s / f.size;
        }
    }
    std::printf("%-16s %9llu | %9llu %7.2f | %9llu %7.2f | %9llu %9llu %9llu %9llu\n", "TOTAL",
                (unsigned long long)total, (unsigned long long)t1, mbps(total, p1), (unsigned long long)t2,
                mbps(total, p2), (unsigned long long)tp[0], (unsigned long long)tp[1], (unsigned long long)tp[2],
                (unsigned long long)tp[3]);
    std::printf("\nbest packing, ratios in this run (lower is better for us):\n");
    std::printf("  method 1 best size / gzip -9 size            %6.3f  (goal <= 0.95)\n", ratio(t1, tp[0]));
    std::printf("  method 1 best size / zstd -19 size           %6.3f\n", ratio(t1, tp[2]));
    std::printf("  method 1 best size / xz -9 size              %6.3f\n", ratio(t1, tp[1]));
    std::printf("  method 2 best size / lz4 -12 size            %6.3f  (goal <= 1.00)\n", ratio(t2, tp[3]));
    std::printf("  best pack speed, method 1 / method 2         %6.2f / %.2f MB/s  (goal >= 0.5)\n", mbps(total, p1),
                mbps(total, p2));
    std::printf("  adversarial pack time per byte / corpus mean %6.2f / %.2f  (goal <= 10)\n",
                adversarial[1] / (p1 / total), adversarial[2] / (p2 / total));
    std::printf("  peak resident memory of any best pack        %6ld KB (includes the process itself)\n", peak);
    return ok;
}

// Many small blocks in one process, as a tree of small files packs: each
// packed afresh, then all through one workspace, in turns; the fastest of
// three rounds of each. Text of seven words, 500 to 4000 bytes a block.
bool small_blocks() {
#if defined(__GLIBC__)
    // The heap keeps freed tables, as the command line has it: fresh runs
    // pay for clearing them, not for mapping them.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
    std::mt19937 rng(7);
    std::vector<std::string> words;
    for (int i = 0; i < 7; ++i) {
        std::string w;
        for (int k = 3 + static_cast<int>(rng() % 7); k > 0; --k) w += static_cast<char>('a' + rng() % 26);
        words.push_back(w);
    }
    std::vector<Bytes> blocks(4000);
    std::uint64_t total = 0;
    for (Bytes& b : blocks) {
        const std::size_t n = 500 + rng() % 3501;
        while (b.size() < n) {
            const std::string& w = words[rng() % words.size()];
            b.insert(b.end(), w.begin(), w.end());
            b.push_back(' ');
        }
        b.resize(n);
        total += n;
    }
    std::printf("small blocks: %zu blocks, %llu bytes, processor seconds (fastest of 3)\n", blocks.size(),
                (unsigned long long)total);
    std::printf("%-8s %10s %10s %8s\n", "method", "fresh", "workspace", "ratio");
    bool same = true;
    std::uint64_t sizes[3] = {0, 0, 0};  // by method: the packed sizes of the fresh runs
    for (int method = 1; method <= 2; ++method) {
        double best[2] = {1e9, 1e9};
        for (int round = 0; round < 3; ++round) {
            for (int kept = 0; kept < 2; ++kept) {
                PackWorkspace workspace;
                PackParams params = PackParams::for_method(method);
                if (kept) params.workspace = &workspace;
                std::uint64_t check = 0;
                const std::clock_t t0 = std::clock();
                for (const Bytes& b : blocks) check += pack_memory(b, params).packed_size;
                best[kept] = std::min(best[kept], static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC);
                if (kept == 0) sizes[method] = check;
                same = same && check == sizes[method];
            }
        }
        std::printf("m%-7d %10.3f %10.3f %8.3f\n", method, best[0], best[1], best[1] / best[0]);
    }
    if (!same) std::printf("small blocks: the workspace gave other sizes\n");
    return same;
}

}  // namespace

int main(int argc, char** argv) {
    // VEL_BENCH_ONLY=small runs only the small-block comparison.
    if (const char* only = std::getenv("VEL_BENCH_ONLY"); only && std::strcmp(only, "small") == 0)
        return small_blocks() ? 0 : 1;
    std::string dir = argc > 1 ? argv[1] : "/tmp/vel-codec-bench";
    ::mkdir(dir.c_str(), 0755);
    auto corpus = build_corpus(dir);
    add_files_of(argc > 2 ? argv[2] : "", corpus);
    bool have_gzip = tool_exists("gzip");
    const char* extra[][3] = {{"xz", "-9", "xz"}, {"zstd", "-19", "zstd"}, {"lz4", "-12", "lz4"}};
    std::vector<std::array<std::uint64_t, 4>> peer_sizes;  // gzip, xz, zstd, lz4 by file; 0: no such tool

    std::printf("%-16s %9s | %9s %7s %7s | %9s %7s %7s | %9s %7s %7s | %5s %5s | %s\n", "file", "size", "m1 size", "pack",
                "unpack", "m2 size", "pack", "unpack", "gzip -9", "pack", "unpack", "m1/gz", "m2/gz", "xz/zstd/lz4 sizes");
    std::printf("%-16s %9s | %9s %7s %7s | %9s %7s %7s | %9s %7s %7s | %11s |\n", "", "bytes", "bytes", "MB/s", "MB/s",
                "bytes", "MB/s", "MB/s", "bytes", "MB/s", "MB/s", "pack time");
    std::uint64_t total = 0, t1 = 0, t2 = 0, tg = 0;
    double p1 = 0, u1 = 0, p2 = 0, u2 = 0, pg = 0, ug = 0;
    long peak = 0;
    // The adversarial set: the worst pack time per byte of each method.
    double worst_rate[3] = {0, 0, 0};
    std::string worst_name[3];
    // Files of more than 1 MB: the worst method-1 pack time against gzip -9.
    double worst_big_ratio = 0;
    std::string worst_big;
    bool all_ok = true;
    // gzip runs as a program of its own, ours in a forked child of this one.
    // What each spends on a run that has next to nothing to do (gzip on an
    // empty file, ours on a block of 66 bytes) is measured too, for a second
    // set of ratios that leaves both start-ups out.
    double gzip_start = 0;
    double our_start[3] = {0, 0, 0};
    if (have_gzip) {
        const std::string empty = dir + "/empty.gz";
        run_tool({"gzip", "-9", "-c"}, "", empty);
        ChildRun start;
        for (int round = 0; round < kUnpackRounds; ++round)
            keep_fastest(start, run_tool({"gzip", "-d", "-c"}, empty, ""), round == 0);
        gzip_start = start.cpu_seconds;
        ::unlink(empty.c_str());
    }
    {
        const std::string text = "A block with next to nothing in it, to time the start-up of a run.";
        CorpusFile tiny{"tiny", dir + "/tiny.txt", text.size()};
        if (FILE* t = std::fopen(tiny.path.c_str(), "wb")) {
            std::fputs(text.c_str(), t);
            std::fclose(t);
        }
        for (int method : {1, 2}) {
            pack_method(tiny, method);
            ChildRun start;
            for (int round = 0; round < kUnpackRounds; ++round)
                keep_fastest(start, unpack_method(tiny, method), round == 0);
            our_start[method] = start.cpu_seconds;
            ::unlink(packed_path(tiny, method).c_str());
        }
        ::unlink(tiny.path.c_str());
    }
    for (const auto& f : corpus) {
        // Packing takes turns too (fewer rounds: a round takes seconds).
        Figures m1, m2;
        std::uint64_t gsize = 0;
        double gp = 0, gu = 0;
        const std::string gz = f.path + ".bench.gz";
        bool packed_ok = true;
        long pack_kb = 0;
        for (int round = 0; round < kPackRounds; ++round) {
            const Figures r1 = pack_method(f, 1);
            const Figures r2 = pack_method(f, 2);
            packed_ok = packed_ok && r1.ok && r2.ok;
            pack_kb = std::max({pack_kb, r1.pack_kb, r2.pack_kb});
            if (round == 0 || r1.pack_s < m1.pack_s) m1 = r1;
            if (round == 0 || r2.pack_s < m2.pack_s) m2 = r2;
            if (have_gzip) {
                const double g = run_tool({"gzip", "-9", "-c"}, f.path, gz).cpu_seconds;
                if (round == 0 || g < gp) gp = g;
                gsize = file_size(gz);
            }
        }
        ChildRun u1r, u2r, gur;
        for (int round = 0; round < kUnpackRounds; ++round) {
            keep_fastest(u1r, unpack_method(f, 1), round == 0);
            keep_fastest(u2r, unpack_method(f, 2), round == 0);
            if (have_gzip) keep_fastest(gur, run_tool({"gzip", "-d", "-c"}, gz, ""), round == 0);
        }
        ::unlink(gz.c_str());
        ::unlink(packed_path(f, 1).c_str());
        ::unlink(packed_path(f, 2).c_str());
        m1.pack_kb = m2.pack_kb = pack_kb;
        m1.unpack_s = u1r.cpu_seconds;
        m1.unpack_kb = u1r.peak_kb;
        m1.ok = packed_ok && u1r.exit_code == 0;
        m2.unpack_s = u2r.cpu_seconds;
        m2.unpack_kb = u2r.peak_kb;
        m2.ok = packed_ok && u2r.exit_code == 0;
        gu = gur.cpu_seconds;
        all_ok = all_ok && m1.ok && m2.ok;
        std::string others;
        std::array<std::uint64_t, 4> sizes = {gsize, 0, 0, 0};
        for (std::size_t i = 0; i < 3; ++i) {
            const auto& t = extra[i];
            if (!tool_exists(t[0])) continue;
            std::string out = f.path + ".bench." + t[2];
            run_tool({t[0], t[1], "-c"}, f.path, out);
            sizes[i + 1] = file_size(out);
            others += std::to_string(sizes[i + 1]) + " ";
            ::unlink(out.c_str());
        }
        peer_sizes.push_back(sizes);
        std::printf("%-16s %9llu | %9llu %7.1f %7.1f | %9llu %7.1f %7.1f | %9llu %7.1f %7.1f | %5.2f %5.2f | %s%s%s\n",
                    f.name.c_str(), (unsigned long long)f.size, (unsigned long long)m1.size,
                    mbps(f.size, m1.pack_s), mbps(f.size, m1.unpack_s), (unsigned long long)m2.size,
                    mbps(f.size, m2.pack_s), mbps(f.size, m2.unpack_s), (unsigned long long)gsize,
                    mbps(f.size, gp), mbps(f.size, gu), gp > 0 ? m1.pack_s / gp : 0, gp > 0 ? m2.pack_s / gp : 0,
                    others.c_str(), f.adversarial ? " (adversarial)" : "", m1.ok && m2.ok ? "" : " FAILED");
        peak = std::max({peak, m1.pack_kb, m1.unpack_kb, m2.pack_kb, m2.unpack_kb});
        if (f.adversarial) {
            const Figures* by_method[3] = {nullptr, &m1, &m2};
            for (int method : {1, 2}) {
                const double rate = by_method[method]->pack_s / static_cast<double>(f.size);
                if (rate > worst_rate[method]) {
                    worst_rate[method] = rate;
                    worst_name[method] = f.name;
                }
            }
            continue;
        }
        if (f.size > (1u << 20) && gp > 0 && m1.pack_s / gp > worst_big_ratio) {
            worst_big_ratio = m1.pack_s / gp;
            worst_big = f.name;
        }
        total += f.size;
        t1 += m1.size;
        t2 += m2.size;
        tg += gsize;
        p1 += m1.pack_s;
        u1 += m1.unpack_s;
        p2 += m2.pack_s;
        u2 += m2.unpack_s;
        pg += gp;
        ug += gu;
    }
    std::printf("%-16s %9llu | %9llu %7.1f %7.1f | %9llu %7.1f %7.1f | %9llu %7.1f %7.1f | %5.2f %5.2f |\n",
                "TOTAL (corpus)", (unsigned long long)total, (unsigned long long)t1, mbps(total, p1), mbps(total, u1),
                (unsigned long long)t2, mbps(total, p2), mbps(total, u2), (unsigned long long)tg, mbps(total, pg),
                mbps(total, ug), pg > 0 ? p1 / pg : 0, pg > 0 ? p2 / pg : 0);
    std::printf("\nratios in this run (speeds by processor time; higher is better for us):\n");
    if (have_gzip) {
        std::printf("  method 1 pack time / gzip -9 pack time       %6.2f  (goal <= 1)\n", p1 / pg);
        std::printf("  the same, worst file of more than 1 MB       %6.2f  (goal <= 1) %s\n", worst_big_ratio,
                    worst_big.c_str());
        std::printf("  method 2 pack time / gzip -9 pack time       %6.2f  (goal <= 0.7)\n", p2 / pg);
        std::printf("  method 1 unpack speed / gzip -d speed        %6.2f  (goal >= 2.5)\n", ug / u1);
        std::printf("  method 2 unpack speed / gzip -d speed        %6.2f  (goal >= 3)\n", ug / u2);
        const double runs = static_cast<double>(corpus.size());
        std::printf("  the same with each run's start-up left out (gzip %.2f ms, ours %.2f / %.2f ms a run):\n",
                    gzip_start * 1e3, our_start[1] * 1e3, our_start[2] * 1e3);
        std::printf("  method 1 unpack speed / gzip -d speed        %6.2f\n",
                    (ug - gzip_start * runs) / (u1 - our_start[1] * runs));
        std::printf("  method 2 unpack speed / gzip -d speed        %6.2f\n",
                    (ug - gzip_start * runs) / (u2 - our_start[2] * runs));
        std::printf("  gzip -9 size / method 1 size                 %6.3f\n", double(tg) / t1);
    }
    const double mean_rate[3] = {0, p1 / static_cast<double>(total), p2 / static_cast<double>(total)};
    for (int method : {1, 2})
        std::printf("  method %d worst adversarial time per byte / corpus mean %6.2f  (goal <= 10) %s\n", method,
                    mean_rate[method] > 0 ? worst_rate[method] / mean_rate[method] : 0, worst_name[method].c_str());
    std::printf("  peak resident memory of any pack or unpack   %6ld KB (includes the process itself)\n", peak);
    all_ok = best_packing(corpus, peer_sizes) && all_ok;
    if (!all_ok) std::printf("SOME ROUND TRIPS FAILED\n");
    return all_ok ? 0 : 1;
}
