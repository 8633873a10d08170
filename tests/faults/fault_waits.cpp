// Wait faults: the native condition waits fail inside the library's blocking
// operations.
//
//   * pthread_cond_wait inside a join, at both of its waits: for the thread
//     to finish (where the joiner's waits are interruption points: a joiner
//     that cannot be interrupted blocks in pthread_join alone, checked too),
//     and for another joiner that is reaping the thread;
//   * pthread_cond_wait returning EINTR inside a join: retried, not reported;
//   * pthread_cond_timedwait inside timed joins on the system clock and
//     pthread_cond_clockwait inside those on the steady clock (one native
//     wait each), EINTR included (a timed wait reports it); ETIMEDOUT is a
//     timeout, not a failure;
//   * both waits inside interruptible sleeps (a sleep_for waits on the
//     steady clock, a system-clock sleep_until on the real-time clock),
//     condition waits and future waits, on a thread whose waits are
//     interruption points.
// The joins run on the initial thread (no record: plain waits) and again on a
// library thread (waits armed for interruption).
//
// Documented outcome: condition_error carrying the native result in the
// system category, with the text of the wait that failed; the caller's lock
// is held again when it leaves a condition wait; a join leaves the handle
// and the join flags as they were, so a later join succeeds; a sleep leaves
// its pause mutex free; a future stays valid and can still be read.
#include "fault_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace qk = qen_kelvo;
using qk_fault::function;
using std::chrono::milliseconds;

const char* const wait_text = "qen_kelvo::condition_variable::wait failed in pthread_cond_wait";
const char* const timed_text = "qen_kelvo::condition_variable::do_wait_until failed in pthread_cond_timedwait";
const char* const monotonic_text =
    "qen_kelvo::condition_variable::do_wait_until failed in pthread_cond_clockwait";

std::atomic<unsigned long> eintr_retries{0};
std::atomic<unsigned long> timeouts{0};

qk_test::options mine() { return qk_test::options().from_this_thread(); }

// A library thread that runs until released.
struct blocked_target {
    qk_stress::latch release{1};
    qk::thread t;
    blocked_target() : t([this] { release.wait(); }) {}
    ~blocked_target() {
        release.count_down();
        if (t.joinable()) {
            const bool joined = t.try_join_for(qk_stress::phase_limit);
            QK_CHECK(joined, "a target thread did not end");
        }
    }
};

bool claimed(const std::shared_ptr<qk::detail::thread_data_base>& r) {
    qk::unique_lock<qk::mutex> lock(r->state_mutex);
    return r->join_claimed;
}

void expect_join_untouched(qk::thread& t, const std::string& where) {
    QK_CHECK(t.joinable(), "%s: the handle was emptied", where.c_str());
    QK_CHECK(!claimed(t.get_thread_info()), "%s: the join was claimed", where.c_str());
}

// Blocks a thread's exit (after its record is finished) until released: a
// joiner that claimed it then sits in pthread_join.
qk_stress::latch* exit_gate = nullptr;
struct exit_blocker {
    qk_stress::latch* gate;
    ~exit_blocker() { gate->wait(); }
};

