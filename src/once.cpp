// Once regions.
//
// One mutex and one condition serve every flag of the process. Both are
// statically initialised (all-zero storage), never destroyed, and held only
// inside the three functions below, never while an initialiser runs, so they
// take part in no lock ordering. Every write of a flag's state is made with
// the mutex held; the one lock-free read is the acquire load of the fast
// path, which pairs with the release store of the commit.
#include "thread/diagnostics_engine.hpp"

#include <qen_kelvo/once.hpp>

#include <pthread.h>

namespace qen_kelvo {
namespace thread_detail {
namespace {

pthread_mutex_t once_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t once_cv = PTHREAD_COND_INITIALIZER;

constexpr std::int32_t not_run = 0;
constexpr std::int32_t running = 1;
constexpr std::int32_t done = 2;

// Unlocks once_mutex when a wait is left by unwinding (thread cancellation).
struct once_mutex_unlocker {
    ~once_mutex_unlocker() { (void)pthread_mutex_unlock(&once_mutex); }
};

void finish_region(detail::atomic<std::int32_t>& state, std::int32_t value) {
    (void)pthread_mutex_lock(&once_mutex);
    state.store(value, std::memory_order_release);
    (void)pthread_mutex_unlock(&once_mutex);
    (void)pthread_cond_broadcast(&once_cv);
}

}  // namespace

bool enter_once_region(once_flag& flag) {
    if (flag.state.load(std::memory_order_acquire) == done) return false;
    (void)pthread_mutex_lock(&once_mutex);
    once_mutex_unlocker unlock_on_exit;
    if (flag.state.load(std::memory_order_acquire) == done) return false;
    for (;;) {
        std::int32_t expected = not_run;
        if (flag.state.compare_exchange_strong(expected, running, std::memory_order_seq_cst)) {
            detail::diag::once_claimed(&flag);
            return true;
        }
        if (expected == done) return false;
        // In checked mode an initialiser that enters its own region is
        // refused here instead of waiting for itself for ever.
        detail::diag::once_entering(&flag);
        // Another thread runs the initialiser; any commit or rollback of any
        // flag wakes us and we look again.
        (void)pthread_cond_wait(&once_cv, &once_mutex);
    }
}

void commit_once_region(once_flag& flag) noexcept {
    detail::diag::once_finished(&flag);
    finish_region(flag.state, done);
}

void rollback_once_region(once_flag& flag) noexcept {
    detail::diag::once_finished(&flag);
    finish_region(flag.state, not_run);
}

}  // namespace thread_detail
}  // namespace qen_kelvo
