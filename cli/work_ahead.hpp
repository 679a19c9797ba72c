// Work done a few items ahead of its use, on worker threads, and handed back
// in the order it was asked for.
//
// A run over many files spends most of its processor time packing or
// unpacking bytes in memory, work that needs nothing of the run but the
// bytes and the options; what touches the host (names, outputs, lines,
// batches) stays on the run's own thread, in the file set's order. The run
// pushes a job for each file it will meet next, up to a depth, and takes the
// results one by one as it reaches each file: the workers have done most of
// them by then. A job the workers have not started when its turn comes runs
// on the taking thread, so a run never waits on a queue, and with no workers
// every job runs there, at its turn, exactly as a serial run would.
//
// Contracts. Results come back in push order, one take per push. A job's
// exception is caught on the thread that ran it and thrown again by the
// take of that job. The destructor drops queued jobs and waits for running
// ones; so a fatal error on the run's thread (which unwinds through it)
// leaves no worker behind. Jobs must not touch the run's records: they get
// what they need by value.
//
// Each thread that runs jobs lends them one PackWorkspace, so that a job
// that packs takes the finder's tables from the thread it runs on instead of
// allocating and clearing them afresh: a worker its own, made and dropped
// with it; the taking thread the one its caller lends at construction (the
// run's own, which the run packs with between takes), or none. A workspace
// never leaves its thread, take() is called from one thread only (the
// run's), and a job run in take() ends before take() returns, so no two
// jobs, nor a job and the run's own packing, use one at once; should a
// packing start while another holds the workspace, PackWorkspace::claim
// refuses it the tables and it packs with fresh ones.
#pragma once

#include <sched.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "codec/pack_workspace.hpp"

namespace vel {

// The processors this process may run on (its affinity, as taskset sets it).
inline unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// How many workers a run over several files or members uses: the whole
// number in env (VEL_THREADS; may be null) when it reads as one, 0 or 1
// meaning none; otherwise min(processors, 8), none for a single processor.
unsigned worker_count(const char* env, unsigned processors);

template <class Result>
class WorkAhead {
public:
    // threads: how many workers (0: every job runs in its take); depth: how
    // many jobs may be pushed and not yet taken (at least 1); taker_tables:
    // the workspace of the thread that calls take(), lent to the jobs that
    // run there (null: they get none, and pack with fresh tables). It stays
    // its owner's, who keeps it alive as long as this queue.
    WorkAhead(unsigned threads, std::size_t depth, PackWorkspace* taker_tables = nullptr)
        : depth_(depth == 0 ? 1 : depth), taker_tables_(taker_tables) {
        workers_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    }
    WorkAhead(const WorkAhead&) = delete;
    WorkAhead& operator=(const WorkAhead&) = delete;

    ~WorkAhead() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            for (auto& s : slots_)
                if (s->state == State::queued) s->state = State::dropped;
        }
        wake_workers_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    // True when depth jobs are pushed and not taken: take one first.
    bool full() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return slots_.size() >= depth_;
    }
    std::size_t pending() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return slots_.size();
    }

    // A job that packs takes the workspace of the thread that runs it (null
    // for none).
    void push(std::function<Result(PackWorkspace*)> job) {
        auto slot = std::make_shared<Slot>();
        slot->job = std::move(job);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slots_.push_back(slot);
        }
        wake_workers_.notify_one();
    }
    void push(std::function<Result()> job) {
        push([job = std::move(job)](PackWorkspace*) { return job(); });
    }

    // The result of the oldest job not yet taken; runs it here when no
    // worker has begun it. Precondition: pending() > 0.
    Result take() {
        std::shared_ptr<Slot> slot;
        bool run_here = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            slot = slots_.front();
            slots_.pop_front();
            if (slot->state == State::queued) {
                slot->state = State::running;
                run_here = true;
            } else {
                done_.wait(lock, [&] { return slot->state == State::done; });
            }
        }
        if (run_here) run(*slot, taker_tables_);
        if (slot->error) std::rethrow_exception(slot->error);
        return std::move(*slot->result);
    }

private:
    enum class State { queued, running, done, dropped };
    struct Slot {
        std::function<Result(PackWorkspace*)> job;
        State state = State::queued;
        std::optional<Result> result;
        std::exception_ptr error;
    };

    static void run(Slot& slot, PackWorkspace* tables) {
        try {
            slot.result.emplace(slot.job(tables));
        } catch (...) {
            slot.error = std::current_exception();
        }
        slot.job = nullptr;
    }

    void work() {
        PackWorkspace tables;  // this worker's, for every job it runs
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            std::shared_ptr<Slot> slot;
            wake_workers_.wait(lock, [&] {
                if (stopping_) return true;
                for (auto& s : slots_)
                    if (s->state == State::queued) return true;
                return false;
            });
            if (stopping_) return;
            for (auto& s : slots_)
                if (s->state == State::queued) {
                    slot = s;
                    break;
                }
            slot->state = State::running;
            lock.unlock();
            run(*slot, &tables);
            lock.lock();
            slot->state = State::done;
            done_.notify_all();
        }
    }

    const std::size_t depth_;
    mutable std::mutex mutex_;
    std::condition_variable wake_workers_;
    std::condition_variable done_;
    std::deque<std::shared_ptr<Slot>> slots_;
    bool stopping_ = false;
    PackWorkspace* const taker_tables_;  // lent by the caller, for the jobs run in take()
    std::vector<std::thread> workers_;
};

}  // namespace vel
