// The current-thread registry and the thread-end drain: lookups on threads
// without a record, the self-owning record made for threads that the
// library did not start, its failure paths, and the order in which exit
// callbacks and storage cleanups run when a thread ends.
#include "thread_test_util.hpp"

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cerrno>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using qen_kelvo::detail::externally_launched_thread;
using qen_kelvo::detail::get_current_thread_data;
using qen_kelvo::detail::get_or_make_current_thread_data;
using qen_kelvo::detail::thread_data_base;
using qk_test::function;
using strings = std::vector<std::string>;

// Runs `f` on a new std::thread (one the library did not start) and waits
// for that thread to end, key destructors included.
template <class F>
void on_foreign_thread(F f) {
    // The callable may capture the caller's locals by reference, since the thread is joined before
    // this function returns.
    std::thread t(std::move(f));
    t.join();
}

// Compares with pthread_self(), so it has to be called on the thread whose calls are to be
// counted; entries that other threads left in the log are ignored.
std::size_t calls_from_this_thread(const std::vector<qk_test::call_record>& log, function fn) {
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [fn](const qk_test::call_record& r) {
        return r.fn == fn && pthread_equal(r.thread, pthread_self());
    }));
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override { qk_test::reset(); }
    void TearDown() override { qk_test::reset(); }
};

// ---- Lookups ----------------------------------------------------------------

TEST_F(Registry, LookupOnAFreshThreadFindsNothingAndCreatesNothing) {
    on_foreign_thread([] {
        qk_test::start_recording();
        EXPECT_EQ(get_current_thread_data(), nullptr);
        // The second lookup would return a record if the first had quietly made one.
        EXPECT_EQ(get_current_thread_data(), nullptr);
        qk_test::stop_recording();
        // Without the interposer the log stays empty, and counts of zero would prove nothing.
        if (qk_test::active(function::pthread_setspecific)) {
            const auto log = qk_test::recorded();
            EXPECT_EQ(calls_from_this_thread(log, function::pthread_setspecific), 0u);
            EXPECT_EQ(calls_from_this_thread(log, function::pthread_mutex_init), 0u);
        }
    });
}

TEST_F(Registry, GetOrMakeBuildsOneSelfOwningExternalRecord) {
    // Watches the record without owning it, so it can tell after the join whether the thread's end
    // has destroyed it.
    std::weak_ptr<thread_data_base> weak;
    on_foreign_thread([&weak] {
        thread_data_base* const first = get_or_make_current_thread_data();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(get_or_make_current_thread_data(), first);
        EXPECT_EQ(get_current_thread_data(), first);
        EXPECT_NE(dynamic_cast<externally_launched_thread*>(first), nullptr);
        // The record holds a shared_ptr to itself. This cycle keeps it alive while its thread
        // runs, and it has to be broken at the thread's end or the record would leak.
        EXPECT_EQ(first->keep_alive.get(), first);
        EXPECT_EQ(first->keep_alive.use_count(), 1) << "the record must be its only owner";
        EXPECT_EQ(first->native_thread, pthread_t(0));
        EXPECT_FALSE(first->interrupt_allowed);
        {
            qen_kelvo::lock_guard<qen_kelvo::mutex> lock(first->state_mutex);
            EXPECT_FALSE(first->interrupt_pending);
        }
        weak = first->keep_alive;
    });
    EXPECT_TRUE(weak.expired()) << "the record outlived its thread";
}

// ---- Failures while making the record ---------------------------------------

struct make_failure {
    const char* label;
    function fn;
    // How many calls of `fn` go through before the scripted failure, which selects the primitive
    // that fails.
    unsigned skip;
    int error;
    // The leading part of what(); the system's message for `error` follows it after a colon and a
    // space.
    const char* text;
};

// Lets the test framework print a parameter by its label instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const make_failure& c) { return os << c.label; }

