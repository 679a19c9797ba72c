// The depack routines for users' code (depack/): each routine's size, and
// the instructions it runs per unpacked byte on the tests' emulated 68000
// and 8086 over a few generated inputs, beside the same routine copying a
// stored block of the same bytes (the floor any unpacker stands on), in one
// table for README.md.
//
//   depack_bench
//
// The inputs are generated here, the same on every machine; every run is
// checked byte for byte and a wrong one ends the bench.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/depack_runs.hpp"
#include "tests/support/pack_corpus.hpp"

using namespace vel;
using namespace vel::test;

namespace {

struct Input {
    std::string name;
    Bytes data;
};

// Instructions per unpacked byte, or a negative value when the run failed.
double per_byte(DepackCpu cpu, int method, const Bytes& block, const Bytes& data) {
    DepackRun run = run_depack(cpu, method, block, static_cast<std::uint32_t>(data.size()));
    if (!run.error.empty() || run.output != data || run.result != static_cast<std::int64_t>(data.size())) {
        std::fprintf(stderr, "depack_bench: %s method %d went wrong: %s\n", depack_cpu_name(cpu), method,
                     run.error.c_str());
        return -1;
    }
    return static_cast<double>(run.instructions) / static_cast<double>(data.size());
}

}  // namespace

int main() {
    const std::vector<Input> inputs = {
        {"text", text_bytes(40000, 21)},
        {"runs", run_bytes(40000, 22, 200)},
        {"records", record_bytes(40000, 23)},
        {"mixed", mixed_bytes(40000, 24)},
    };
    std::printf("Instructions per unpacked byte, %zu-byte inputs (packed size in %% of the input)\n\n",
                inputs[0].data.size());
    std::printf("| routine | size (bytes) |");
    for (const Input& in : inputs) std::printf(" %s |", in.name.c_str());
    std::printf(" stored copy |\n|---|---:|");
    for (std::size_t i = 0; i <= inputs.size(); ++i) std::printf("---:|");
    std::printf("\n");
    int failures = 0;
    for (DepackCpu cpu : {DepackCpu::m68000, DepackCpu::i8086}) {
        for (int method : {1, 2}) {
            Bytes routine = depack_routine(cpu, method);
            std::printf("| `depack_%s_m%d` |", depack_cpu_name(cpu), method);
            if (routine.empty()) {
                std::printf(" not built (assembler or engine missing) |\n");
                continue;
            }
            std::printf(" %zu |", routine.size());
            for (const Input& in : inputs) {
                DepackBlock packed = depack_block(in.data, method);
                double v = per_byte(cpu, method, packed.block, in.data);
                failures += v < 0;
                std::printf(" %.1f (%.0f%%) |", v, 100.0 * packed.block.size() / in.data.size());
            }
            double copy = per_byte(cpu, method, depack_block(inputs[0].data, 0).block, inputs[0].data);
            failures += copy < 0;
            std::printf(" %.1f |\n", copy);
        }
    }
    return failures ? 1 : 0;
}
