// fork() while library threads run.
//
// Library threads sleep, wait on a condition, join each other and pass
// explicit interruption points while another thread forks. The child has
// only the forking thread; it must be able to use the library at once:
// start, interrupt and join threads, wait on conditions (untimed and timed),
// run once regions, sleep, and find its own record. The parent's threads
// are unaffected: each is interrupted and joined afterwards. The fork is made
// from the main thread (which has no record until it needs one), from a
// thread the library started (whose record the child inherits) and from a
// std::thread.
#include "reliability_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace qk = qen_kelvo;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

// What the child does with the library. Returns its exit status.
int use_library_in_child() {
    // Threads start, are woken by a notification and joined.
    qk::mutex m;
    qk::condition_variable cv;
    int arrived = 0;
    bool go = false;
    std::vector<qk::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            qk::unique_lock<qk::mutex> lock(m);
            ++arrived;
            cv.notify_all();
            cv.wait(lock, [&] { return go; });
        });
    }
    {
        qk::unique_lock<qk::mutex> lock(m);
        QK_CHILD_CHECK(cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 4; }),
                       "the child's threads did not arrive: %d", arrived);
        go = true;
    }
    cv.notify_all();
    for (qk::thread& t : threads) t.join();

    // A blocked thread is interrupted.
    std::atomic<bool> interrupted{false};
    qk::thread sleeper([&] {
        try {
            qk::this_thread::sleep_for(std::chrono::hours(1));
        } catch (const qk::thread_interrupted&) {
            interrupted = true;
        }
    });
    sleeper.interrupt();
    sleeper.join();
    QK_CHILD_CHECK(interrupted, "a sleeping thread of the child was not interrupted");

    // Timed waits, sleeps, a once region.
    {
        qk::unique_lock<qk::mutex> lock(m);
        const auto begin = steady::now();
        QK_CHILD_CHECK(!cv.wait_for(lock, milliseconds(5), [] { return false; }), "a false predicate came true");
        QK_CHILD_CHECK(steady::now() - begin >= milliseconds(5), "a timed wait of the child ended early");
    }
    const auto begin = steady::now();
    qk::this_thread::sleep_for(milliseconds(5));
    QK_CHILD_CHECK(steady::now() - begin >= milliseconds(5), "a sleep of the child ended early");
    qk::once_flag flag;
    int runs = 0;
    for (int i = 0; i < 3; ++i) qk::call_once(flag, [&] { ++runs; });
    QK_CHILD_CHECK(runs == 1, "a once region of the child ran %d times", runs);
    // The forking thread's own record, made now or inherited.
    qk::this_thread::interruption_point();
    QK_CHILD_CHECK(qk::detail::get_or_make_current_thread_data() != nullptr, "the child has no record");
    return 0;
}

// Library threads busy with every kind of wait while the fork happens.
class busy_parent {
public:
    busy_parent() {
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([] { qk::this_thread::sleep_for(std::chrono::hours(1)); });
            threads_.emplace_back([this] {
                qk::unique_lock<qk::mutex> lock(m_);
                for (;;) cv_.wait(lock);
            });
            threads_.emplace_back([] {
                for (;;) qk::this_thread::interruption_point();
            });
        }
        // One thread joins another (which sleeps until interrupted).
        std::shared_ptr<qk::detail::thread_data_base> target = threads_.front().get_thread_info();
        threads_.emplace_back([target] {
            qk::thread other(qk::detail::adopt_record, target);
            qk::this_thread::disable_interruption off;
            other.join();
        });
    }
    ~busy_parent() {
        for (qk::thread& t : threads_) t.interrupt();
        for (qk::thread& t : threads_) {
            EXPECT_TRUE(t.try_join_for(qk_stress::phase_limit)) << "a parent thread did not end after the fork";
            if (t.joinable()) t.detach();
        }
    }

private:
    qk::mutex m_;
    qk::condition_variable cv_;
    std::vector<qk::thread> threads_;
};

int fork_and_check(const char* from) {
    return qk_reliability::run_in_child(from, qk_stress::phase_limit, use_library_in_child);
}

TEST(Fork, ChildUsesTheLibraryWhileParentThreadsRun) {
    // ThreadSanitizer does not support starting threads in the child of a
    // multithreaded process, and AddressSanitizer's runtime can be left
    // holding a lock of a parent's thread there: the children hang in the
    // runtime, not in the library.
    if (qk_stress::sanitized) GTEST_SKIP() << "the sanitizer runtimes do not support threads after such a fork";
    const unsigned rounds = qk_stress::iterations(10, 3);
    for (unsigned r = 0; r < rounds; ++r) {
        SCOPED_TRACE("round " + std::to_string(r));
        busy_parent parent;
        // Let the parent's threads get into their waits now and then; the
        // outcome must not depend on it.
        if (r % 2 == 1) std::this_thread::sleep_for(milliseconds(2));
        EXPECT_EQ(fork_and_check("fork from the main thread"), 0);

        int status = -1;
        qk::thread library_thread([&] { status = fork_and_check("fork from a library thread"); });
        library_thread.join();
        EXPECT_EQ(status, 0);

        status = -1;
        std::thread std_thread([&] { status = fork_and_check("fork from a std::thread"); });
        std_thread.join();
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
