// The depack routines for users' code (depack/), run on the emulated 68000
// and 8086 with the machines' opcode checks: every kind of block comes out
// byte for byte, from one address to another and in place with the room
// their files document, with the registers as their contracts say and no
// byte written outside the output; blocks that are not theirs are refused
// and leave memory alone.
#include <gtest/gtest.h>

#include "codec/packed_format.hpp"
#include "tests/support/depack_runs.hpp"
#include "tests/support/pack_corpus.hpp"

namespace vel::test {
namespace {

constexpr DepackCpu kCpus[] = {DepackCpu::m68000, DepackCpu::i8086};

// The routine of the method for the CPU, or a reason to skip.
bool have_routine(DepackCpu cpu, int method) { return !depack_routine(cpu, method).empty(); }

// The bit words of method 1 are taken whole: 2 bytes more than the leeway.
std::uint32_t in_place_margin(int method) { return method == 1 ? 2 : 0; }

// The room the routines' files give from the block alone: the leeway's low
// byte b from the header, raised by 256s as far as P + 2 allows.
std::uint32_t room_from_header(const Bytes& block, int method) {
    std::uint32_t p = (std::uint32_t{block[8]} << 24) | (std::uint32_t{block[9]} << 16) |
                      (std::uint32_t{block[10]} << 8) | block[11];
    std::uint32_t b = block[16];
    return b + 256 * ((p + 2 - b) / 256) + in_place_margin(method);
}

std::string describe(DepackCpu cpu, int method, const std::string& name, const DepackPlacement& p) {
    return std::string(depack_cpu_name(cpu)) + " method " + std::to_string(method) + " " + name +
           (p.in_place_room ? " in place, room " + std::to_string(*p.in_place_room) : " apart") + " skew " +
           std::to_string(p.skew);
}

// Everything a good run must show.
void expect_unpacked(const DepackRun& run, const Bytes& data, const std::string& what) {
    EXPECT_EQ(run.error, "") << what;
    EXPECT_EQ(run.result, static_cast<std::int64_t>(data.size())) << what;
    EXPECT_FALSE(run.carry) << what;
    EXPECT_TRUE(run.output == data) << what << ": the output differs";
    EXPECT_EQ(run.registers, "") << what;
    EXPECT_EQ(run.stray_write, "") << what;
}

Bytes runs_then_random(std::size_t half) {
    Bytes data = run_bytes(half, 6, 400);
    Bytes tail = random_bytes(half, 7);
    data.insert(data.end(), tail.begin(), tail.end());
    return data;
}

struct DataCase {
    const char* name;
    Bytes data;
};

std::vector<DataCase> data_cases() {
    Bytes ab;
    for (int i = 0; i < 20; ++i) ab.insert(ab.end(), {0x41, 0x42});
    return {
        {"40 bytes AB", ab},
        {"24 bytes of text", text_bytes(24, 1)},
        {"text", text_bytes(20000, 2)},
        {"runs", run_bytes(30000, 3, 300)},
        // More than 64 KB out and in several chunks: the 8086 steps its
        // segments, matches reach across chunks.
        {"mixed, 100000 bytes", mixed_bytes(100000, 4)},
        // Larger packed than unpacked: the stream overlaps the output's
        // end when in place.
        {"incompressible", random_bytes(5000, 5)},
        // Packs well, then not at all: the output catches up with the
        // stream near its end, by more than the leeway's header byte holds
        // in method 2.
        {"runs, then random bytes", runs_then_random(20000)},
    };
}

TEST(DepackRoutines, UnpackEveryKindApartAndInPlace) {
    std::vector<DataCase> cases = data_cases();
    int ran = 0;
    for (int method : {1, 2}) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const DataCase& c = cases[i];
            // Odd and even addresses of block and output take turns.
            const std::uint32_t skew = static_cast<std::uint32_t>(i + method) % 2;
            DepackBlock packed = depack_block(c.data, method);
            ASSERT_FALSE(packed.block.empty()) << c.name;
            if (std::string(c.name) == "incompressible") {
                ASSERT_GT(packed.block.size(), c.data.size() + kPackedHeaderSize) << "method " << method;
            }
            if (std::string(c.name) == "runs, then random bytes" && method == 2) {
                ASSERT_GT(packed.leeway, 255u);
            }
            for (DepackCpu cpu : kCpus) {
                if (!have_routine(cpu, method)) continue;
                ++ran;
                const auto length = static_cast<std::uint32_t>(c.data.size());
                DepackPlacement apart;
                apart.skew = skew;
                expect_unpacked(run_depack(cpu, method, packed.block, length, apart), c.data,
                                describe(cpu, method, c.name, apart));
                // In place with the full leeway, and with the room read from
                // the header.
                for (std::uint32_t room :
                     {packed.leeway + in_place_margin(method), room_from_header(packed.block, method)}) {
                    DepackPlacement in_place = apart;
                    in_place.in_place_room = room;
                    expect_unpacked(run_depack(cpu, method, packed.block, length, in_place), c.data,
                                    describe(cpu, method, c.name, in_place));
                }
            }
        }
    }
    if (ran == 0) GTEST_SKIP() << "no depack routine built (needs nasm or m68k binutils, and unicorn)";
}

