// Worker threads for loops over independent items, such as the sampling points of a Bloch-wave
// run: the items are solved on a pool of threads and handed back to the calling thread strictly
// in item order, so that whatever the calling thread does with them (printing, storing) happens
// exactly as in a one-thread loop.
#pragma once

#include <cstdint>
#include <functional>

namespace kyros::workers {

// Largest number of workers taken from the environment.
inline constexpr int32_t kMaxWorkers = 256;

// Number of workers: the environment variable KYROS_NUM_THREADS when it holds an integer from 1
// to kMaxWorkers, otherwise the number of cores this process may run on (a set variable that is
// not such a count is reported once per process on standard error).
int32_t count();

// Number of item slots run_ordered uses with `workers` workers.
int32_t slots(int32_t workers);

// Runs solve(item, slot) for item = 0 .. n-1 on up to `workers` threads (on the calling thread
// alone when workers <= 1), and consume(item, slot) on the calling thread for item = 0, 1, ... in
// order, each once solve(item) has returned.  The slot, in 0 .. slots(workers)-1, names storage
// private to the item until its consume returns.  consume returns false to stop: no later item is
// consumed and no new one is started.  While the calling thread waits, it calls idle() about
// every 20 ms; idle returning true stops the same way.  Signals are blocked in the workers, so
// they reach the calling thread.  An exception thrown by solve is rethrown on the calling thread
// in place of that item's consume.  Returns the number of items consumed.
int64_t run_ordered(int64_t n, int32_t workers, const std::function<void(int64_t, int32_t)>& solve,
                    const std::function<bool(int64_t, int32_t)>& consume, const std::function<bool()>& idle);

}  // namespace kyros::workers