// `untimed_join_waits`: whether an untimed join on this thread waits on the
// record's condition (it does where its waits are interruption points; a
// joiner that cannot be interrupted claims the join and blocks in
// pthread_join alone).
void join_faults(const char* on, bool untimed_join_waits) {
    const std::string side = std::string(" (joiner: ") + on + ")";
    if (!untimed_join_waits) {
        // No condition wait at all: a scripted failure of it stays unused
        // and the join succeeds once the thread ends.
        blocked_target target;
        qk_test::script(function::pthread_cond_wait, {EINVAL}, mine());
        std::thread releaser([&] {
            std::this_thread::sleep_for(milliseconds(20));
            target.release.count_down();
        });
        target.t.join();
        releaser.join();
        QK_CHECK(!target.t.joinable(), "join%s: the handle was not emptied", side.c_str());
        QK_CHECK(qk_test::unused(function::pthread_cond_wait) == 1,
                 "join%s: the untimed join waited on a condition", side.c_str());
        qk_test::reset();
    }
    // The wait for the end of the thread.
    for (const int number : {EINVAL, EPERM, ENOTRECOVERABLE}) {
        if (!untimed_join_waits) break;
        const std::string where = "join, pthread_cond_wait -> " + std::to_string(number) + side;
        blocked_target target;
        qk_test::script(function::pthread_cond_wait, {number}, mine());
        qk_fault::expect_error<qk::condition_error>([&] { target.t.join(); }, number, wait_text, where);
        expect_join_untouched(target.t, where);
        ++qk_fault::faults_injected;
        qk_test::reset();
    }
    // EINTR is retried: the join goes on waiting and returns normally.
    if (untimed_join_waits) {
        blocked_target target;
        qk_test::script(function::pthread_cond_wait, {EINTR, EINTR, qk_test::real}, mine());
        std::thread releaser([&] {
            while (qk_test::unused(function::pthread_cond_wait) != 0) std::this_thread::yield();
            target.release.count_down();
        });
        target.t.join();
        releaser.join();
        QK_CHECK(!target.t.joinable());
        eintr_retries += 2;
        qk_test::reset();
    }
    // The wait for another joiner that is reaping the thread, in a join and
    // in a timed join.
    for (const bool timed : {false, true}) {
        const std::string where =
            std::string(timed ? "timed join" : "join") + " behind another joiner, pthread_cond_wait -> EINVAL" + side;
        qk_stress::latch gate(1);
        exit_gate = &gate;
        qk::thread target([] { thread_local exit_blocker blocker{exit_gate}; (void)blocker; });
        qk::thread other(qk::detail::adopt_record, target.get_thread_info());
        qk::thread reaper([&other] { other.join(); });
        while (!claimed(target.get_thread_info())) qk::this_thread::no_interruption_point::sleep_for(milliseconds(1));
        qk_test::script(function::pthread_cond_wait, {EINVAL}, mine());
        if (timed) {
            qk_fault::expect_error<qk::condition_error>(
                [&] { (void)target.try_join_for(std::chrono::seconds(30)); }, EINVAL, wait_text, where);
        } else {
            qk_fault::expect_error<qk::condition_error>([&] { target.join(); }, EINVAL, wait_text, where);
        }
        QK_CHECK(target.joinable(), "%s: the handle was emptied", where.c_str());
        ++qk_fault::faults_injected;
        qk_test::reset();
        gate.count_down();
        reaper.join();
        target.join();  // the other joiner has reaped it: returns at once
        exit_gate = nullptr;
    }
    // Timed joins: a single real-time wait ...
    for (const int number : {EINVAL, EPERM, EINTR}) {
        const std::string where = "timed join until, pthread_cond_timedwait -> " + std::to_string(number) + side;
        blocked_target target;
        qk_test::script(function::pthread_cond_timedwait, {number}, mine());
        qk_fault::expect_error<qk::condition_error>(
            [&] { (void)target.t.try_join_until(std::chrono::system_clock::now() + std::chrono::seconds(30)); },
            number, timed_text, where);
        expect_join_untouched(target.t, where);
        ++qk_fault::faults_injected;
        qk_test::reset();
    }
    {
        blocked_target target;
        qk_test::script(function::pthread_cond_timedwait, {ETIMEDOUT}, mine());
        const bool joined = target.t.try_join_until(std::chrono::system_clock::now() + std::chrono::seconds(30));
        QK_CHECK(!joined, "ETIMEDOUT is a timeout");
        expect_join_untouched(target.t, "timed join, ETIMEDOUT" + side);
        ++timeouts;
        qk_test::reset();
    }
    // A timed join on the steady clock waits on CLOCK_MONOTONIC, in one
    // native wait (no real-time slices).
    for (const int number : {EINVAL, EPERM, EINTR}) {
        const std::string where = "timed join for, pthread_cond_clockwait -> " + std::to_string(number) + side;
        blocked_target target;
        qk_test::script(function::pthread_cond_clockwait, {number}, mine());
        qk_fault::expect_error<qk::condition_error>([&] { (void)target.t.try_join_for(std::chrono::seconds(30)); },
                                                    number, monotonic_text, where);
        expect_join_untouched(target.t, where);
        QK_CHECK(qk_test::calls(function::pthread_cond_timedwait) == 0, "%s: a real-time wait was made",
                 where.c_str());
        ++qk_fault::faults_injected;
        qk_test::reset();
    }
    {
        blocked_target target;
        qk_test::script(function::pthread_cond_clockwait, {ETIMEDOUT}, mine());
        const bool joined = target.t.try_join_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        QK_CHECK(!joined, "ETIMEDOUT of the monotonic wait is a timeout");
        expect_join_untouched(target.t, "timed join on the steady clock, ETIMEDOUT" + side);
        ++timeouts;
        qk_test::reset();
    }
    qk_fault::check_healthy(std::string("join faults") + side);
}

