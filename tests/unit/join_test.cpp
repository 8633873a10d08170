// Joining and detaching: the join-flag protocol when joins and detaches of
// one record meet, timed joins, interruption of a blocked join, destruction
// of the record inside the join that releases it last, the errors of the
// public join, and the handle queries.
#include "test_time.hpp"
#include "wait_test_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using namespace qk_unit;
using qen_kelvo::mutex;
using qen_kelvo::thread;
using qen_kelvo::thread_interrupted;
using qen_kelvo::thread_resource_error;
using qen_kelvo::unique_lock;
using qk_time::deadline_after;
using qen_kelvo::detail::thread_data_base;
using qk_test::function;

using steady_hours = std::chrono::time_point<std::chrono::steady_clock, std::chrono::hours>;

// A record whose body waits until the test releases it.
class gated_record final : public thread_data_base {
public:
    // The event is shared between the test and the body, so it stays alive until the later of the
    // two has let go of it.
    explicit gated_record(std::shared_ptr<event> go) : go_(std::move(go)) {}
    // A wait that gives up is reported as a failure, but run() still returns, so the thread ends
    // and can be joined either way.
    void run() override {
        if (!go_->wait()) {
            ADD_FAILURE() << "a gated record was never released";
        }
    }

private:
    std::shared_ptr<event> go_;
};

// Both flags are read under one hold of the state lock, so the pair is from one moment. (false,
// false) means nobody has claimed the join, (true, false) that a caller is at work on it, and
// (true, true) that the native thread has been joined or detached.
bool flags(thread_data_base& r, bool claimed, bool completed) {
    return under_state_lock(r, [&](auto& x) { return x.join_claimed == claimed && x.join_completed == completed; });
}

// This tells that the record has been marked finished, which is separate from the join flags: a
// finished thread still has to be joined or detached by someone.
bool finished(thread_data_base& r) {
    return under_state_lock(r, [](auto& x) { return x.finished; });
}

// pthread_join plus pthread_detach calls on one native thread, or -1 when the
// interposer does not see them in this build.
long reaps(pthread_t native) {
    // Both functions must be visible for the sum to mean anything, so callers check for a result
    // of 0 or more before comparing it.
    if (!qk_test::active(function::pthread_join) || !qk_test::active(function::pthread_detach)) return -1;
    const auto v = static_cast<unsigned long>(native);
    return static_cast<long>(qk_test::calls_on_value(function::pthread_join, v) +
                             qk_test::calls_on_value(function::pthread_detach, v));
}

// ---- Many joins and detaches on one record ------------------------------------------

struct join_mix {
    const char* name;
    // The three counts divide the handle indexes in this order. With {1, 1, 3}, handle 0 is
    // joined, handle 1 is joined with a deadline, and handles 2 to 4 are detached.
    int joiners;
    int timed_joiners;
    int detaches;
};

class JoinsMeet : public ::testing::TestWithParam<join_mix> {};

// The state of one round. When a round fails with threads stuck in it, the
// state is left to them (leaked) rather than destroyed under their feet.
struct meeting {
    // Must stay declared before record, whose initializer copies it: members are initialized in
    // the order of declaration.
    std::shared_ptr<event> go = std::make_shared<event>();
    record_ptr record = std::make_shared<gated_record>(go);
    std::vector<thread> h;  // handles of the one record
    // Worker i uses handle i and no other, because a handle object belongs to one thread at a
    // time.
    std::vector<thread> workers;
    // Holds all workers back until they exist, so that their joins and detaches reach the record
    // close together.
    event start;
    // Workers update these at the same time, hence atomics. Raising done is a worker's last access
    // to the meeting, so done == handles means that nobody still needs it.
    std::atomic<int> bad_results{0}, returned_early{0}, done{0};
};

