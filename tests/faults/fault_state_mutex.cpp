// Faults of a record's state_mutex: pthread_mutex_lock, then
// pthread_mutex_unlock, of the mutex that guards a thread's finish, join and
// interruption state fails at each call that one operation makes on it, in
// turn (the 1st, the 2nd, ... call, through skip(n)).
//
// Operations on another thread's record, made through its handle: join and
// timed join (of a finished thread, and of a running one, which makes them
// wait), detach (of a running and of a finished thread), interrupt,
// interruption_requested, native_handle. Operation on the calling thread's
// own record: a timed condition wait with interruption enabled (its set-up,
// its tear-down, and the interruption point after it).
//
// Documented outcome: lock_error carrying the injected number in the system
// category, with "kelvo: mutex lock failed in pthread_mutex_lock" or "kelvo:
// mutex unlock failed in pthread_mutex_unlock". A failed interrupt() leaves
// the request as it was when the lock failed. A condition wait gives the
// caller's lock back, leaves the condition's inner mutex free and, wherever
// it still holds state_mutex when the failure strikes, withdraws what it
// published in the record, also when the lock of its tear-down fails.
//
// A failure of pthread_mutex_unlock that this interposer injects does not
// release the mutex (the real call is not made); where the library does not
// release it again on another path, the program does, by its own count of
// the calls. Where a failed join had claimed the thread and cannot finish
// reaping it (the documented consequence of a lock_error after the claim),
// the program reaps the native thread itself and completes the join flags.
// Then the same handle is joined (or the thread reaped), the record must be
// released by everyone (no reference left over), and a new thread starts.
//
// The two parts (handles, own_wait) run as separate tests: the program takes
// the part's name as its argument.
//
// ThreadSanitizer models every mutex: an injected lock or unlock result that
// does not match what happened makes it report errors, so its builds skip
// this program.
#include "fault_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace qk = qen_kelvo;
using qk_fault::function;
using record_ptr = std::shared_ptr<qk::detail::thread_data_base>;
using std::chrono::milliseconds;

const char* const lock_text = "kelvo: mutex lock failed in pthread_mutex_lock";
const char* const unlock_text = "kelvo: mutex unlock failed in pthread_mutex_unlock";
const int lock_numbers[] = {EINVAL, EAGAIN, EDEADLK, ENOTRECOVERABLE};
const int unlock_numbers[] = {EPERM, EINVAL};

enum class op {
    join_finished,
    join_running,
    timed_join_finished,
    timed_join_running,
    detach_running,
    detach_finished,
    interrupt,
    interruption_requested,
    native_handle,
    count
};
const char* const op_names[] = {"join (finished)",        "join (running)",
                                "timed join (finished)",  "timed join (running)",
                                "detach (running)",       "detach (finished)",
                                "interrupt",              "interruption_requested",
                                "native_handle"};

bool running_op(op o) { return o == op::join_running || o == op::timed_join_running; }
bool finished_op(op o) {
    return o == op::join_finished || o == op::timed_join_finished || o == op::detach_finished;
}

// A library thread that runs until released.
struct target {
    std::shared_ptr<qk_stress::latch> release = std::make_shared<qk_stress::latch>(1);
    qk::thread handle;
    record_ptr record;
    pthread_t native{};
    target() {
        handle = qk::thread([r = release] { r->wait(); });
        record = handle.get_thread_info();
        native = handle.native_handle();
    }
};

bool finished(const record_ptr& r) {
    qk::unique_lock<qk::mutex> lock(r->state_mutex);
    return r->finished;
}

// The driver's record, read by the releaser to tell when the driver is
// blocked in a wait.
std::atomic<qk::detail::thread_data_base*> driver_record{nullptr};

bool driver_waiting() {
    qk::detail::thread_data_base* const d = driver_record.load();
    qk::unique_lock<qk::mutex> lock(d->state_mutex);
    return d->wait_cond != nullptr;
}

// What the calling thread did to a mutex and a native thread, from the log.
struct own_calls {
    long locks = 0, unlocks = 0;
    bool joined = false, detached = false;
};
own_calls count_own(const void* m, pthread_t native) {
    own_calls c;
    for (const qk_test::call_record& r : qk_test::recorded()) {
        if (!pthread_equal(r.thread, pthread_self())) continue;
        if (r.fn == function::pthread_mutex_lock && r.target == reinterpret_cast<std::uintptr_t>(m)) ++c.locks;
        if (r.fn == function::pthread_mutex_unlock && r.target == reinterpret_cast<std::uintptr_t>(m)) ++c.unlocks;
        if (r.fn == function::pthread_join && r.target == static_cast<std::uintptr_t>(native)) c.joined = true;
        if (r.fn == function::pthread_detach && r.target == static_cast<std::uintptr_t>(native)) c.detached = true;
    }
    return c;
}

