/*
 * Solves independent items on a pool of threads while the calling thread consumes the results
 * strictly in item order. Workers share one Schedule under its mutex: each takes the next item
 * only while it lies within nslots of the last consumed one, solves it into slot item % nslots,
 * then records the item and any exception for that slot. The calling thread waits until its slot
 * holds item i, consumes it, advances consumed and frees the slot, which wakes workers waiting for
 * room. Because of this window, no slot is reused before its item has been consumed.
 */
#include "dynamical/workers.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crystal/report.h"

namespace kyros::workers {

namespace {

int32_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity count is returned as it is; only the hardware_concurrency fallback is capped at
    // kMaxWorkers, and 1 is used when neither gives a count.
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int32_t>(std::min<unsigned>(n, kMaxWorkers)) : 1;
}

// The shared bookkeeping of one ordered run.
struct Schedule {
    // Guards every field below; workers signal solved, and the calling thread signals freed.
    std::mutex mu;
    std::condition_variable solved, freed;
    int64_t n = 0;
    int64_t next = 0;      // next item to start
    int64_t consumed = 0;  // items consumed; their slots are free
    bool stop = false;
    std::vector<int64_t> ready;                 // per slot: the item solved in it, or -1
    std::vector<std::exception_ptr> failure;    // per slot: what its solve threw
};

void work(Schedule& s, int32_t nslots, const std::function<void(int64_t, int32_t)>& solve) {
    for (;;) {
        int64_t item;
        {
            std::unique_lock lock(s.mu);
            // Example with nslots = 4 and consumed = 2: items up to 5 may start, but item 6 waits,
            // since it would reuse slot 2 while item 2 is still unconsumed.
            s.freed.wait(lock, [&] { return s.stop || s.next >= s.n || s.next < s.consumed + nslots; });
            if (s.stop || s.next >= s.n) return;
            item = s.next++;
        }
        // The slot follows from the item, so the consumer knows where to look without asking the
        // worker.
        const int32_t slot = static_cast<int32_t>(item % nslots);
        std::exception_ptr error;
        // Catching here keeps an exception from ending the thread and the process; it travels to
        // the calling thread through the slot.
        try {
            solve(item, slot);
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(s.mu);
            // The failure is stored before ready under the same lock, so the consumer never sees
            // the item without its error.
            s.failure[static_cast<size_t>(slot)] = error;
            s.ready[static_cast<size_t>(slot)] = item;
        }
        s.solved.notify_all();
    }
}

}  // namespace

int32_t count() {
    const char* v = std::getenv("KYROS_NUM_THREADS");
    if (v != nullptr) {
        char* end = nullptr;
        // Blanks around the number are ignored on both sides, as strtol ignores those before it.
        const long n = std::strtol(v, &end, 10);
        const char* rest = end;
        while (std::isspace(static_cast<unsigned char>(*rest))) ++rest;
        if (end != v && *rest == '\0' && n >= 1 && n <= kMaxWorkers) return static_cast<int32_t>(n);
    }
    const int32_t cores = usable_cores();
    // A setting that is not a count is said once per process, with the count used instead.
    static std::once_flag warned;
    if (v != nullptr)
        std::call_once(warned, [&] {
            put_error("KYROS_NUM_THREADS=" + std::string(v) + " is not a count of 1 to " + std::to_string(kMaxWorkers) +
                      ": using " + std::to_string(cores) + " workers\n");
        });
    return cores;
}

// One worker uses one slot; more workers get two slots each, so workers can run ahead of the
// consumer.
int32_t slots(int32_t workers) { return workers <= 1 ? 1 : 2 * workers; }

int64_t run_ordered(int64_t n, int32_t workers, const std::function<void(int64_t, int32_t)>& solve,
                    const std::function<bool(int64_t, int32_t)>& consume, const std::function<bool()>& idle) {
    // Never more workers than items; with n = 0 or 1 the serial path runs.
    if (workers > n) workers = static_cast<int32_t>(n);
    if (workers <= 1) {
        for (int64_t i = 0; i < n; ++i) {
            solve(i, 0);
            // On the serial path the stopping item still counts as consumed, and exceptions from
            // solve propagate directly.
            if (!consume(i, 0)) return i + 1;
        }
        return n;
    }
    const int32_t nslots = slots(workers);
    Schedule s;
    s.n = n;
    // -1 matches no item, so an unsolved slot never looks ready.
    s.ready.assign(static_cast<size_t>(nslots), -1);
    s.failure.resize(static_cast<size_t>(nslots));

    std::vector<std::thread> pool;
    sigset_t all, old;
    sigfillset(&all);
    // Threads inherit the creating thread's mask, so it is blocked only while they are started and
    // restored at once afterwards.
    pthread_sigmask(SIG_BLOCK, &all, &old);  // inherited by the workers
    try {
        // The Schedule and solve are passed by reference; finish joins every thread before they go
        // out of scope.
        for (int32_t w = 0; w < workers; ++w) pool.emplace_back(work, std::ref(s), nslots, std::cref(solve));
    } catch (...) {
        // Fewer threads than asked: the ones started do the work.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    auto finish = [&] {
        {
            std::lock_guard lock(s.mu);
            s.stop = true;
        }
        s.freed.notify_all();
        for (auto& t : pool) t.join();
    };
    // With no thread started, the items run on the calling thread.
    if (pool.empty()) {
        finish();
        return run_ordered(n, 1, solve, consume, idle);
    }
    int64_t done = 0;
    std::exception_ptr error;
    // What the calling thread throws (consume, idle) stops the workers as a failed item does.
    try {
        for (int64_t i = 0; i < n; ++i) {
            const int32_t slot = static_cast<int32_t>(i % nslots);
            bool go = true;
            {
                std::unique_lock lock(s.mu);
                // Waits at most 20 ms at a time and calls idle with the lock released, so workers
                // can post results meanwhile; idle returning true leaves go false.
                while (s.ready[static_cast<size_t>(slot)] != i) {
                    s.solved.wait_for(lock, std::chrono::milliseconds(20));
                    if (s.ready[static_cast<size_t>(slot)] == i) break;
                    lock.unlock();
                    go = !idle();
                    lock.lock();
                    if (!go) break;
                }
                if (go) error = s.failure[static_cast<size_t>(slot)];
            }
            // A failed item stops the run before its consume and is not counted in done.
            if (!go || error) break;
            // consume runs outside the lock, so workers keep solving during it.
            go = consume(i, slot);
            done = i + 1;
            {
                std::lock_guard lock(s.mu);
                // Advancing consumed and clearing the slot lets a worker start item i + nslots in
                // it.
                s.consumed = i + 1;
                s.ready[static_cast<size_t>(slot)] = -1;
                if (!go) s.stop = true;
            }
            s.freed.notify_all();
            if (!go) break;
        }
    } catch (...) {
        error = std::current_exception();
    }
    // Every worker is stopped and joined before an exception is rethrown, so no thread still
    // refers to s or solve.
    finish();
    if (error) std::rethrow_exception(error);
    return done;
}

}  // namespace kyros::workers