// Every caller gets its own handle of one record, all are let go together, and the native reaping
// calls are then counted. Whatever the mix and whoever comes first, that count must be one and
// both flags must end up set.
TEST_P(JoinsMeet, ExactlyOneCallerReapsTheThread) {
    const join_mix mix = GetParam();
    const int handles = mix.joiners + mix.timed_joiners + mix.detaches;
    const int joins = mix.joiners + mix.timed_joiners;
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        // Rounds 0, 3, 6 and so on, 8 of the 24, let the callers meet on a finished thread. The
        // other 16 let them meet on one that is still running.
        const bool finish_first = round % 3 == 0;
        // Counts are kept by pthread_t value, and the system may give a later thread the value of
        // one already reaped, so each round has to start from zero.
        qk_test::reset();
        auto owner = std::make_unique<meeting>();
        // Workers capture this plain pointer and own nothing, which leaves the decision to destroy
        // or leak the meeting with the test thread.
        meeting* const m = owner.get();
        m->h.emplace_back(qen_kelvo::detail::adopt_record, m->record);
        ASSERT_TRUE(m->h[0].start_thread_noexcept());
        // All handles are added before the first worker starts, since growing the vector may move
        // the elements that workers refer to by index.
        for (int i = 1; i < handles; ++i) m->h.emplace_back(qen_kelvo::detail::adopt_record, m->record);
        // Read now, because a handle that has been joined or detached no longer names a thread.
        const pthread_t native = m->h[0].native_handle();

        // The workers are created while the target is still unreaped, so none of them can be given
        // its pthread_t value and disturb the count.
        for (int i = 0; i < handles; ++i) {
            m->workers.emplace_back([m, mix, i] {
                if (!m->start.wait()) return;
                if (i < mix.joiners) {
                    if (!m->h[i].join_noexcept()) ++m->bad_results;
                } else if (i < mix.joiners + mix.timed_joiners) {
                    bool joined = false;
                    // Two results are checked: the return value is false for a handle without a
                    // thread, and joined stays false when the deadline passes first.
                    if (!m->h[i].do_try_join_until_noexcept(deadline_after(patience), joined) || !joined) {
                        ++m->bad_results;
                    }
                } else {
                    // A detach that finds the join claimed returns without waiting, possibly while
                    // the flags are still (true, false). That is why the flag check below covers
                    // the joins alone.
                    m->h[i].detach();
                }
                // A join returns only once the native thread is taken care of.
                if (i < mix.joiners + mix.timed_joiners && !flags(*m->record, true, true)) ++m->returned_early;
                ++m->done;
            });
        }
        if (finish_first) {
            m->go->set();
            EXPECT_TRUE(eventually([&] { return finished(*m->record); }));
        }
        // In a finish_first round the target has already ended by now. Otherwise it is still
        // waiting for go, and the joins have to block.
        m->start.set();
        if (!finish_first) {
            // Let the joiners block on the unfinished thread (or a detach win).
            (void)eventually([&] {
                // Counts the workers that have published a wait. With {2, 0, 2} a winning detach
                // lets the joins return without blocking, so 2 may not be reached; the wait is
                // therefore bounded and its result ignored. With no joiners, 0 == 0 ends it at
                // once.
                int blocked = 0;
                for (int i = 0; i < joins; ++i) blocked += published(*m->workers[i].get_thread_info());
                return blocked == joins;
            }, 2s);
            m->go->set();
        }
        // Joining the workers directly could hang on a stuck one, so their progress is polled with
        // a limit first.
        if (!eventually([&] { return m->done == handles; })) {
            // Giving up ownership leaks the meeting on purpose: stuck workers still use its
            // handles, events and counters.
            owner.release();
            FAIL() << "a join never returned";
        }
        for (thread& w : m->workers) w.join();
        EXPECT_EQ(m->bad_results, 0);
        EXPECT_EQ(m->returned_early, 0);
        // The callers that did not reap the thread must have had their handles emptied too.
        for (thread& x : m->h) {
            EXPECT_FALSE(x.joinable());
        }
        // This holds as well when a detach won, since detach marks the join both claimed and
        // completed.
        EXPECT_TRUE(flags(*m->record, true, true));
        const long n = reaps(native);
        if (n >= 0) {
            EXPECT_EQ(n, 1) << "pthread_join/pthread_detach calls for one native thread";
        }
        for (thread& x : m->h) {
            if (x.joinable()) x.detach();  // already reported
        }
    }
}

