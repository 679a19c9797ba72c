// The run's work-ahead queue: results in push order whatever the workers'
// timing, a job's exception at its own take, serial running with no workers,
// and no job left running or started after the queue is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/work_ahead.hpp"

namespace vel {
namespace {

using namespace std::chrono_literals;

TEST(WorkAhead, ResultsComeBackInPushOrderWhateverTheTiming) {
    for (unsigned threads : {0u, 1u, 3u, 8u}) {
        WorkAhead<int> work(threads, 5);
        std::mt19937 rng(threads);
        std::vector<int> taken;
        int pushed = 0;
        // Keep the queue as full as the run would, taking one whenever it is full.
        while (pushed < 200) {
            if (work.full()) taken.push_back(work.take());
            const int us = static_cast<int>(rng() % 300);
            const int n = pushed++;
            work.push([n, us] {
                std::this_thread::sleep_for(std::chrono::microseconds(us));
                return n * 7;
            });
        }
        while (work.pending() > 0) taken.push_back(work.take());
        ASSERT_EQ(taken.size(), 200u) << threads;
        for (int i = 0; i < 200; ++i) ASSERT_EQ(taken[i], i * 7) << "threads " << threads << " item " << i;
    }
}

TEST(WorkAhead, WithoutWorkersEachJobRunsAtItsTakeOnTheTakingThread) {
    WorkAhead<std::thread::id> work(0, 3);
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) work.push([&] {
        ++ran;
        return std::this_thread::get_id();
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_TRUE(work.full());
    EXPECT_EQ(work.take(), std::this_thread::get_id());
    EXPECT_EQ(ran.load(), 1);
}

// Each thread that runs jobs lends them its own workspace: never one that
// another thread uses, the same one to every job it runs; the taking thread
// lends the one its caller gave (or none), a worker one of its own.
TEST(WorkAhead, AJobGetsTheWorkspaceOfTheThreadItRunsOn) {
    PackWorkspace run_tables;
    for (PackWorkspace* lent : {&run_tables, static_cast<PackWorkspace*>(nullptr)}) {
        for (unsigned threads : {0u, 1u, 3u}) {
            using Seen = std::pair<PackWorkspace*, std::thread::id>;
            WorkAhead<Seen> work(threads, 6, lent);
            std::vector<Seen> seen;
            for (int i = 0; i < 120; ++i) {
                if (work.full()) seen.push_back(work.take());
                work.push([i](PackWorkspace* tables) {
                    if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                    return Seen{tables, std::this_thread::get_id()};
                });
            }
            while (work.pending() > 0) seen.push_back(work.take());
            const std::string what = std::string(lent ? "lent" : "none lent") + ", threads " + std::to_string(threads);
            std::map<PackWorkspace*, std::thread::id> owner;
            std::map<std::thread::id, PackWorkspace*> used;
            for (const auto& [tables, thread] : seen) {
                if (thread == std::this_thread::get_id()) {
                    EXPECT_EQ(tables, lent) << "a job run in take, " << what;
                } else {
                    EXPECT_NE(tables, nullptr) << what;
                    EXPECT_NE(tables, &run_tables) << "a worker given the taker's workspace, " << what;
                }
                auto [o, new_owner] = owner.emplace(tables, thread);
                EXPECT_EQ(o->second, thread) << "a workspace used by two threads, " << what;
                auto [l, new_used] = used.emplace(thread, tables);
                EXPECT_EQ(l->second, tables) << "a thread lent two workspaces, " << what;
            }
            EXPECT_LE(owner.size(), threads + 1u) << what;
            if (threads == 0) {
                EXPECT_EQ(owner.size(), 1u) << what;
            }
        }
    }
}

TEST(WorkAhead, AJobsExceptionIsThrownByItsOwnTake) {
    for (unsigned threads : {0u, 2u}) {
        WorkAhead<int> work(threads, 4);
        work.push([] { return 1; });
        work.push([]() -> int { throw std::runtime_error("second"); });
        work.push([] { return 3; });
        EXPECT_EQ(work.take(), 1);
        try {
            work.take();
            ADD_FAILURE() << "the second take did not throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "second");
        }
        EXPECT_EQ(work.take(), 3);
    }
}

TEST(WorkAhead, DestroyingWaitsForRunningJobsAndStartsNoMore) {
    std::atomic<int> started{0}, finished{0};
    {
        WorkAhead<int> work(2, 50);
        for (int i = 0; i < 50; ++i) work.push([&] {
            ++started;
            std::this_thread::sleep_for(5ms);
            ++finished;
            return 0;
        });
        std::this_thread::sleep_for(12ms);
    }
    const int at_end = started.load();
    EXPECT_EQ(finished.load(), at_end);  // none still running
    EXPECT_LT(at_end, 50);               // the queued ones were dropped
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(started.load(), at_end);
}

}  // namespace
}  // namespace vel
