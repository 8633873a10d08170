// The exit work of a thread (exit callbacks, storage cleanups, exit
// notifications) on every kind of thread: what that work sees of its own
// thread, the bound on the passes of the drain, interruption during the
// drain, the order beside thread_local destructors, and the main thread,
// whose exit work is not done when the process ends.
//
// A thread that the library did not start is drained by the system, as the
// destructor of the registry's key, after the system has cleared the key;
// the scenarios here run on such threads (a std::thread, a thread made with
// pthread_create) exactly as on a library thread and must come out alike.
#include "per_thread_support.hpp"
#include "thread_sanitizer.hpp"
#include "thread_test_util.hpp"

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <limits.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// The order test hands a mutex over to a library thread's record, which the
// joining thread unlocks when it drops the record: POSIX default mutexes
// allow that on this platform and the library relies on it, but
// ThreadSanitizer reports every unlock by another thread. Its runs of this
// program suppress exactly that report, made from the record's destructor.
QK_TSAN_SUPPRESSIONS("mutex:qen_kelvo::detail::thread_data_base::~thread_data_base\n")

namespace {

namespace qk = qen_kelvo;
using qk::thread_specific_ptr;
using qk_unit::event_log;
using qk_unit::run_on;
using qk_unit::thread_kind;
using strings = std::vector<std::string>;

const auto all_kinds = ::testing::Values(thread_kind::library, thread_kind::external, thread_kind::raw_pthread);

// ---- What exit work sees ------------------------------------------------------

// What a callback or cleanup saw: its name and the three slots (each slot's
// value or "null"), with the record it found and whether interruption was
// enabled for it.
struct sight_state {
    event_log log;
    std::vector<qk::detail::thread_data_base*> records;
    int interruption_enabled = 0;
};
sight_state* sight = nullptr;

void sight_cleanup(int* p);

// Three slots at ascending addresses, so the drain cleans them up in this
// order; slots[2] is written only during the drain.
thread_specific_ptr<int> slots[3] = {thread_specific_ptr<int>(&sight_cleanup),
                                     thread_specific_ptr<int>(&sight_cleanup),
                                     thread_specific_ptr<int>(&sight_cleanup)};

void look(const std::string& who) {
    const auto show = [](int* p) { return p ? std::to_string(*p) : std::string("null"); };
    sight->log.add(who + ": " + show(slots[0].get()) + " " + show(slots[1].get()) + " " +
                   show(slots[2].get()));
    sight->records.push_back(qk::detail::get_current_thread_data());
    if (qk::this_thread::interruption_enabled()) ++sight->interruption_enabled;
}

void sight_cleanup(int* p) {
    look("cleanup " + std::to_string(*p));
    if (*p == 7) qk::this_thread::at_thread_exit([] { look("callback from cleanup"); });
    delete p;
}

class ExitWorkSight : public ::testing::TestWithParam<thread_kind> {};

// During the drain the thread's record is current on every kind of thread:
// callbacks and cleanups read the slots that are still set (a value being
// cleaned up has left its slot), write new ones, register further work in
// the same record (a callback from a callback runs in the same loop, one
// from a cleanup in the next pass), and find interruption disabled.
TEST_P(ExitWorkSight, CallbacksAndCleanupsFindTheThreadsOwnRecord) {
    sight_state state;
    sight = &state;
    qk::detail::thread_data_base* in_body = nullptr;
    run_on(GetParam(), [&] {
        slots[0].reset(new int(7));
        slots[1].reset(new int(8));
        in_body = qk::detail::get_current_thread_data();
        qk::this_thread::at_thread_exit([] {
            look("callback");
            slots[2].reset(new int(9));
            qk::this_thread::at_thread_exit([] { look("callback from callback"); });
        });
    });
    sight = nullptr;

    EXPECT_EQ(state.log.events(), (strings{"callback: 7 8 null", "callback from callback: 7 8 9",
                                           "cleanup 7: null 8 9", "cleanup 8: null null 9",
                                           "cleanup 9: null null null", "callback from cleanup: null null null"}));
    ASSERT_NE(in_body, nullptr);
    EXPECT_EQ(state.records, std::vector<qk::detail::thread_data_base*>(6, in_body));
    EXPECT_EQ(state.interruption_enabled, 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, ExitWorkSight, all_kinds, qk_unit::kind_name);

// ---- The bound on the drain's passes ----------------------------------------------

// The guide's bound: PTHREAD_DESTRUCTOR_ITERATIONS passes, one last pass for
// what is left, and what that last pass registers is dropped. A callback
// registered by a callback runs in the same pass down to as many levels.
constexpr int drain_passes = PTHREAD_DESTRUCTOR_ITERATIONS + 1;
constexpr int callback_levels = PTHREAD_DESTRUCTOR_ITERATIONS + 1;

// A slot whose cleanup takes its value out, frees it and stores a new one,
// `chain.stores` times in all (or without end). Heap values are freed before
// their successor is allocated, so the allocator is free to hand the same
// address out again; endless chains use two static values in turn, since the
// value stored by the last pass is dropped.
struct chain_state {
    int stores = 0;  // negative: without end
    int stored = 0;
    std::vector<int> cleaned;  // the number of each value, in cleanup order
    int statics[2] = {0, 0};
};
chain_state chain;

void chain_cleanup(int* p);
thread_specific_ptr<int> chain_slot(&chain_cleanup);

void store_next() {
    const int n = chain.stored++;
    if (chain.stores < 0) {
        chain.statics[n % 2] = n;
        chain_slot.reset(&chain.statics[n % 2]);
    } else {
        chain_slot.reset(new int(n));
    }
}

void chain_cleanup(int* p) {
    chain.cleaned.push_back(*p);
    // A safety stop far past the bound, so that an endless drain ends here
    // and shows up in the count instead of hanging the test.
    if (chain.cleaned.size() > 1000) return;
    EXPECT_EQ(chain_slot.release(), nullptr) << "the value being cleaned up is still in its slot";
    if (chain.stores >= 0) delete p;
    if (chain.stores < 0 || chain.stored <= chain.stores) store_next();
}

struct chain_case {
    const char* name;
    int stores;   // values stored by cleanups; negative: without end
    int cleaned;  // values cleaned up, each once, in order of storing
};

class ExitWorkBound : public ::testing::TestWithParam<thread_kind> {};

// Every value stored before or during the drain is cleaned up exactly once,
// also when its address is that of the value just freed, up to the bound;
// an endless chain ends after the last pass, identically on every kind of
// thread.
TEST_P(ExitWorkBound, ValuesStoredByCleanupsAreCleanedUpOnceUpToTheBound) {
    const chain_case cases[] = {
        {"no store", 0, 1},
        {"three stores, addresses reused", 3, 4},
        {"as many values as passes", drain_passes - 1, drain_passes},
        {"endless", -1, drain_passes},
    };
    for (const chain_case& c : cases) {
        SCOPED_TRACE(c.name);
        chain = chain_state();
        chain.stores = c.stores;
        run_on(GetParam(), [] { store_next(); });
        std::vector<int> in_order;
        for (int i = 0; i < c.cleaned; ++i) in_order.push_back(i);
        EXPECT_EQ(chain.cleaned, in_order);
    }
}

// A cleanup that stores a value in the next slot further on, without end
// (keys are only compared, so a run of addresses serves): a pass takes at
// most as many values as it began with, so each pass cleans up one value and
// the drain ends after the last pass.
char further_keys[4096];
int further_cleaned = 0;

void store_further(std::size_t i) {
    if (i >= sizeof further_keys) return;
    qk::detail::set_tss_data(&further_keys[i], qk_unit::make_cleanup([i](void*) {
                                 ++further_cleaned;
                                 store_further(i + 1);
                             }),
                             &further_keys[i], false);
}

TEST_P(ExitWorkBound, CleanupsThatStoreFurtherOnEndAfterTheLastPass) {
    further_cleaned = 0;
    run_on(GetParam(), [] { store_further(0); });
    EXPECT_EQ(further_cleaned, drain_passes);
}

// A callback that registers a copy of itself, without end: a callback
// registered by a callback runs in the same pass down to the last level,
// then in the next pass; after the last pass the copy left over is
// destroyed without being called. Every copy is destroyed.
struct endless_callback {
    std::shared_ptr<std::atomic<int>> calls;
    std::shared_ptr<int> alive;  // one reference per copy
    void operator()() const {
        if (++*calls > 1000) return;  // safety stop, far past the bound
        qk::this_thread::at_thread_exit(*this);
    }
};

TEST_P(ExitWorkBound, SelfRegisteringCallbackEndsAfterTheLastPass) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto alive = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = alive;
    run_on(GetParam(), [calls, alive]() mutable {
        qk::this_thread::at_thread_exit(endless_callback{calls, std::move(alive)});
    });
    alive.reset();
    EXPECT_EQ(calls->load(), drain_passes * callback_levels);
    EXPECT_TRUE(watch.expired()) << "a callback object was not destroyed";
}

INSTANTIATE_TEST_SUITE_P(Threads, ExitWorkBound, all_kinds, qk_unit::kind_name);

// ---- Interruption during the drain -----------------------------------------------

// Exit work runs with interruption disabled: a sleep, a join and an explicit
// interruption point in a callback and in a cleanup, with a request pending,
// neither throw into the drain (which would end the process) nor take the
// request; it is still pending when the thread has finished, and the
// thread's interruption state is as the body left it.
TEST(ExitWorkInterruption, PendingRequestStaysPendingThroughExitWork) {
    qk_test::latch registered;
    qk_test::latch interrupted;
    std::atomic<int> enabled_in_exit_work{0};
    std::atomic<int> requested_in_exit_work{0};
    std::atomic<int> done{0};
    const auto exit_work = [&] {
        if (qk::this_thread::interruption_enabled()) ++enabled_in_exit_work;
        if (qk::this_thread::interruption_requested()) ++requested_in_exit_work;
        qk::this_thread::sleep_for(std::chrono::milliseconds(1));
        qk::thread other([] { qk::this_thread::no_interruption_point::sleep_for(std::chrono::milliseconds(20)); });
        other.join();
        qk::this_thread::interruption_point();
        ++done;
    };
    static char key;
    qk::thread t([&] {
        qk::this_thread::at_thread_exit(exit_work);
        qk::detail::set_tss_data(&key, qk_unit::make_cleanup([&](void*) { exit_work(); }), &key, false);
        registered.count_down();
        ASSERT_TRUE(interrupted.wait()) << "phase: waiting for the request";
    });
    ASSERT_TRUE(registered.wait()) << "phase: registration";
    t.interrupt();
    interrupted.count_down();
    const std::shared_ptr<qk::detail::thread_data_base> record = t.get_thread_info();
    qk_test::join_or_die(t, "the thread whose exit work sleeps and joins");

    EXPECT_EQ(done.load(), 2);
    EXPECT_EQ(enabled_in_exit_work.load(), 0);
    EXPECT_EQ(requested_in_exit_work.load(), 2);
    qk::lock_guard<qk::mutex> lock(record->state_mutex);
    EXPECT_TRUE(record->interrupt_pending);
    EXPECT_TRUE(record->interrupt_allowed);
}

// ---- Order beside thread_local destructors --------------------------------------

event_log* order_log = nullptr;

struct thread_local_probe {
    bool touched = false;
    ~thread_local_probe() {
        if (!touched) return;
        order_log->add("thread_local");
        qk::this_thread::at_thread_exit([] { order_log->add("callback from thread_local"); });
    }
};

thread_local thread_local_probe local_probe;

class ExitWorkOrder : public ::testing::TestWithParam<thread_kind> {};

// A library thread drains its exit work inside its entry routine, before the
// C++ runtime destroys its thread_local objects; on any other thread the
// system runs the drain after them. A callback that a thread_local
// destructor registers therefore runs in the same drain on other threads,
// and on a library thread in a fresh record that the system drains at the
// thread's very end. The notification fires when the record goes: for a
// library thread in the join that drops the last handle, after the thread
// has ended; for any other thread at the end of its drain.
TEST_P(ExitWorkOrder, CallbacksCleanupsThreadLocalsAndNotifications) {
    event_log log;
    order_log = &log;
    qk::mutex m;
    qk::condition_variable cv;
    bool ready = false;
    bool waiting = false;
    qk::condition_variable waiting_cv;
    std::thread waiter([&] {
        qk::unique_lock<qk::mutex> lock(m);
        waiting = true;
        waiting_cv.notify_all();
        if (qk_unit::wait_for_flag(cv, lock, ready)) log.add("notification");
    });
    thread_specific_ptr<int> slot(+[](int*) { order_log->add("storage"); });
    static int value = 0;
    run_on(GetParam(), [&] {
        local_probe.touched = true;
        slot.reset(&value);
        qk::this_thread::at_thread_exit([&] { log.add("callback"); });
        qk::unique_lock<qk::mutex> lock(m);
        ASSERT_TRUE(waiting_cv.wait_until(lock, qk_unit::system_deadline(), [&] { return waiting; }));
        ready = true;
        qk::notify_all_at_thread_exit(cv, std::move(lock));
    });
    waiter.join();
    order_log = nullptr;
    if (GetParam() == thread_kind::library) {
        EXPECT_EQ(log.events(), (strings{"callback", "storage", "thread_local", "callback from thread_local",
                                         "notification"}));
    } else {
        EXPECT_EQ(log.events(), (strings{"thread_local", "callback from thread_local", "callback", "storage",
                                         "notification"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, ExitWorkOrder, all_kinds, qk_unit::kind_name);

// ---- The main thread ---------------------------------------------------------------

// As with POSIX keys, the end of the process runs no key destructors: the
// exit callbacks and stored values of the main thread (here the only thread
// of a forked child) are not run or cleaned up when it calls exit(). Either
// would end the child with another status. (The slot is never destroyed: a
// destroyed thread_specific_ptr cleans up the calling thread's value.)
TEST(ExitWorkMainThreadDeathTest, HooksAndValuesAreNotRunAtProcessExit) {
    EXPECT_EXIT(
        {
            static int value = 0;
            auto* const slot = new thread_specific_ptr<int>(+[](int*) { _exit(4); });
            slot->reset(&value);
            qk::this_thread::at_thread_exit([] { _exit(3); });
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