// The skip counts follow the order in which the record's primitives are initialised. The state
// mutex is the first pthread_mutex_init and the pause mutex the third, hence 0 and 2; the two
// conditions are the first and second pthread_cond_init. Adding or reordering such members means
// changing these numbers.
const make_failure make_failures[] = {
    {"state_mutex", function::pthread_mutex_init, 0, EAGAIN,
     "qen_kelvo:: mutex constructor failed in pthread_mutex_init"},
    {"finish_condition", function::pthread_cond_init, 0, ENOMEM,
     "qen_kelvo::condition_variable::condition_variable() constructor failed in pthread_cond_init"},
    {"pause_mutex", function::pthread_mutex_init, 2, ENOMEM,
     "qen_kelvo:: mutex constructor failed in pthread_mutex_init"},
    {"pause_condition", function::pthread_cond_init, 1, EAGAIN,
     "qen_kelvo::condition_variable::condition_variable() constructor failed in pthread_cond_init"},
};

class RegistryMakeFailure : public Registry, public ::testing::WithParamInterface<make_failure> {};

TEST_P(RegistryMakeFailure, RegistersNothingAndALaterCallSucceeds) {
    const make_failure& c = GetParam();
    if (!qk_test::active(c.fn)) GTEST_SKIP() << "interposer not active for " << qk_test::name(c.fn);
    std::weak_ptr<thread_data_base> weak;
    on_foreign_thread([&] {
        // Armed inside the new thread, because the script is bound to the thread that sets it up.
        qk_test::script(c.fn, {c.error}, qk_test::options().from_this_thread().skip(c.skip));
        bool thrown = false;
        try {
            (void)get_or_make_current_thread_data();
        } catch (const qen_kelvo::thread_resource_error& e) {
            thrown = true;
            EXPECT_EQ(e.code().value(), c.error);
            EXPECT_EQ(std::string(e.what()),
                      std::string(c.text) + ": " + qen_kelvo::system::system_category().message(c.error));
        }
        EXPECT_TRUE(thrown);
        // Shows that the scripted failure was really consumed, so the skip count still points at
        // an existing call.
        EXPECT_EQ(qk_test::unused(c.fn), 0u);
        EXPECT_EQ(get_current_thread_data(), nullptr);
        // Only one error was scripted, so this attempt gets through, which shows that the failed
        // one left nothing behind that blocks a new record.
        thread_data_base* const r = qen_kelvo::detail::make_external_thread_data();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(get_current_thread_data(), r);
        EXPECT_EQ(r->keep_alive.get(), r);
        weak = r->keep_alive;
    });
    EXPECT_TRUE(weak.expired());
}

// The label becomes part of the test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EachPrimitive, RegistryMakeFailure, ::testing::ValuesIn(make_failures),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- The drain --------------------------------------------------------------

class event_log {
public:
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(e));
    }
    // Returns a copy, so a test can sort out or erase entries without touching the log.
    strings get() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    strings events_;
};

// A storage cleanup that logs its name and then does `then`.
struct logging_cleanup : qen_kelvo::detail::tss_cleanup_function {
    // The log is kept by reference and must outlive the thread whose end runs this cleanup; the
    // tests declare it before the thread.
    logging_cleanup(event_log& l, std::string n, std::function<void()> t = {})
        : log(l), name(std::move(n)), then(std::move(t)) {}
    void operator()(void*) override {
        // Logged before `then` runs, so this name comes ahead of whatever events `then` causes.
        log.add(name);
        // Calling an empty std::function would throw, and most cleanups here have no follow-up.
        if (then) then();
    }
    event_log& log;
    std::string name;
    std::function<void()> then;
};

std::shared_ptr<qen_kelvo::detail::tss_cleanup_function> logged(event_log& l, std::string n,
                                                                std::function<void()> then = {}) {
    return std::make_shared<logging_cleanup>(l, std::move(n), std::move(then));
}

void set_entry(const void* key, std::shared_ptr<qen_kelvo::detail::tss_cleanup_function> f, void* value) {
    qen_kelvo::detail::set_tss_data(key, std::move(f), value, false);
}