// The name ends up in the test's name, so it has to be unique and made of letters, digits and
// underscores. In the last mix there is no joiner, so the single reaping call has to be a
// pthread_detach.
INSTANTIATE_TEST_SUITE_P(Mixes, JoinsMeet,
                         ::testing::Values(join_mix{"joins", 4, 0, 0}, join_mix{"joins_and_timed", 2, 2, 0},
                                           join_mix{"joins_and_detaches", 2, 0, 2},
                                           join_mix{"all_kinds", 1, 1, 3}, join_mix{"detaches", 0, 0, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A join that finds another joiner at work ------------------------------------------

// The other joiner is played by the test: it claims the join under the
// record's lock, as a joiner does before pthread_join. A timed join then
// waits for join_completed without regard to its deadline, however past.
struct timed_form {
    const char* name;
    // A plain function pointer is enough because the lambdas in the tables capture nothing.
    bool (*join)(thread&);  // true: joined
};

// Each deadline is already reached when the call is made: the epoch, now, one second ago or one
// hour ago. The table serves both the test with another joiner at work and the one with a finished
// thread.
const timed_form past_deadline_forms[] = {
    {"do_try_join_until_epoch",
     [](thread& t) {
         // Starts as false, so a call that returns true without writing its argument is not taken
         // for a join.
         bool joined = false;
         return t.do_try_join_until_noexcept(timespec{0, 0}, joined) && joined;
     }},
    {"try_join_for_zero", [](thread& t) { return t.try_join_for(std::chrono::seconds(0)); }},
    {"try_join_for_negative", [](thread& t) { return t.try_join_for(std::chrono::seconds(-1)); }},
    {"try_join_until_system_past",
     [](thread& t) { return t.try_join_until(std::chrono::system_clock::now() - std::chrono::hours(1)); }},
    {"try_join_until_steady_past",
     [](thread& t) { return t.try_join_until(std::chrono::steady_clock::now() - std::chrono::hours(1)); }},
};

class JoinerAtWork : public ::testing::TestWithParam<timed_form> {};

// The record is put into the state (true, false) by hand. The timed join must then block until the
// test sets join_completed, and must return true without reaping the thread itself.
TEST_P(JoinerAtWork, TimedJoinWaitsForItRegardlessOfItsDeadline) {
    auto go = std::make_shared<event>();
    record_ptr record = std::make_shared<gated_record>(go);
    thread first(qen_kelvo::detail::adopt_record, record);
    ASSERT_TRUE(first.start_thread_noexcept());
    thread second(qen_kelvo::detail::adopt_record, record);
    // The test needs this value for its own pthread_join, which it makes in the other joiner's
    // place.
    const pthread_t native = first.native_handle();
    go->set();
    // The thread has to be finished before the claim is made, so that the claim is the one thing
    // left for the timed join to wait for.
    ASSERT_TRUE(eventually([&] { return finished(*record); }));
    under_state_lock(*record, [](auto& r) { return r.join_claimed = true; });
    // Counting starts here, so the test's own pthread_join is the one call expected at the end.
    qk_test::reset();

    std::atomic<bool> returned{false}, joined{false};
    gated_thread timed([&] {
        joined = GetParam().join(second);
        returned = true;
    });
    timed.release();
    // Accepting returned as well ends the polling at once when the join gives up too early; the
    // check after the pause then reports it.
    ASSERT_TRUE(eventually([&] { return published(timed.record()) || returned; }));
    // Gives a join that wrongly honours its past deadline time to return before the check.
    pause_for(20ms);
    EXPECT_FALSE(returned) << "the timed join gave up while another joiner was at work";

    // The other joiner's work: reap, then mark the join completed.
    ASSERT_EQ(pthread_join(native, nullptr), 0);
    // The flag changes under the state lock, so the waiting join cannot check it, miss the
    // notification and then go to sleep.
    under_state_lock(*record, [](auto& r) {
        r.join_completed = true;
        r.finish_condition.notify_all();
        return 0;
    });
    ASSERT_TRUE(timed.finish());
    EXPECT_TRUE(joined);
    EXPECT_FALSE(second.joinable());
    const long n = reaps(native);
    if (n >= 0) {
        EXPECT_EQ(n, 1) << "the waiting joiner reaped the thread as well";
    }
    first.join();  // (true, true): returns at once, without a second pthread_join
    // The count has to stay at 1 after the late join too: a second pthread_join on the same native
    // thread would be undefined behaviour.
    if (reaps(native) >= 0) {
        EXPECT_EQ(reaps(native), 1);
    }
    if (second.joinable()) second.detach();  // already reported
}

INSTANTIATE_TEST_SUITE_P(Forms, JoinerAtWork, ::testing::ValuesIn(past_deadline_forms),
                         [](const auto& info) { return std::string(info.param.name); });

// A timed join with a past deadline on a thread that has finished joins it.
class PastDeadlineOnFinished : public ::testing::TestWithParam<timed_form> {};

// The end of the thread counts for more than the deadline. try_join_for(0) joins here, while the
// same call on a running thread times out in DeadlineFirst.
TEST_P(PastDeadlineOnFinished, JoinsIt) {
    gated_thread t([] {});
    t.release();
    ASSERT_TRUE(eventually([&] { return finished(t.record()); }));
    // Taken before the join, which empties the handle.
    const pthread_t native = t.handle().native_handle();
    qk_test::reset();
    EXPECT_TRUE(GetParam().join(t.handle()));
    EXPECT_FALSE(t.handle().joinable());
    EXPECT_TRUE(flags(t.record(), true, true));
    const long n = reaps(native);
    if (n >= 0) {
        EXPECT_EQ(n, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, PastDeadlineOnFinished, ::testing::ValuesIn(past_deadline_forms),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A deadline that passes first --------------------------------------------------------

struct timeout_case {
    const char* name;
    bool (*short_join)(thread&);  // the deadline passes before the thread ends
    bool (*long_join)(thread&);   // the thread ends before the deadline
};

// Each entry pairs a deadline that is too short for a gated thread with one that is long enough
// once the gate is open. Zero, negative and extreme values are there to test the conversion to an
// absolute time.
const timeout_case timeout_cases[] = {
    {"do_try_join_until",
     [](thread& t) {
         // Starts as true, so the call has to write false when it times out.
         bool joined = true;
         const bool held = t.do_try_join_until_noexcept(deadline_after(std::chrono::milliseconds(20)), joined);
         // A refused call (held is false) gives true here, just as a wrong join does, so either
         // mistake fails the one check on early.
         return !held || joined;
     },
     [](thread& t) {
         // Preset the other way round from the short join, for the same reason: the call itself
         // has to write true.
         bool joined = false;
         return t.do_try_join_until_noexcept(deadline_after(patience), joined) && joined;
     }},
    {"try_join_for", [](thread& t) { return t.try_join_for(std::chrono::milliseconds(20)); },
     [](thread& t) { return t.try_join_for(patience); }},
    {"try_join_for_zero_then_hours_max", [](thread& t) { return t.try_join_for(std::chrono::milliseconds(0)); },
     [](thread& t) { return t.try_join_for(std::chrono::hours::max()); }},
    {"try_join_until_steady",
     [](thread& t) { return t.try_join_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(150)); },
     [](thread& t) { return t.try_join_until(std::chrono::steady_clock::now() + patience); }},
    {"try_join_until_system",
     [](thread& t) { return t.try_join_until(std::chrono::system_clock::now() + std::chrono::milliseconds(20)); },
     [](thread& t) { return t.try_join_until(std::chrono::system_clock::now() + patience); }},
    {"try_join_for_nanoseconds_min", [](thread& t) { return t.try_join_for(std::chrono::nanoseconds::min()); },
     [](thread& t) { return t.try_join_for(std::chrono::nanoseconds::max()); }},
    // The distance from now to these deadlines does not fit in nanoseconds:
    // it must saturate rather than wrap.
    {"try_join_until_steady_min",
     [](thread& t) { return t.try_join_until(std::chrono::steady_clock::time_point::min()); },
     [](thread& t) { return t.try_join_until(std::chrono::steady_clock::time_point::max()); }},
    {"try_join_until_steady_hours_max", [](thread& t) { return t.try_join_for(std::chrono::seconds(0)); },
     [](thread& t) { return t.try_join_until(steady_hours::max()); }},
};

class DeadlineFirst : public ::testing::TestWithParam<timeout_case> {};

// The short join runs while the gate is closed and has to time out, leaving no trace. The gate is
// then opened, and the long join on the same handle has to succeed.
TEST_P(DeadlineFirst, LeavesTheHandleJoinableAndALaterJoinSucceeds) {
    const timeout_case c = GetParam();
    auto go = std::make_shared<event>();
    record_ptr record = std::make_shared<gated_record>(go);
    // Shared with the joining thread, which keeps it if it never ends.
    auto shared_handle = std::make_shared<thread>(qen_kelvo::detail::adopt_record, record);
    thread& h = *shared_handle;
    ASSERT_TRUE(h.start_thread_noexcept());

    // Shared for the same reason as the handle, and preset to the value that fails the test.
    auto early = std::make_shared<std::atomic<bool>>(true);
    // Everything is captured by value, because after ten seconds the test stops waiting and
    // returns while this thread may still be in its join.
    if (!run_on_library_thread([shared_handle, early, c] { *early = c.short_join(*shared_handle); },
                               std::chrono::seconds(10))) {
        go->set();  // the target ends; its handle stays with the stuck joiner
        return;
    }
    EXPECT_FALSE(*early);
    EXPECT_TRUE(h.joinable());
    // A claim left behind by the timed-out join would make later joiners wait for a join_completed
    // that nobody is going to set.
    EXPECT_TRUE(flags(*record, false, false));

    go->set();
    bool later = false;
    EXPECT_TRUE(run_on_library_thread([&] { later = c.long_join(h); }));
    EXPECT_TRUE(later);
    EXPECT_FALSE(h.joinable());
    EXPECT_TRUE(flags(*record, true, true));
    if (h.joinable()) h.detach();  // already reported
}

INSTANTIATE_TEST_SUITE_P(Forms, DeadlineFirst, ::testing::ValuesIn(timeout_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Interruption of a blocked join ----------------------------------------------------------

const timed_form blocking_joins[] = {
    {"join", [](thread& t) { t.join(); return true; }},
    {"join_noexcept", [](thread& t) { return t.join_noexcept(); }},
    {"do_try_join_until",
     [](thread& t) {
         // One hour is far longer than the test waits, so a join that ends in time has been ended
         // by the interruption.
         bool joined = false;
         return t.do_try_join_until_noexcept(deadline_after(std::chrono::hours(1)), joined) && joined;
     }},
    {"try_join_for", [](thread& t) { return t.try_join_for(std::chrono::hours(1)); }},
    {"try_join_until_steady",
     [](thread& t) { return t.try_join_until(std::chrono::steady_clock::now() + std::chrono::hours(1)); }},
    {"try_join_for_hours_max", [](thread& t) { return t.try_join_for(std::chrono::hours::max()); }},
    // The distance to this deadline does not fit in nanoseconds: it must
    // saturate ("for ever") rather than wrap.
    {"try_join_until_steady_hours_max", [](thread& t) { return t.try_join_until(steady_hours::max()); }},
};

class InterruptBlockedJoin : public ::testing::TestWithParam<timed_form> {};

// The target stays gated while its joiner is interrupted, so its end cannot be what releases the
// join. An ordinary join afterwards shows that the record is still usable.
TEST_P(InterruptBlockedJoin, EndsWithThreadInterruptedAndLeavesTheJoinAsItWas) {
    auto go = std::make_shared<event>();
    record_ptr record = std::make_shared<gated_record>(go);
    thread target(qen_kelvo::detail::adopt_record, record);
    ASSERT_TRUE(target.start_thread_noexcept());
    qk_test::reset();
    const bool counting = counts_mutex_calls();

    std::atomic<bool> interrupted{false}, returned{false};
    // The checks are made inside the joiner, since own_record() and interruption_requested() are
    // about the calling thread.
    gated_thread joiner([&] {
        try {
            (void)GetParam().join(target);
            returned = true;
        } catch (const thread_interrupted&) {
            interrupted = true;
        }
        EXPECT_TRUE(target.joinable());
        // The interruption must leave the join unclaimed, or the target.join() at the end would
        // wait for a joiner that has gone.
        EXPECT_TRUE(flags(*record, false, false));
        // The published wait has to be withdrawn, because interrupt() broadcasts on whatever
        // condition the record still points to.
        EXPECT_TRUE(wait_pointers_null(own_record()));
        // Throwing thread_interrupted uses the request up, so it must not be seen a second time.
        EXPECT_FALSE(qen_kelvo::this_thread::interruption_requested());
        // The joined record's state_mutex was given back: it can be taken
        // again (a leftover hold by this thread would hang the bounded run).
        (void)target.native_handle();
        if (counting) {
            EXPECT_EQ(lock_balance(native_of(record->state_mutex)), 0);
        }
    });
    joiner.release();
    // Interrupting before the wait is published could be answered by a check made ahead of it; the
    // test is about waking a join that is really blocked. done() ends the polling early if the
    // join has already returned.
    ASSERT_TRUE(eventually([&] { return published(joiner.record()) || joiner.done(); }));
    joiner.handle().interrupt();
    ASSERT_TRUE(joiner.finish());
    EXPECT_TRUE(interrupted);
    EXPECT_FALSE(returned);
    go->set();
    target.join();
    EXPECT_TRUE(flags(*record, true, true));
}

INSTANTIATE_TEST_SUITE_P(Forms, InterruptBlockedJoin, ::testing::ValuesIn(blocking_joins),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The record destroyed by the join that releases it last ---------------------------------

// A body that notes the thread on which the record (which holds the body)
// is destroyed, and registers exit work that fires at that moment.
struct tracked_body {
    std::shared_ptr<std::atomic<pthread_t>> destroyed_on;
    std::shared_ptr<qen_kelvo::detail::shared_state_base> state;
    // Null leaves the exit notification out.
    mutex* exit_mutex;
    qen_kelvo::condition_variable* exit_cond;
    // True in just one object of a chain of moves, so that the temporaries destroyed on the way
    // into the record do not store a thread.
    bool live = true;

    tracked_body(std::shared_ptr<std::atomic<pthread_t>> d, std::shared_ptr<qen_kelvo::detail::shared_state_base> s,
                 mutex* m, qen_kelvo::condition_variable* c)
        : destroyed_on(std::move(d)), state(std::move(s)), exit_mutex(m), exit_cond(c) {}
    // Having a move constructor removes the copy constructor, so the body can only be moved into
    // the record. The new object gets live == true from the member's default, and the source is
    // switched off.
    tracked_body(tracked_body&& o) noexcept
        : destroyed_on(o.destroyed_on), state(o.state), exit_mutex(o.exit_mutex), exit_cond(o.exit_cond) {
        o.live = false;
    }
    ~tracked_body() {
        if (live) destroyed_on->store(pthread_self());
    }
    void operator()() {
        qen_kelvo::detail::make_ready_qen_kelvoat_thread_exit(state);
        // Drops the body's own reference; the test keeps another one to look at the state after
        // the release.
        state.reset();
        if (exit_mutex != nullptr) {
            // The lock is taken here and handed over with the call, so exit_mutex stays locked
            // after the body has ended, until the exit work unlocks it on the releasing thread.
            qen_kelvo::notify_all_qen_kelvoat_thread_exit(*exit_cond, unique_lock<mutex>(*exit_mutex));
        }
    }
};

struct last_release_case {
    const char* name;
    // Chooses whether the release is made by a thread that the library started or by the test's
    // own thread.
    bool from_library_thread;
    void (*release)(thread&);
};

class LastReference : public ::testing::TestWithParam<last_release_case> {};

TEST_P(LastReference, DestroysTheRecordOnTheReleasingThread) {
    const last_release_case c = GetParam();
    // The zero pthread_t stands for "not destroyed yet".
    auto destroyed_on = std::make_shared<std::atomic<pthread_t>>(pthread_t{});
    auto state = std::make_shared<qen_kelvo::detail::shared_state_base>();
    // Handing a mutex over to another thread is not something
    // ThreadSanitizer accepts, so the exit notification is left out there.
    const bool notify = !qk_test::thread_sanitizer();
    // Declared outside the scenario so that the mutex and the condition outlive the record, whose
    // exit work still uses them.
    mutex exit_mutex;
    qen_kelvo::condition_variable exit_cond;

    auto scenario = [&] {
        thread t(tracked_body(destroyed_on, state, notify ? &exit_mutex : nullptr, &exit_cond));
        // A weak pointer watches the record without adding to its use count, so a count of 1 means
        // the handle alone.
        std::weak_ptr<thread_data_base> weak = t.get_thread_info();
        // Only the handle is left once the thread's own reference is gone.
        ASSERT_TRUE(eventually([&] { return weak.use_count() == 1; }));
        EXPECT_EQ(destroyed_on->load(), pthread_t{});
        qk_test::reset();
        // Recording covers the release call and nothing else, so the one unlock looked for below
        // must have happened inside it.
        qk_test::start_recording();
        c.release(t);
        qk_test::stop_recording();
        EXPECT_FALSE(t.joinable());
        // Checked directly after the call: the record has to be gone when the release returns, not
        // some time later.
        EXPECT_TRUE(weak.expired());
        EXPECT_TRUE(pthread_equal(destroyed_on->load(), pthread_self()))
            << "the record was not destroyed on the thread that released it last";
        {
            qen_kelvo::lock_guard<mutex> g(state->ready_mutex);
            EXPECT_TRUE(state->ready);
        }
        if (t.joinable()) t.detach();  // already reported
        if (notify && qk_test::active(function::pthread_mutex_unlock)) {
            EXPECT_EQ(recorded_calls(function::pthread_mutex_unlock,
                                     reinterpret_cast<std::uintptr_t>(native_of(exit_mutex)), pthread_self()),
                      1u)
                << "the handed-over mutex was not unlocked by the releasing thread";
        }
    };
    if (c.from_library_thread) {
        ASSERT_TRUE(run_on_library_thread(scenario));
    } else {
        scenario();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Releases, LastReference,
    ::testing::Values(last_release_case{"join", false, [](thread& t) { t.join(); }},
                      last_release_case{"join_on_library_thread", true, [](thread& t) { t.join(); }},
                      last_release_case{"try_join_for", false,
                                        [](thread& t) { EXPECT_TRUE(t.try_join_for(std::chrono::hours(1))); }},
                      last_release_case{"try_join_until_past", true,
                                        [](thread& t) {
                                            // The epoch is long past, but the thread has already
                                            // finished, so the call still joins it and releases
                                            // the record.
                                            EXPECT_TRUE(t.try_join_until(std::chrono::system_clock::time_point{}));
                                        }},
                      last_release_case{"detach", false, [](thread& t) { t.detach(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Detach ---------------------------------------------------------------------------------

TEST(Detach, AfterTheEndDetachesTheFinishedThread) {
    gated_thread t([] {});
    t.release();
    ASSERT_TRUE(eventually([&] { return finished(t.record()); }));
    // Read before detach() empties the handle, because the check below looks for a call on this
    // very thread.
    const pthread_t native = t.handle().native_handle();
    qk_test::reset();
    t.handle().detach();
    EXPECT_FALSE(t.handle().joinable());
    // Detach goes through both flags by itself, so other handles of the record see the thread as
    // taken care of.
    EXPECT_TRUE(flags(t.record(), true, true));
    if (qk_test::active(function::pthread_detach)) {
        EXPECT_EQ(qk_test::calls_on_value(function::pthread_detach, static_cast<unsigned long>(native)), 1u);
    }
    if (qk_test::active(function::pthread_join)) {
        EXPECT_EQ(qk_test::calls(function::pthread_join), 0u);
    }
}

TEST(Detach, OfAClaimedRecordCallsNothing) {
    gated_thread t([] {});
    t.release();
    ASSERT_TRUE(eventually([&] { return finished(t.record()); }));
    const pthread_t native = t.handle().native_handle();
    under_state_lock(t.record(), [](auto& r) { return r.join_claimed = true; });  // a joiner at work
    qk_test::reset();
    t.handle().detach();
    EXPECT_FALSE(t.handle().joinable());
    // The flags must stay (true, false): completing the join is up to the caller that claimed it.
    EXPECT_TRUE(flags(t.record(), true, false)) << "detach changed a claimed record";
    if (qk_test::active(function::pthread_detach)) {
        EXPECT_EQ(qk_test::calls(function::pthread_detach), 0u);
    }
    // Finish the claiming joiner's work.
    ASSERT_EQ(pthread_join(native, nullptr), 0);
    // No notification is needed, as nobody is waiting on this record.
    under_state_lock(t.record(), [](auto& r) { return r.join_completed = true; });
}

TEST(Detach, WhileTheThreadRunsLetsItFinishOnItsOwn) {
    auto go = std::make_shared<event>();
    record_ptr record = std::make_shared<gated_record>(go);
    thread h(qen_kelvo::detail::adopt_record, record);
    ASSERT_TRUE(h.start_thread_noexcept());
    h.detach();
    EXPECT_FALSE(h.joinable());
    // Both flags are set while the body is still gated: detaching settles the join without waiting
    // for the thread to end.
    EXPECT_TRUE(flags(*record, true, true));
    go->set();
    EXPECT_TRUE(eventually([&] { return finished(*record); }));
    // Only the test's own pointer is left, which shows that the thread gave up its reference when
    // it ended.
    EXPECT_TRUE(eventually([&] { return record.use_count() == 1; }));
}

// ---- The public join's errors and the empty handle ---------------------------------------------

void expect_resource_error(void (*call)(thread&), thread& t, int ev) {
    try {
        call(t);
        ADD_FAILURE() << "no thread_resource_error";
    } catch (const thread_resource_error& e) {
        EXPECT_EQ(e.code().value(), ev);
        // Compared by address, because an error category is identified by its object.
        EXPECT_EQ(&e.code().category(), &qen_kelvo::system::system_category());
        // The message has to end with the system's text for the error number, after a colon and a
        // space.
        const std::string suffix = std::string(": ") + std::strerror(ev);
        const std::string what = e.what();
        // Something must come before the suffix. The check also keeps the subtraction in the next
        // line from wrapping below zero.
        ASSERT_GT(what.size(), suffix.size());
        EXPECT_EQ(what.substr(what.size() - suffix.size()), suffix);
    }
}

void (*const public_joins[])(thread&) = {
    [](thread& t) { t.join(); },
    [](thread& t) { (void)t.try_join_for(std::chrono::seconds(1)); },
    [](thread& t) { (void)t.try_join_until(std::chrono::steady_clock::now() + std::chrono::seconds(1)); },
    [](thread& t) { (void)t.try_join_until(std::chrono::system_clock::now() + std::chrono::seconds(1)); },
};

TEST(EmptyHandle, JoinsReportItAndQueriesGiveDefaults) {
    thread t;
    for (auto call : public_joins) expect_resource_error(call, t, EINVAL);
    EXPECT_FALSE(t.join_noexcept());
    // The call is made twice, with joined preset to true and then to false, since a single run
    // could not tell an untouched argument from one overwritten with the same value.
    bool joined = true;
    EXPECT_FALSE(t.do_try_join_until_noexcept(timespec{0, 0}, joined));
    EXPECT_TRUE(joined) << "the second argument was written for an empty handle";
    joined = false;
    EXPECT_FALSE(t.do_try_join_until_noexcept(timespec{0, 0}, joined));
    EXPECT_FALSE(joined);
    t.detach();
    EXPECT_FALSE(t.joinable());
    EXPECT_EQ(t.native_handle(), pthread_t{});
    EXPECT_EQ(t.get_id(), thread::id());
    t.interrupt();
    EXPECT_FALSE(t.interruption_requested());
}

TEST(SelfJoin, IsRefusedWithEdeadlk) {
    // Holds the body back until t has been constructed, because the body uses that handle.
    event go;
    std::atomic<int> checked{0};
    thread t([&] {
        if (!go.wait()) return;
        for (auto call : public_joins) {
            expect_resource_error(call, t, EDEADLK);
            ++checked;
        }
        // A refused self-join must leave the handle as it was, so that the test can still join the
        // thread.
        EXPECT_TRUE(t.joinable());
    });
    go.set();
    // 4 is the number of entries in public_joins. The bounded wait comes before t.join(), so a
    // self-join that blocks makes the test fail here.
    ASSERT_TRUE(eventually([&] { return checked == 4; }));
    t.join();
}

// ---- Handle queries and ids ---------------------------------------------------------------------

TEST(HandleQueries, NativeHandleAndIdsNameTheThread) {
    std::atomic<pthread_t> self{};
    std::atomic<bool> id_matches{false};
    auto go = std::make_shared<event>();
    thread a([&, go] {
        self = pthread_self();
        (void)go->wait();
    });
    thread b([go] { (void)go->wait(); });
    // The creator may get here before the new thread has run, so wait for it to store its own id.
    ASSERT_TRUE(eventually([&] { return self.load() != pthread_t{}; }));
    EXPECT_TRUE(pthread_equal(a.native_handle(), self.load()));
    EXPECT_EQ(a.get_id(), thread::id(self.load()));

    // Threads a and b are both held by go, so their ids are in use at the same time and must
    // differ.
    const thread::id ia = a.get_id(), ib = b.get_id(), none;
    EXPECT_NE(ia, ib);
    EXPECT_NE(ia, none);
    EXPECT_EQ(ia, thread::id(a.native_handle()));
    // Exactly one of the two comparisons may hold, as a strict order requires for different ids.
    EXPECT_EQ((ia < ib) + (ib < ia), 1);
    EXPECT_EQ(ia <= ib, !(ia > ib));
    EXPECT_EQ(ia >= ib, !(ia < ib));
    EXPECT_EQ(std::hash<thread::id>()(ia), std::hash<thread::id>()(thread::id(self.load())));
    // Four entries with ia given twice, so equality and hash must agree for the size to be 3.
    std::unordered_set<thread::id> ids{ia, ib, none, ia};
    EXPECT_EQ(ids.size(), 3u);

    auto text = [](thread::id id) {
        std::ostringstream os;
        os << id;
        return os.str();
    };
    EXPECT_EQ(text(ia), text(thread::id(self.load())));
    EXPECT_NE(text(ia), text(ib));
    EXPECT_NE(text(ia), text(none));
    EXPECT_FALSE(text(none).empty());
    {
        std::ostringstream os;
        // 255 shows a leftover base: on a stream left in hexadecimal the second one would print as
        // ff.
        os << 255 << ' ' << ia << ' ' << 255;
        EXPECT_EQ(os.str(), "255 " + text(ia) + " 255") << "printing an id changed the stream's format";
    }

    // Inside the thread, this_thread::get_id() is the handle's id.
    thread c([&] { id_matches = qen_kelvo::this_thread::get_id() == thread::id(pthread_self()); });
    // Saved before the join, after which the handle gives the empty id.
    const thread::id ic = c.get_id();
    c.join();
    EXPECT_TRUE(id_matches);
    EXPECT_NE(ic, none);
    EXPECT_EQ(c.get_id(), none) << "a joined handle keeps an id";
    // The test's own thread was not started by the library, yet its id is made from pthread_self()
    // in the same way.
    EXPECT_EQ(qen_kelvo::this_thread::get_id(), thread::id(pthread_self()));

    // Opened after the comparisons, as a and b had to stay alive for them.
    go->set();
    a.join();
    b.join();
}

TEST(HandleQueries, FinishedThreadStaysJoinableUntilJoined) {
    gated_thread t([] {});
    t.release();
    ASSERT_TRUE(eventually([&] { return finished(t.record()); }));
    EXPECT_TRUE(t.handle().joinable());
    // The native thread has ended but nobody has reaped it, so the handle must still name it.
    EXPECT_NE(t.handle().native_handle(), pthread_t{});
    t.handle().join();
    EXPECT_FALSE(t.handle().joinable());
}

}  // namespace
