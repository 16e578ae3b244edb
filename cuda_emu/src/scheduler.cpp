// Runs the threads of one block as fibers on the calling host thread.
#include <cstdio>
#include <sstream>

#include "block_context.h"
#include "scheduler.h"

namespace cuda_emu {

namespace {
// Every thread of a block is a fiber on one host thread, so control changes hands only at explicit
// switches. run_block queues all fibers and keeps resuming a randomly picked ready one, which
// comes back through yield_current, block_current or its exit. A blocked fiber is in no queue
// until wake returns it. An empty queue with unexited threads is a deadlock, and an exception
// caught in a fiber marks the block failed, which ends the loop at the next switch back.
thread_local BlockContext *tls_block = nullptr;

void fiber_entry(void *arg) {
    fiber_started(tls_block->scheduler_context);
    auto *t = static_cast<ThreadState *>(arg);
    BlockContext &b = *tls_block;
    try {
        (*b.body)();
        t->in_emulator = 1;  // the kernel has returned: what follows is the emulator's
        // The exit steps stay inside the try, so a fault they raise is reported like one from the
        // kernel body.
        copies_on_exit(*t);
        wgmma_on_exit(*t);
        warp_on_exit(*t);
    } catch (const EmuFault &f) {
        t->in_emulator = 1;
        // The first failure of the block is kept; a later one does not replace its report.
        if (!b.failed) {
            b.failed = true;
            b.error = f.code;
            b.report = describe_thread(*t) + ": " + f.what();
        }
    } catch (const TrapSignal &) {
        t->in_emulator = 1;
        if (!b.failed) {
            b.failed = true;
            b.error = kErrorLaunchFailure;
            b.report = describe_thread(*t) + " executed trap";
        }
    } catch (const std::exception &e) {
        t->in_emulator = 1;
        if (!b.failed) {
            b.failed = true;
            b.error = kErrorLaunchFailure;
            b.report = describe_thread(*t) + ": host exception in kernel: " + e.what();
        }
    }
    t->exited = true;
    fiber_exit(b.scheduler_context);
}

std::string deadlock_report(const BlockContext &b) {
    std::vector<std::string> waits(static_cast<size_t>(b.nthreads));
    for (int i = 0; i < b.nthreads; ++i) {
        const ThreadState &t = b.threads[i];
        std::string &w = waits[static_cast<size_t>(i)];
        if (t.exited) w = "";
        else if (t.wait == ThreadState::Wait::kBarrier) w = describe_barrier_wait(b, t.wait_arg);
        else if (t.wait == ThreadState::Wait::kWarp) w = describe_warp_wait(b, t.wait_arg);
        else if (t.wait == ThreadState::Wait::kWgmma) w = describe_wgmma_wait(b, t);
        else w = "at nothing known";
    }
    // Threads with the same wait are listed as one range to keep reports short.
    std::ostringstream os;
    os << "deadlock: every live thread is blocked";
    int exited = 0;
    // The loop runs one past the last thread to flush the final range: for waits A A B B it prints
    // 0-1 at i = 2 and 2-3 at i = 4.
    for (int start = 0, i = 1; i <= b.nthreads; ++i) {
        if (i < b.nthreads && waits[i] == waits[start]) continue;
        // An empty text marks an exited thread, so those are counted for the last line instead of
        // listed.
        if (waits[start].empty()) {
            exited += i - start;
        } else if (i - 1 > start) {
            os << "\n  threads " << start << "-" << i - 1 << " wait " << waits[start];
        } else {
            os << "\n  thread " << start << " waits " << waits[start];
        }
        start = i;
    }
    if (exited) os << "\n  " << exited << " thread" << (exited > 1 ? "s have" : " has") << " exited";
    return os.str();
}
}  // namespace

BlockContext &current_block() { return *tls_block; }

// The initial-exec model reads the variable at a fixed offset from the thread pointer, without a
// lookup call, which matters because plain_access reads it on every instrumented load and store.
__attribute__((tls_model("initial-exec"))) thread_local BlockContext *access_tls_block = nullptr;
// Valid only while a fiber runs: current is null whenever the scheduler loop has control.
ThreadState &current_thread() { return *tls_block->current; }

std::string describe_thread(const ThreadState &t) {
    std::ostringstream os;
    os << "thread " << t.tid << " (" << t.idx.x << "," << t.idx.y << "," << t.idx.z << ") of block ("
       << tls_block->block_idx.x << "," << tls_block->block_idx.y << "," << tls_block->block_idx.z << ")";
    return os.str();
}

// The asynchronous units of the block may make progress whenever a thread
// reaches a sync point.
void progress_at_sync_point(BlockContext &b) {
    // One draw makes two separate one-in-four choices from different bits: r = 4 has low bits 00,
    // so copies progress, and next bits 01, so wgmma does not. Using the block's generator keeps
    // this repeatable for a seed.
    const uint64_t r = b.rng();
    if ((r & 3) == 0) copies_progress(b);
    if ((r >> 2 & 3) == 0) wgmma_progress(b);
}

void block_current(ThreadState::Wait wait, int arg) {
    BlockContext &b = *tls_block;
    progress_at_sync_point(b);
    ThreadState &t = *b.current;
    // Must be set before the switch, since wake ignores a thread that is not blocked. The wait
    // kind and argument tell deadlock_report what the thread was stuck on.
    t.blocked = true;
    t.wait = wait;
    t.wait_arg = arg;
    fiber_switch(t.fiber.context, b.scheduler_context);
    t.wait = ThreadState::Wait::kNone;
}

void wake(ThreadState *t) {
    // A repeated wake does nothing, so a thread is not queued twice.
    if (!t->blocked) return;
    t->blocked = false;
    tls_block->ready.push_back(t);
}

void yield_current() {
    BlockContext &b = *tls_block;
    progress_at_sync_point(b);
    ThreadState &t = *b.current;
    // Queued before the switch, so the thread stays eligible and may even be the next one picked.
    b.ready.push_back(&t);
    fiber_switch(t.fiber.context, b.scheduler_context);
}

void fault(Error code, const std::string &message) { throw EmuFault(code, message); }

void run_block(BlockContext &b, StackPool &stacks, const std::function<void()> &body) {
    BlockContext *saved = tls_block;
    tls_block = &b;
    b.body = &body;
    hazard_begin_block(b);
    access_tls_block = &b;
    stacks.reserve(static_cast<size_t>(b.nthreads), kFiberStackBytes);
    b.ready.clear();
    for (int i = 0; i < b.nthreads; ++i) {
        ThreadState &t = b.threads[i];
        t.fiber.stack = stacks.stack(static_cast<size_t>(i));
        t.fiber.stack_bytes = stacks.stack_bytes();
        fiber_prepare(t.fiber, &fiber_entry, &t);
        b.ready.push_back(&t);
    }
    for (;;) {
        // Fibers still suspended are not resumed after a failure, so the locals on their stacks
        // are not destroyed.
        if (b.failed) break;
        // No ready thread means either that all have exited or that the rest wait for a wake no
        // one is left to give.
        if (b.ready.empty()) {
            bool all_exited = true;
            for (const ThreadState &t : b.threads) all_exited &= t.exited;
            if (!all_exited) {
                b.failed = true;
                b.error = kErrorLaunchTimeout;
                b.report = deadlock_report(b);
            }
            break;
        }
        // The seed decides which ready thread resumes next.
        const size_t pick = static_cast<size_t>(b.rng() % b.ready.size());
        // Swapping the pick to the back removes it without shifting the others; queue order
        // carries no meaning because the pick is random.
        std::swap(b.ready[pick], b.ready.back());
        ThreadState *t = b.ready.back();
        b.ready.pop_back();
        b.current = t;
        fiber_switch(b.scheduler_context, t->fiber.context);
        // Cleared so that plain_access ignores loads and stores made by the scheduler between
        // fibers.
        b.current = nullptr;
    }
    if (b.failed) {
        std::ostringstream os;
        os << "block (" << b.block_idx.x << "," << b.block_idx.y << "," << b.block_idx.z << "): " << b.report;
        b.report = os.str();
    }
    tls_block = saved;
    access_tls_block = nullptr;
}

}  // namespace cuda_emu
