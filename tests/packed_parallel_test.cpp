// The type handlers share nothing between files: files of every type packed
// (and checked and unpacked) on several threads at once give the bytes that
// the same jobs give one after another.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "codec/packed_format.hpp"
#include "io/stream.hpp"
#include "targets/type_handlers.hpp"
#include "tests/support/hunk_file.hpp"
#include "tests/support/pack_corpus.hpp"
#include "tests/support/pc_support.hpp"
#include "tests/support/type_runs.hpp"

namespace vel::test {
namespace {

// Runs a fixed list of files through their type handlers one at a time, then the whole list on
// several threads at once, and compares the results. Work pairs an input with the run that packs
// it, and Done collects everything one pass yields, so a single comparison covers statuses and
// bytes alike. The serial results must be complete before the threads start, since they are the
// reference for every threaded pass.
struct Work {
    const char* what;
    TypeRun run;
    Bytes input;
};

struct Done {
    // The defaults mark steps that were not reached: after a refused pack, checked and
    // unpack_status keep these values and still compare equal between passes.
    int status = -1;
    Bytes packed;
    bool checked = false;
    int unpack_status = -1;
    Bytes unpacked;
};

bool operator==(const Done& a, const Done& b) {
    return a.status == b.status && a.packed == b.packed && a.checked == b.checked &&
           a.unpack_status == b.unpack_status && a.unpacked == b.unpacked;
}

// Pack, check and unpack one file through its handlers on memory streams,
// printing nothing (no listing, no progress figure).
Done pack_check_unpack(const Work& w) {
    Done d;
    // The size test comes first so that an input of fewer than two bytes is never indexed.
    const bool exe = w.input.size() >= 2 && w.input[0] == 'M' && w.input[1] == 'Z';
    const TypeHandlers h = type_handlers(w.run.file_type, exe);
    MemoryStream src(w.input);
    MemoryStream dst;
    MemoryStream items;
    d.status = h.pack({src, dst, &items}, w.run.job).status;
    d.packed = dst.contents();
    if (d.status >= ST_CANT_PACK) return d;
    // Packing moved both streams, so they go back to the start before the check reads them.
    src.seek(0, SeekFrom::start);
    dst.seek(0, SeekFrom::start);
    d.checked = h.check({src, dst}, w.run.job);
    // Unpacking reads a fresh stream over the packed bytes, so it does not depend on where the
    // check left dst.
    MemoryStream packed(d.packed);
    MemoryStream unpacked;
    d.unpack_status = h.unpack({packed, unpacked}, w.run.job).status;
    d.unpacked = unpacked.contents();
    return d;
}

Bytes lynx_records(std::uint32_t seed) {
    Bytes f;
    for (int i = 0; i < 3; ++i) {
        const Bytes data = text_bytes(3000 + 500 * i, seed + i);
        // Each record has its data length at bytes 4 and 5, low byte first: the second record's
        // 3500 bytes (0x0DAC) give AC 0D.
        f.insert(f.end(), {1, 0, 0, 0, static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(data.size() >> 8)});
        f.insert(f.end(), data.begin(), data.end());
        f.insert(f.end(), {3, 0x12, 0x34});
    }
    f.push_back(0);
    return f;
}

std::vector<Work> mixed_work() {
    Bytes com = text_bytes(12000, 1);
    com[0] = 0xEB;
    std::vector<Work> w = {
        {"COM, method 1, keyed, verifying", type_pack_run(TYPE_PC, "EXE", 1, 0x2468, true), com},
        {"EXE, method 2", type_pack_run(TYPE_PC, "EXE", 2, 0, false), exe_from_image(text_bytes(20000, 2), 4)},
        {"ST, method 1", type_pack_run(TYPE_ST, "ST", 1, 0, false), text_bytes(15000, 3)},
        {"raw 68000, method 2, keyed", type_pack_run(TYPE_68000, "MC68", 2, 0x1357, false), text_bytes(9000, 4)},
        {"Lynx, method 1", type_pack_run(TYPE_LYNX, "", 1, 0, false), lynx_records(5)},
        {"Amiga, method 2, verifying",
         type_pack_run(TYPE_AMIGA, "AM", 2, 0, true),
         write_hunk_file({{.data = text_bytes(8000, 6), .relocs = {{1, {0, 8}}}},
                          {.type = kHunkData, .data = random_bytes(400, 7)},
                          {.type = kHunkBss, .memory_longs = 64}})},
        {"EXE, method 1, best", type_pack_run(TYPE_PC, "EXE", 1, 0, true), exe_from_image(text_bytes(14000, 8), 2)},
    };
    // These indexes follow the order of the list above: 4 is the Lynx file, 3 the raw 68000 one.
    // Reordering the list means changing them too.
    w[4].run.job.pack.block_size = 1024;  // many blocks in one file
    w[3].run.job.exec_offset = 0x20;
    w.back().run.job.pack.best = true;
    return w;
}

TEST(PackedParallel, FilesOfEveryTypeOnSeveralThreadsGiveTheSerialBytes) {
    const std::vector<Work> work = mixed_work();
    std::vector<Done> serial;
    for (const Work& w : work) {
        serial.push_back(pack_check_unpack(w));
        const Done& d = serial.back();
        // Two identical failures would compare equal below, so the serial pass must succeed first.
        ASSERT_TRUE(d.status == ST_OK || d.status == ST_OVERLAY) << w.what << ": status " << d.status;
        ASSERT_TRUE(d.checked) << w.what;
        ASSERT_EQ(d.unpack_status, ST_OK) << w.what;
        ASSERT_LT(d.packed.size(), w.input.size()) << w.what;
    }
    // Every file three times over, the threads starting on different files
    // so that different types run side by side.
    constexpr int kRounds = 3;
    const std::size_t threads = work.size();
    // Sized before any thread starts, so the outer vector never reallocates. Each thread appends
    // only to its own got[t], which is why no lock is needed.
    std::vector<std::vector<Done>> got(threads);
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round)
                for (std::size_t i = 0; i < work.size(); ++i)
                    got[t].push_back(pack_check_unpack(work[(t + i) % work.size()]));
        });
    for (std::thread& th : pool) th.join();
    for (std::size_t t = 0; t < threads; ++t) {
        ASSERT_EQ(got[t].size(), kRounds * work.size());
        for (std::size_t k = 0; k < got[t].size(); ++k) {
            // Undoes the thread's rotation: with 7 files, thread 5's run 9 is file (5 + 2) % 7 =
            // 0.
            const std::size_t i = (t + k % work.size()) % work.size();
            EXPECT_TRUE(got[t][k] == serial[i]) << work[i].what << " on thread " << t << ", run " << k;
        }
    }
}

}  // namespace
}  // namespace vel::test