// Callbacks are registered as A, B, C and run from the newest: C, then B. B adds B2, which is now
// the newest and so runs before the older A. The storage entry was set first of all but comes
// last, since storage waits until no callback is left.
TEST_F(Registry, DrainRunsCallbacksNewestFirstIncludingOnesAddedByCallbacks) {
    event_log log;
    char key = 0;
    thread_data_base* seen_in_callback = nullptr;
    bool keep_alive_empty_in_callback = false;
    qen_kelvo::thread t([&] {
        namespace tt = qen_kelvo::this_thread;
        set_entry(&key, logged(log, "storage"), &key);
        tt::at_thread_exit([&] {
            log.add("A");
            seen_in_callback = get_current_thread_data();
            // A library-started thread's record does not own itself, unlike one made for a foreign
            // thread.
            keep_alive_empty_in_callback = seen_in_callback != nullptr && !seen_in_callback->keep_alive;
        });
        tt::at_thread_exit([&] {
            log.add("B");
            tt::at_thread_exit([&] { log.add("B2"); });
        });
        tt::at_thread_exit([&] { log.add("C"); });
    });
    // Taken before the join and held to the end, so the record can still be examined after its
    // thread is gone.
    const std::shared_ptr<thread_data_base> record = t.get_thread_info();
    qk_test::join_or_die(t, "the drained thread");
    EXPECT_EQ(log.get(), (strings{"C", "B", "B2", "A", "storage"}));
    // A library-started thread keeps its record through the drain.
    EXPECT_EQ(seen_in_callback, record.get());
    EXPECT_TRUE(keep_alive_empty_in_callback);
    EXPECT_EQ(record->exit_callbacks, nullptr);
    EXPECT_TRUE(record->tss_entries.empty());
    EXPECT_FALSE(record->keep_alive);
}

// The first pass runs k1, which registers a callback, then k2, which adds k0 and k5 and erases k4,
// then k3. The callback runs before storage is visited again, so k0, which lay behind the visit,
// comes after it. This gives k1, k2, k3, callback, k0, with k5 in one of two places.
TEST_F(Registry, DrainVisitsStorageInKeyOrderAndFollowsChangesMadeDuringTheVisit) {
    event_log log;
    // Elements of one array have ascending addresses, which fixes the key order that separate
    // variables would not guarantee.
    char keys[6] = {};
    const auto k = [&keys](int i) { return static_cast<void*>(&keys[i]); };
    bool erased_ran = false;
    qen_kelvo::thread t([&] {
        // Inserted out of order; visited in ascending address order.
        set_entry(k(3), logged(log, "k3"), k(3));
        set_entry(k(1), logged(log, "k1", [&] {
                      qen_kelvo::this_thread::at_thread_exit([&] { log.add("callback"); });
                  }),
                  k(1));
        set_entry(k(4), std::make_shared<logging_cleanup>(log, "k4", [&] { erased_ran = true; }), k(4));
        set_entry(k(2), logged(log, "k2", [&] {
                      set_entry(k(0), logged(log, "k0"), k(0));  // behind the visit: next pass
                      set_entry(k(5), logged(log, "k5"), k(5));  // ahead of it: this pass or the next
                      qen_kelvo::detail::erase_tss_node(k(4));   // ahead of it: never cleaned up
                  }),
                  k(2));
    });
    const std::shared_ptr<thread_data_base> record = t.get_thread_info();
    qk_test::join_or_die(t, "the drained thread");
    strings events = log.get();
    // The place of k5 is left open, so it is checked to have run exactly once and then taken out
    // before the order of the others is compared.
    EXPECT_EQ(std::count(events.begin(), events.end(), "k5"), 1);
    events.erase(std::remove(events.begin(), events.end(), "k5"), events.end());
    EXPECT_EQ(events, (strings{"k1", "k2", "k3", "callback", "k0"}));
    EXPECT_FALSE(erased_ran);
    EXPECT_TRUE(record->tss_entries.empty());
}

struct counting_cleanup : qen_kelvo::detail::tss_cleanup_function {
    std::atomic<int> calls{0};
    void operator()(void*) override { ++calls; }
};