// Too little room in place: the output overtakes the stream and the bytes
// come out wrong, which the run shows (the room the files document is not
// more than the data needs).
TEST(DepackRoutines, InPlaceWithTooLittleRoomGoesWrong) {
    Bytes data = runs_then_random(8000);
    int ran = 0;
    for (int method : {1, 2}) {
        DepackBlock packed = depack_block(data, method);
        ASSERT_GT(packed.leeway, 8u) << "method " << method;
        for (DepackCpu cpu : kCpus) {
            if (!have_routine(cpu, method)) continue;
            ++ran;
            DepackPlacement p;
            p.in_place_room = packed.leeway + in_place_margin(method) - 8;
            DepackRun run = run_depack(cpu, method, packed.block, static_cast<std::uint32_t>(data.size()), p);
            EXPECT_FALSE(run.error.empty() && run.output == data) << describe(cpu, method, "runs, then random bytes", p);
        }
    }
    if (ran == 0) GTEST_SKIP() << "no depack routine built";
}

TEST(DepackRoutines, StoredBlocks) {
    struct Case {
        const char* name;
        Bytes data;
        std::optional<std::uint32_t> room;
    } cases[] = {
        {"empty", {}, std::nullopt},
        {"3000 bytes", random_bytes(3000, 7), std::nullopt},
        {"3000 bytes in place, data at the output", random_bytes(3000, 8), 0u},
        {"3000 bytes in place, data above the output", random_bytes(3000, 9), 5u},
        // Over 64 KB: the 8086 copies in pieces.
        {"70000 bytes", random_bytes(70000, 10), std::nullopt},
        {"70000 bytes in place", random_bytes(70000, 11), 3u},
    };
    int ran = 0;
    for (const Case& c : cases) {
        Bytes block = depack_block(c.data, 0).block;
        for (int method : {1, 2}) {
            for (DepackCpu cpu : kCpus) {
                if (!have_routine(cpu, method)) continue;
                ++ran;
                DepackPlacement p;
                p.in_place_room = c.room;
                expect_unpacked(run_depack(cpu, method, block, static_cast<std::uint32_t>(c.data.size()), p), c.data,
                                describe(cpu, method, std::string("stored ") + c.name, p));
            }
        }
    }
    if (ran == 0) GTEST_SKIP() << "no depack routine built";
}

// What is not a block of the routine's method (or has its literals keyed
// with a key the block does not hold) gives an error, writes nothing and
// keeps the registers.
TEST(DepackRoutines, RefuseWhatIsNotTheirs) {
    Bytes data = text_bytes(3000, 12);
    int ran = 0;
    for (int method : {1, 2}) {
        Bytes mine = depack_block(data, method).block;
        Bytes other = depack_block(data, 3 - method).block;
        Bytes keyed = depack_block(data, method, 0x5AC3).block;
        ASSERT_FALSE(mine.empty() || other.empty() || keyed.empty());
        Bytes bad_magic = mine;
        bad_magic[2] = 'W';
        Bytes method3 = mine;
        method3[3] = 3;
        // One byte more than 256 chunks of 12288 bytes: the header's chunk
        // count of method 1 cannot say how many.
        Bytes too_long = mine;
        too_long[4] = 0x00;
        too_long[5] = 0x30;
        too_long[6] = 0x00;
        too_long[7] = 0x01;
        struct Case {
            const char* name;
            const Bytes& block;
            std::int64_t result;
        } cases[] = {
            {"bad magic", bad_magic, -1},
            {"the other method", other, -1},
            {"method 3", method3, -1},
            {"keyed", keyed, -2},
            {"3145729 bytes", too_long, -3},  // method 1 only
        };
        for (DepackCpu cpu : kCpus) {
            if (!have_routine(cpu, method)) continue;
            ++ran;
            if (method == 1) {
                // 256 chunks' worth exactly is still decoded (here the one
                // chunk the stream holds; the result is the header's).
                Bytes longest = too_long;
                longest[7] = 0x00;
                DepackRun run = run_depack(cpu, method, longest, static_cast<std::uint32_t>(data.size()));
                EXPECT_EQ(run.result, 3145728) << depack_cpu_name(cpu);
                EXPECT_TRUE(run.output == data) << depack_cpu_name(cpu);
            }
            for (const Case& c : cases) {
                if (c.result == -3 && method != 1) continue;
                std::string what = describe(cpu, method, c.name, {});
                DepackRun run = run_depack(cpu, method, c.block, 0);
                EXPECT_EQ(run.error, "") << what;
                EXPECT_EQ(run.result, c.result) << what;
                EXPECT_EQ(run.carry, cpu == DepackCpu::i8086) << what;
                EXPECT_EQ(run.registers, "") << what;
                EXPECT_EQ(run.stray_write, "") << what;
            }
        }
    }
    if (ran == 0) GTEST_SKIP() << "no depack routine built";
}

}  // namespace
}  // namespace vel::test