// Gives back a mutex that the calling thread still holds because an
// injected unlock failure left it locked.
void release_if_held(qk::mutex& m, function failed, const own_calls& c) {
    const long real_locks = c.locks - (failed == function::pthread_mutex_lock ? 1 : 0);
    const long real_unlocks = c.unlocks - (failed == function::pthread_mutex_unlock ? 1 : 0);
    QK_CHECK(real_locks - real_unlocks == 0 || real_locks - real_unlocks == 1, "%ld locks and %ld unlocks", real_locks,
             real_unlocks);
    if (real_locks > real_unlocks) m.unlock();
}

void run_op(op o, target& t) {
    switch (o) {
    case op::join_finished:
    case op::join_running:
        t.handle.join();
        break;
    case op::timed_join_finished:
    case op::timed_join_running: {
        const bool joined = t.handle.try_join_for(std::chrono::seconds(30));
        QK_CHECK(joined, "a timed join did not join");
        break;
    }
    case op::detach_running:
    case op::detach_finished:
        t.handle.detach();
        break;
    case op::interrupt:
        t.handle.interrupt();
        break;
    case op::interruption_requested:
        (void)t.handle.interruption_requested();
        break;
    case op::native_handle:
        QK_CHECK(pthread_equal(t.handle.native_handle(), t.native));
        break;
    case op::count:
        break;
    }
}

// One run of `o` with the k-th call of `fn` on the target's state_mutex
// failing. Returns whether the fault struck.
bool attempt(op o, function fn, unsigned k) {
    const bool locking = fn == function::pthread_mutex_lock;
    const int number = locking ? lock_numbers[k % 4] : unlock_numbers[k % 2];
    const std::string where =
        std::string(op_names[static_cast<unsigned>(o)]) + ", " + qk_test::name(fn) + " #" + std::to_string(k + 1);
    target t;
    if (finished_op(o)) {
        t.release->count_down();
        while (!finished(t.record)) qk::this_thread::no_interruption_point::sleep_for(milliseconds(1));
    }
    std::atomic<bool> op_done{false};
    std::thread releaser;
    if (running_op(o)) {
        // Releases the target once the driver waits for it.
        releaser = std::thread([&] {
            while (!op_done && !driver_waiting()) std::this_thread::sleep_for(std::chrono::microseconds(100));
            t.release->count_down();
        });
    }
    qk_test::reset();
    qk_test::start_recording();
    qk_test::script(fn, {number}, qk_test::options().on(&t.record->state_mutex).from_this_thread().skip(k));
    bool threw = false;
    try {
        run_op(o, t);
    } catch (const qk::lock_error& e) {
        threw = true;
        qk_fault::check_error(e, number, locking ? lock_text : unlock_text, where);
    }
    op_done = true;
    if (releaser.joinable()) releaser.join();
    qk_test::stop_recording();
    const bool struck = qk_test::unused(fn) == 0;
    const own_calls calls = count_own(&t.record->state_mutex, t.native);
    qk_test::reset();
    QK_CHECK(threw == struck, "%s: %s", where.c_str(), threw ? "failed without a fault" : "fault not reported");

    if (struck) {
        ++qk_fault::faults_injected;
        release_if_held(t.record->state_mutex, fn, calls);
        if (o == op::interrupt) {
            // The request is set under the lock: a failed lock leaves it unset.
            qk::unique_lock<qk::mutex> lock(t.record->state_mutex);
            QK_CHECK(t.record->interrupt_pending == !locking, "%s: interrupt_pending is %d", where.c_str(),
                     int(t.record->interrupt_pending));
        }
    }
    t.release->count_down();
    // A native thread that nobody reaped: a failed join that had claimed it,
    // or a detach that failed before it detached.
    bool reap = false;
    {
        qk::unique_lock<qk::mutex> lock(t.record->state_mutex);
        if (t.record->join_claimed && !t.record->join_completed) reap = !calls.joined;
        if (!t.record->join_claimed && !t.handle.joinable()) reap = true;
    }
    if (reap) {
        QK_CHECK(struck, "%s: a native thread left unreaped without a fault", where.c_str());
        (void)pthread_join(t.native, nullptr);
    }
    {
        qk::unique_lock<qk::mutex> lock(t.record->state_mutex);
        if (t.record->join_claimed && !t.record->join_completed) {
            t.record->join_completed = true;
            t.record->finish_condition.notify_all();
        }
    }
    if (t.handle.joinable()) {
        const bool joined = t.handle.try_join_for(qk_stress::phase_limit);
        QK_CHECK(joined, "%s: the handle could not be joined afterwards", where.c_str());
    }
    // Every other holder lets go of the record (the entry routine of a
    // detached thread as it ends).
    const auto deadline = std::chrono::steady_clock::now() + qk_stress::phase_limit;
    while (t.record.use_count() != 1 && std::chrono::steady_clock::now() < deadline) {
        qk::this_thread::no_interruption_point::sleep_for(milliseconds(1));
    }
    QK_CHECK(t.record.use_count() == 1, "%s: %ld references to the record left", where.c_str(), t.record.use_count());
    if (struck) qk_fault::check_healthy(where);
    return struck;
}