// The waits of a thread whose waits are interruption points.
void armed_wait_faults() {
    QK_CHECK(qk::this_thread::interruption_enabled());
    for (const int number : {EINVAL, EPERM}) {
        const std::string n = " -> " + std::to_string(number);
        qk_test::script(function::pthread_cond_clockwait, {number}, mine());
        qk_fault::expect_error<qk::condition_error>([] { qk::this_thread::sleep_for(milliseconds(50)); }, number,
                                                    monotonic_text, "sleep_for, pthread_cond_clockwait" + n);
        qk_test::script(function::pthread_cond_timedwait, {number}, mine());
        qk_fault::expect_error<qk::condition_error>(
            [] { qk::this_thread::sleep_until(std::chrono::system_clock::now() + milliseconds(50)); }, number,
            timed_text, "sleep_until, pthread_cond_timedwait" + n);
        // The pause mutex is free again: a sleep still works.
        qk::this_thread::sleep_for(milliseconds(1));

        qk::mutex m;
        qk::condition_variable cv;
        qk::unique_lock<qk::mutex> lock(m);
        qk_test::script(function::pthread_cond_clockwait, {number}, mine());
        qk_fault::expect_error<qk::condition_error>([&] { (void)cv.wait_for(lock, milliseconds(50)); }, number,
                                                    monotonic_text, "condition wait_for" + n);
        QK_CHECK(lock.owns_lock(), "condition wait_for: the caller's lock was not taken again");
        qk_test::script(function::pthread_cond_timedwait, {number}, mine());
        qk_fault::expect_error<qk::condition_error>(
            [&] { (void)cv.wait_until(lock, std::chrono::system_clock::now() + milliseconds(50)); }, number,
            timed_text, "condition wait_until system clock" + n);
        QK_CHECK(lock.owns_lock(), "condition wait_until: the caller's lock was not taken again");
        qk_test::script(function::pthread_cond_wait, {number}, mine());
        qk_fault::expect_error<qk::condition_error>([&] { cv.wait(lock); }, number, wait_text, "condition wait" + n);
        QK_CHECK(lock.owns_lock(), "condition wait: the caller's lock was not taken again");
        lock.unlock();

        qk::promise<int> p;
        qk::future<int> f = p.get_future();
        qk_test::script(function::pthread_cond_clockwait, {number}, mine());
        qk_fault::expect_error<qk::condition_error>([&] { (void)f.wait_for(milliseconds(50)); }, number,
                                                    monotonic_text, "future wait_for" + n);
        qk_test::script(function::pthread_cond_wait, {number}, mine());
        qk_fault::expect_error<qk::condition_error>([&] { f.wait(); }, number, wait_text, "future wait" + n);
        QK_CHECK(f.valid(), "a failed future wait left the future without a state");
        p.set_value(number);
        QK_CHECK(f.get() == number);
        qk_fault::faults_injected += 7;
        qk_test::reset();
    }
}

}  // namespace

int main() {
    if (!qk_fault::need({function::pthread_cond_wait, function::pthread_cond_timedwait,
                         function::pthread_cond_clockwait},
                        "fault_waits")) {
        return qk_stress::skip_exit_code;
    }
    // Make the registry's key now: a first lookup racing with a new thread's
    // registration would wait in the once region's own pthread_cond_wait and
    // take a result scripted for the wait under test.
    (void)qk::detail::get_current_thread_data();
    qk_stress::watchdog dog;
    dog.arm("fault_waits: joins on the initial thread", qk_stress::phase_limit);
    join_faults("the initial thread", false);
    dog.arm("fault_waits: joins on a library thread", qk_stress::phase_limit);
    {
        qk::thread driver([] { join_faults("a library thread", true); });
        driver.join();
    }
    dog.arm("fault_waits: waits of a library thread", qk_stress::phase_limit);
    {
        qk::thread driver(armed_wait_faults);
        driver.join();
    }
    qk_fault::check_healthy("wait faults");
    dog.disarm();
    std::printf("fault_waits: passed, %lu faults injected\n", qk_fault::faults_injected.load());
    qk_stress::figure("EINTR results retried by a join", eintr_retries);
    qk_stress::figure("ETIMEDOUT results taken as timeouts", timeouts);
    return 0;
}
