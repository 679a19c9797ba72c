// libvel called from several threads: packing throughput of data buffers
// (which pack in parallel) and of DOS COM programs (whose packer still
// takes its turn through the process-wide path), by number of threads.
//
//   library_bench [threads...]   (default 1 2 4 6)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "support/pack_corpus.hpp"
#include "vel/vel.hpp"

using namespace vel::bench;

namespace {

struct Input {
    Bytes bytes;
    vel::lib::Options options;
};

std::vector<Input> inputs(vel::lib::FileType type, int count, std::size_t size) {
    std::vector<Input> list;
    for (int i = 0; i < count; ++i) {
        Input in;
        in.bytes = i % 2 ? vel::test::mixed_bytes(size, 100 + i) : vel::test::text_bytes(size, 100 + i);
        if (in.bytes[0] == 'M') in.bytes[0] = 'm';  // a COM, never an EXE
        in.options.type = type;
        in.options.method = i % 3 == 0 ? 2 : 1;
        list.push_back(std::move(in));
    }
    return list;
}

// Packs every input once on the given number of threads; seconds taken.
double pack_all(const std::vector<Input>& list, int threads, std::uint64_t* packed_total) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> packed{0};
    const double start = seconds_now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (std::size_t i; (i = next++) < list.size();) {
                const vel::lib::Result r = vel::lib::pack(list[i].bytes, list[i].options);
                if (!r.packed()) {
                    std::fprintf(stderr, "input %zu not packed: %s\n", i, vel::lib::status_name(r.status));
                    std::exit(1);
                }
                packed += r.packed_length;
            }
        });
    }
    for (std::thread& th : pool) th.join();
    *packed_total = packed;
    return seconds_now() - start;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {1, 2, 4, 6};
    struct Set {
        const char* name;
        std::vector<Input> list;
    };
    const Set sets[] = {
        {"data", inputs(vel::lib::FileType::data, 24, 400000)},
        {"DOS COM", inputs(vel::lib::FileType::pc, 24, 60000)},
    };
    std::printf("%-8s %7s %10s %9s %8s\n", "set", "threads", "MB in", "MB/s", "speedup");
    for (const Set& s : sets) {
        std::uint64_t in_total = 0;
        for (const Input& in : s.list) in_total += in.bytes.size();
        double first = 0;  // seconds on the first count of threads: the speedup's base
        for (int threads : counts) {
            std::uint64_t packed = 0;
            const double secs = pack_all(s.list, threads, &packed);
            if (first == 0) first = secs;
            std::printf("%-8s %7d %10.1f %9.2f %7.2fx\n", s.name, threads, in_total / 1e6, in_total / 1e6 / secs,
                        first / secs);
        }
    }
    return 0;
}