// The calling thread's own record, in a timed condition wait.
bool own_attempt(function fn, unsigned k) {
    const bool locking = fn == function::pthread_mutex_lock;
    const int number = locking ? lock_numbers[k % 4] : unlock_numbers[k % 2];
    const std::string where = std::string("own record in wait_for, ") + qk_test::name(fn) + " #" + std::to_string(k + 1);
    qk::detail::thread_data_base* const self = qk::detail::get_current_thread_data();
    qk::mutex m;
    qk::condition_variable cv;
    qk::unique_lock<qk::mutex> lock(m);
    qk_test::reset();
    qk_test::start_recording();
    qk_test::script(fn, {number}, qk_test::options().on(&self->state_mutex).from_this_thread().skip(k));
    bool threw = false;
    try {
        (void)cv.wait_for(lock, milliseconds(1));
    } catch (const qk::lock_error& e) {
        threw = true;
        qk_fault::check_error(e, number, locking ? lock_text : unlock_text, where);
    }
    qk_test::stop_recording();
    const bool struck = qk_test::unused(fn) == 0;
    const own_calls calls = count_own(&self->state_mutex, pthread_t());
    qk_test::reset();
    QK_CHECK(threw == struck, "%s: %s", where.c_str(), threw ? "failed without a fault" : "fault not reported");
    QK_CHECK(lock.owns_lock(), "%s: the caller's lock was not given back", where.c_str());
    if (!struck) return false;
    ++qk_fault::faults_injected;
    release_if_held(self->state_mutex, fn, calls);
    {
        qk::unique_lock<qk::mutex> state(self->state_mutex);
        // Wherever the failure strikes, nothing may stay published: a
        // tear-down that cannot take state_mutex withdraws the pointers
        // without it, so no later interrupt() reaches a condition that may
        // be gone.
        const bool published = self->wait_cond != nullptr || self->wait_mutex != nullptr;
        QK_CHECK(!published, "%s: the wait left its condition published in the record", where.c_str());
    }
    // The inner mutex is free: another thread can notify.
    lock.unlock();
    std::atomic<bool> notified{false};
    std::thread notifier([&] {
        cv.notify_all();
        notified = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!notified && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    QK_CHECK(notified, "%s: the condition's inner mutex was left locked", where.c_str());
    notifier.join();
    qk_fault::check_healthy(where);
    return true;
}

template <class Attempt>
unsigned sweep(Attempt attempt_k) {
    unsigned k = 0;
    while (attempt_k(k)) ++k;
    return k;
}

void drive_handles() {
    driver_record = qk::detail::get_current_thread_data();
    QK_CHECK(qk::this_thread::interruption_enabled());
    for (unsigned o = 0; o < static_cast<unsigned>(op::count); ++o) {
        const unsigned locks =
            sweep([o](unsigned k) { return attempt(static_cast<op>(o), function::pthread_mutex_lock, k); });
        const unsigned unlocks =
            sweep([o](unsigned k) { return attempt(static_cast<op>(o), function::pthread_mutex_unlock, k); });
        std::printf("  %-40s %u lock + %u unlock faults\n", op_names[o], locks, unlocks);
    }
}

void drive_own_wait() {
    QK_CHECK(qk::this_thread::interruption_enabled());
    const unsigned locks = sweep([](unsigned k) { return own_attempt(function::pthread_mutex_lock, k); });
    const unsigned unlocks = sweep([](unsigned k) { return own_attempt(function::pthread_mutex_unlock, k); });
    std::printf("  %-40s %u lock + %u unlock faults\n", "own record, timed condition wait", locks, unlocks);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string part = argc > 1 ? argv[1] : "";
    if (argc != 2 || (part != "handles" && part != "own_wait")) {
        std::fprintf(stderr, "usage: fault_state_mutex handles|own_wait\n");
        return 2;
    }
    const std::string program = "fault_state_mutex " + part;
    if (qk_test::thread_sanitizer()) {
        std::printf("%s: injected lock and unlock results confuse ThreadSanitizer: skipped\n", program.c_str());
        return qk_stress::skip_exit_code;
    }
    if (!qk_fault::need({function::pthread_mutex_lock, function::pthread_mutex_unlock, function::pthread_join,
                         function::pthread_detach},
                        program.c_str())) {
        return qk_stress::skip_exit_code;
    }
    qk_stress::watchdog dog;
    dog.arm(program, qk_stress::phase_limit);
    std::printf("%s:\n", program.c_str());
    {
        qk::thread driver(part == "handles" ? drive_handles : drive_own_wait);
        driver.join();
    }
    dog.disarm();
    std::printf("%s: passed, %lu faults injected\n", program.c_str(), qk_fault::faults_injected.load());
    return 0;
}