TEST_F(Registry, DrainErasesEntriesWithoutValueOrWithoutCleanupWithoutACall) {
    const auto cleanup = std::make_shared<counting_cleanup>();
    char keys[2] = {};
    int value = 0;
    qen_kelvo::thread t([&] {
        // This entry has a cleanup but a null value, and the next one a value but no cleanup. The
        // drain must remove both without calling anything.
        qen_kelvo::detail::add_new_tss_node(&keys[0], cleanup, nullptr);
        qen_kelvo::detail::set_tss_data(&keys[1], {}, &value, false);
    });
    const std::shared_ptr<thread_data_base> record = t.get_thread_info();
    qk_test::join_or_die(t, "the drained thread");
    EXPECT_EQ(cleanup->calls, 0);
    // The record is still held by `record`, so a count of 1 means that the map itself let go of
    // the cleanup, not that the record was destroyed.
    EXPECT_EQ(cleanup.use_count(), 1) << "the map still refers to the cleanup";
    EXPECT_TRUE(record->tss_entries.empty());
}

// On a thread that the library did not start, the system runs the drain as
// the key's destructor, after clearing the thread's key value. The drain
// makes the record current again: a lookup from a callback finds it, and a
// callback registered from there joins the same record's list and runs in
// the same loop, before the storage cleanups, as on a library thread.
enum class foreign_kind { std_thread, raw_pthread };

std::ostream& operator<<(std::ostream& os, foreign_kind k) {
    return os << (k == foreign_kind::std_thread ? "std::thread" : "pthread_create");
}

class ForeignThreadDrain : public Registry, public ::testing::WithParamInterface<foreign_kind> {};

// The plain members need no lock: the thread writes them, its exit hooks included, and the test
// reads them only after the join.
struct foreign_context {
    event_log log;
    char key = 0;
    bool callback_ran = false;
    thread_data_base* lookup_in_callback = nullptr;
    thread_data_base* lookup_in_body = nullptr;
    std::weak_ptr<thread_data_base> record;
};

void foreign_body(foreign_context& c) {
    // On a thread without a record this first registration makes one, so it must come before the
    // lookup below, whose result is dereferenced.
    qen_kelvo::this_thread::at_thread_exit([&c] {
        c.callback_ran = true;
        c.log.add("callback");
        c.lookup_in_callback = get_current_thread_data();
        // Registered while the drain is already running. It has to join the same record's list,
        // and so runs ahead of the storage cleanup.
        qen_kelvo::this_thread::at_thread_exit([&c] { c.log.add("late callback"); });
    });
    set_entry(&c.key, logged(c.log, "storage"), &c.key);
    c.lookup_in_body = get_current_thread_data();
    // Stored as a weak reference, because a shared one in the context would keep the record alive
    // past its thread.
    c.record = c.lookup_in_body->keep_alive;
}

TEST_P(ForeignThreadDrain, RunsHooksAtExitAndDestroysTheRecord) {
    foreign_context c;
    if (GetParam() == foreign_kind::std_thread) {
        std::thread t([&c] { foreign_body(c); });
        t.join();
    } else {
        pthread_t t;
        ASSERT_EQ(pthread_create(
                      &t, nullptr,
                      [](void* p) -> void* {
                          // The lambda captures nothing, so it converts to the function pointer
                          // that pthread_create() takes, and the context travels through the void
                          // pointer.
                          foreign_body(*static_cast<foreign_context*>(p));
                          return nullptr;
                      },
                      &c),
                  0);
        ASSERT_EQ(pthread_join(t, nullptr), 0);
    }
    EXPECT_TRUE(c.callback_ran);
    EXPECT_NE(c.lookup_in_body, nullptr);
    // The same address in both places shows that the drain made the original record current again
    // instead of letting the lookup fail or a second record appear.
    EXPECT_EQ(c.lookup_in_callback, c.lookup_in_body);
    EXPECT_EQ(c.log.get(), (strings{"callback", "late callback", "storage"}));
    EXPECT_TRUE(c.record.expired()) << "the record outlived its thread";
}

INSTANTIATE_TEST_SUITE_P(Launchers, ForeignThreadDrain,
                         ::testing::Values(foreign_kind::std_thread, foreign_kind::raw_pthread),
                         [](const auto& info) {
                             // The printed form "std::thread" contains colons, which a test name
                             // may not, so the suffixes are spelled out here.
                             return info.param == foreign_kind::std_thread ? "std_thread" : "raw_pthread";
                         });

}  // namespace
