// libvel called from several threads at once: each call gives the bytes and
// the status it gives alone, for data (which runs in parallel) and for the
// executable types (which share the process-wide path) mixed together.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/library_files.hpp"
#include "tests/support/pack_corpus.hpp"
#include "vel/vel.hpp"

namespace vel::test {
namespace {

// One input with its options and the two results a serial call gave for it. The list of jobs is
// complete before a thread starts and const from then on, so the threads read it without a lock.
struct Job {
    std::string label;
    Bytes input;
    lib::Options options;
    lib::Result packed;    // as a serial call gives it
    lib::Result unpacked;  // likewise, of the packed bytes
};

// Collects inputs and options first, then packs and unpacks them one after another on the calling
// thread. Those results are the reference for the threads' calls.
std::vector<Job> jobs() {
    std::vector<Job> list;
    auto add = [&](std::string label, Bytes input, lib::FileType type, int method, std::uint16_t key, bool best) {
        Job j;
        j.label = std::move(label);
        j.input = std::move(input);
        j.options.type = type;
        j.options.method = method;
        j.options.key = key;
        j.options.best = best;
        list.push_back(std::move(j));
    };
    add("text m1", text_bytes(60000, 1), lib::FileType::data, 1, 0, false);
    add("text m2 key", text_bytes(40000, 2), lib::FileType::data, 2, 0x3C3C, false);
    add("mixed m1 best", mixed_bytes(30000, 3), lib::FileType::data, 1, 0, true);
    add("runs m2", run_bytes(50000, 4, 300), lib::FileType::data, 2, 0, false);
    add("records m1 key", record_bytes(45000, 5), lib::FileType::data, 1, 0x0101, false);
    add("noise", random_bytes(20000, 6), lib::FileType::data, 1, 0, false);
    // The seed picks size and method: 21 passes 8000 + 2100 = 10100 and takes method 2, being odd;
    // 22 passes 10200 and takes method 1.
    for (const std::uint32_t seed : {21u, 22u}) {
        for (LibraryFile& p : library_programs(8000 + seed * 100, seed))
            add(p.name + " " + std::to_string(seed), std::move(p.bytes), p.type, seed % 2 ? 2 : 1, 0, false);
    }
    for (Job& j : list) {
        j.packed = lib::pack(j.input, j.options);
        // Done for a job that did not pack too: whatever unpack answers then is also a result to
        // be repeated.
        j.unpacked = lib::unpack(j.packed.bytes, j.options);
    }
    return list;
}

bool same(const lib::Result& a, const lib::Result& b) {
    return a.status == b.status && a.bytes == b.bytes && a.unpacked_length == b.unpacked_length &&
           a.packed_length == b.packed_length && a.error == b.error;
}

TEST(LibraryThreads, CallsAtOnceGiveTheSerialResults) {
    const std::vector<Job> list = jobs();
    std::size_t packed_data = 0, packed_programs = 0;
    for (const Job& j : list) {
        SCOPED_TRACE(j.label);
        // Noise must be refused, and counts in neither total, but its job stays in the list for
        // the threads.
        if (j.label == "noise") {
            EXPECT_EQ(j.packed.status, lib::Status::cant_pack);
            continue;
        }
        ASSERT_TRUE(j.packed.packed()) << lib::status_name(j.packed.status);
        ASSERT_TRUE(j.unpacked.ok()) << lib::status_name(j.unpacked.status);
        ++(j.options.type == lib::FileType::data ? packed_data : packed_programs);
    }
    // All five data jobs besides the noise must have packed, or the threads would mostly repeat
    // refusals.
    ASSERT_GE(packed_data, 5u);
    ASSERT_GE(packed_programs, 10u);

    // Every thread runs every job, each from a different place in the list,
    // so that data and programs of all types overlap.
    constexpr int kThreads = 6;
    constexpr int kRounds = 2;
    // One list per thread, sized before they start: each thread appends to its own element, so no
    // lock is needed.
    std::vector<std::vector<std::string>> wrong(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round) {
                for (std::size_t k = 0; k < list.size(); ++k) {
                    // Thread 2 starts at job 6 and wraps round to reach jobs 0 to 5 last.
                    const Job& j = list[(k + static_cast<std::size_t>(t) * 3) % list.size()];
                    if (!same(lib::pack(j.input, j.options), j.packed)) wrong[t].push_back("pack " + j.label);
                    if (!same(lib::unpack(j.packed.bytes, j.options), j.unpacked))
                        wrong[t].push_back("unpack " + j.label);
                    // Verify has no serial result of its own; its status and length must agree
                    // with those of the serial unpack.
                    const lib::Result v = lib::verify(j.packed.bytes, j.options);
                    if (v.status != j.unpacked.status || v.unpacked_length != j.unpacked.unpacked_length)
                        wrong[t].push_back("verify " + j.label);
                }
            }
        });
    }
    // The lists are read only after every thread has ended.
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        for (const std::string& w : wrong[t]) ADD_FAILURE() << "thread " << t << ": " << w;
    }
}

}  // namespace
}  // namespace vel::test
