// mutex, unique_lock<mutex> and lock_guard<mutex>: every failure of the
// native calls (forced through the interposer), the EINTR retry loops, and
// the state rules of the scoped locks.
#include <qen_kelvo/exceptions.hpp>
#include <qen_kelvo/mutex.hpp>

#include "locking_test_support.hpp"
#include "posix_interposer.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace qk = qen_kelvo;
using qk_test::function;
using qk_unit::expect_library_error;
using qk_unit::is_locked;
using qk_unit::native;

// Each text is passed to expect_library_error together with the expected error number. The init,
// lock, unlock and try_lock texts go with a failing native call. The three unique_lock texts go
// with refusals that come from the lock's own state. The prefixes are not uniform, so do not
// derive one string from another.
constexpr const char* init_text = "qen_kelvo:: mutex constructor failed in pthread_mutex_init";
constexpr const char* lock_text = "kelvo: mutex lock failed in pthread_mutex_lock";
constexpr const char* unlock_text = "kelvo: mutex unlock failed in pthread_mutex_unlock";
constexpr const char* no_mutex_text = "kelvo unique_lock has no mutex";
constexpr const char* owns_already_text = "kelvo unique_lock owns already the mutex";
constexpr const char* not_owned_text = "kelvo unique_lock doesn't own the mutex";
constexpr const char* try_lock_text = "qen_kelvo::mutex::try_lock failed in pthread_mutex_trylock";

class MutexTest : public ::testing::Test {
protected:
    // The reset runs on both sides of a test so that scripts and call counts left by a test that
    // ended early do not reach the next one.
    void SetUp() override { qk_test::reset(); }
    void TearDown() override { qk_test::reset(); }
};

// Raw storage for a mutex, so that a test can script calls on its address
// before the constructor runs.
struct mutex_storage {
    // The bytes only give size and alignment. No mutex is constructed or destroyed with the
    // struct, so each test runs placement new and the destructor itself.
    alignas(qk::mutex) unsigned char bytes[sizeof(qk::mutex)];
    // Valid only while a mutex built by placement new lives in the bytes. std::launder is needed
    // because a pointer to the array is not by itself a pointer to the object created in it.
    qk::mutex* get() { return std::launder(reinterpret_cast<qk::mutex*>(bytes)); }
};

// ---- Constructor and destructor ------------------------------------------------------

TEST_F(MutexTest, FailedInitThrowsResourceErrorAndIsNotRetried) {
    QK_REQUIRE_INTERPOSED(pthread_mutex_init);
    QK_REQUIRE_INTERPOSED(pthread_mutex_destroy);
    // EINTR is in this list on purpose: lock, unlock, try_lock and destroy repeat on it, but the
    // constructor must report it after one call like any other result.
    for (int r : {EAGAIN, ENOMEM, EPERM, EBUSY, EINVAL, EINTR}) {
        qk_test::reset();
        mutex_storage storage;
        // Scripts and counts are tied to an address, here that of the storage. This works because
        // the native mutex lies at the very start of qk::mutex; a member placed before it would
        // make these scripts and counts miss.
        qk_test::script(function::pthread_mutex_init, {r}, qk_test::options().on(storage.bytes));
        // When the constructor throws, no object exists in the storage, so the round ends without
        // a destructor call.
        expect_library_error<qk::thread_resource_error>([&] { new (storage.bytes) qk::mutex; }, r, init_text);
        EXPECT_EQ(qk_test::calls(function::pthread_mutex_init, storage.bytes), 1u) << r;
        EXPECT_EQ(qk_test::calls(function::pthread_mutex_destroy, storage.bytes), 0u)
            << "a mutex that was never made is not destroyed";
    }
}

TEST_F(MutexTest, DestructorRetriesDestroyWhileEintr) {
    QK_REQUIRE_INTERPOSED(pthread_mutex_destroy);
    mutex_storage storage;
    new (storage.bytes) qk::mutex;
    // The three EINTR results never reach the native mutex. The fourth entry runs the real call,
    // so the native mutex is gone at the end and needs no cleanup.
    qk_test::script(function::pthread_mutex_destroy, {EINTR, EINTR, EINTR, qk_test::real},
                    qk_test::options().on(storage.bytes));
    storage.get()->~mutex();
    EXPECT_EQ(qk_test::calls(function::pthread_mutex_destroy, storage.bytes), 4u);
    // Together with the count of 4 this shows that the loop used up the whole script and stopped
    // at the first success.
    EXPECT_EQ(qk_test::unused(function::pthread_mutex_destroy), 0u);
}

TEST_F(MutexTest, DestructorIgnoresOtherDestroyFailures) {
    QK_REQUIRE_INTERPOSED(pthread_mutex_destroy);
    // One sequence of scripted destroy results and the number of native calls it must cause.
    // {EINTR, EBUSY} gives 2: the first result repeats the call, the second ends the loop.
    struct row {
        std::vector<int> results;
        std::size_t calls;
    };
    // EBUSY and EINVAL end the loop at once; only EINTR repeats the call.
    const row rows[] = {{{EBUSY}, 1}, {{EINVAL}, 1}, {{EINTR, EBUSY}, 2}, {{EINTR, EINTR, ENOMEM}, 3}};
    for (const row& rw : rows) {
        qk_test::reset();
        mutex_storage storage;
        new (storage.bytes) qk::mutex;
        // The results are queued one by one, and the calls receive them in that order. No entry is
        // the real call, so the native mutex outlives the destructor.
        for (std::size_t i = 0; i < rw.results.size(); ++i) {
            qk_test::script(function::pthread_mutex_destroy, {rw.results[i]},
                            qk_test::options().on(storage.bytes));
        }
        storage.get()->~mutex();  // must not throw (it is noexcept: a throw would terminate)
        EXPECT_EQ(qk_test::calls(function::pthread_mutex_destroy, storage.bytes), rw.calls);
        // The native mutex was never really destroyed; do it now.
        EXPECT_EQ(pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(storage.bytes)), 0);
    }
}

// ---- lock and unlock ----------------------------------------------------------------------

TEST_F(MutexTest, LockRetriesWhileEintrAndThenReallyLocks) {
    QK_REQUIRE_INTERPOSED(pthread_mutex_lock);
    qk::mutex m;
    qk_test::script(function::pthread_mutex_lock, {EINTR, EINTR, EINTR, qk_test::real},
                    qk_test::options().on(&m));
    m.lock();
    EXPECT_EQ(qk_test::calls(function::pthread_mutex_lock, &m), 4u);
    // This tells a real lock from a loop that merely stopped: only the fourth, unscripted call can
    // have changed the native mutex.
    EXPECT_TRUE(is_locked(m));
    m.unlock();
    EXPECT_FALSE(is_locked(m));
}

TEST_F(MutexTest, LockFailureThrowsLockErrorWithTheResult) {
    QK_REQUIRE_INTERPOSED(pthread_mutex_lock);
    qk::mutex m;
    // The value 100000 is not one of the usual errno numbers. It checks that the native result is
    // carried in the exception as it is, without a list of known errors.
    for (int r : {EAGAIN, EDEADLK, ENOTRECOVERABLE, 100000}) {
        qk_test::reset();
        // Both results are scripted, so the native mutex is never taken and the same m can serve
        // every round.
        qk_test::script(function::pthread_mutex_lock, {EINTR, r}, qk_test::options().on(&m));
        expect_library_error<qk::lock_error>([&] { m.lock(); }, r, lock_text);
        EXPECT_EQ(qk_test::calls(function::pthread_mutex_lock, &m), 2u) << "EINTR retried, " << r << " not";
        EXPECT_FALSE(is_locked(m));
    }
}

TEST_F(MutexTest, UnlockRetriesWhileEintrAndThenReallyUnlocks) {
    QK_REQUIRE_SCRIPTABLE_UNLOCK();
    qk::mutex m;
    m.lock();
    // The script is set after m.lock(), and the two EINTR results leave the mutex held until the
    // third call really unlocks it.
    qk_test::script(function::pthread_mutex_unlock, {EINTR, EINTR, qk_test::real}, qk_test::options().on(&m));
    m.unlock();
    EXPECT_EQ(qk_test::calls(function::pthread_mutex_unlock, &m), 3u);
    EXPECT_FALSE(is_locked(m));
}

TEST_F(MutexTest, UnlockFailureThrowsLockErrorAndLeavesTheMutexLocked) {
    QK_REQUIRE_SCRIPTABLE_UNLOCK();
    qk::mutex m;
    for (int r : {EPERM, EAGAIN, EBUSY}) {
        qk_test::reset();
        // The lock comes after the reset and before the script: each round starts with a held
        // mutex, and the unlock count of 2 covers just the failing call.
        m.lock();
        qk_test::script(function::pthread_mutex_unlock, {EINTR, r}, qk_test::options().on(&m));
        expect_library_error<qk::lock_error>([&] { m.unlock(); }, r, unlock_text);
        EXPECT_EQ(qk_test::calls(function::pthread_mutex_unlock, &m), 2u);
        EXPECT_TRUE(is_locked(m));
        // The script is used up, so this call reaches the real mutex. Without it the next round's
        // m.lock() would meet a mutex this thread still holds.
        m.unlock();
    }
}

TEST_F(MutexTest, ExcludesOtherThreads) {
    qk::mutex m;
    // Deliberately not atomic: if two threads were ever inside the guard together, increments
    // could be lost and the sum would fall short of 4 * 5000 = 20000.
    long counter = 0;
    constexpr int threads = 4;
    constexpr int rounds = 5000;
    std::vector<std::future<void>> done;
    for (int t = 0; t < threads; ++t) {
        done.push_back(std::async(std::launch::async, [&] {
            for (int i = 0; i < rounds; ++i) {
                qk::lock_guard<qk::mutex> guard(m);
                ++counter;
            }
        }));
    }
    // A future becomes ready after its thread's last increment, which is why the counter can then
    // be read without the mutex.
    for (auto& d : done) qk_unit::ready_or_die(d, "the counting threads");
    EXPECT_EQ(counter, threads * rounds);
}

TEST_F(MutexTest, MayBeUnlockedByAnotherThread) {
    if (qk_test::thread_sanitizer()) {
        GTEST_SKIP() << "ThreadSanitizer reports an unlock by another thread, which the default mutex allows";
    }
    qk::mutex m;
    // Locked here, unlocked on another thread, as the at-thread-exit
    // notifications do.
    m.lock();
    auto unlocked = std::async(std::launch::async, [&] { m.unlock(); });
    qk_unit::ready_or_die(unlocked, "the unlock on another thread");
    // get() rethrows whatever m.unlock() threw on the other thread; waiting for the future alone
    // would not show it.
    EXPECT_NO_THROW(unlocked.get());
    EXPECT_FALSE(is_locked(m));
}

// ---- try_lock ------------------------------------------------------------------------------

TEST_F(MutexTest, TryLockTakesAFreeMutexAndRefusesAHeldOneWithoutBlocking) {
    qk::mutex m;
    EXPECT_TRUE(m.try_lock());
    // Held: false at once, on this thread and on another one.
    auto other = std::async(std::launch::async, [&] { return m.try_lock(); });
    qk_unit::ready_or_die(other, "a try_lock on another thread");
    EXPECT_FALSE(other.get());
    m.unlock();
    other = std::async(std::launch::async, [&] {
        const bool taken = m.try_lock();
        // The thread that took the mutex gives it back before it ends, so m is free again when it
        // is destroyed.
        if (taken) m.unlock();
        return taken;
    });
    qk_unit::ready_or_die(other, "a try_lock on another thread");
    EXPECT_TRUE(other.get());
}

TEST_F(MutexTest, TryLockNativeResults) {
    QK_REQUIRE_INTERPOSED(pthread_mutex_trylock);
    struct row {
        std::vector<int> results;  // scripted; a trailing 0 stands for the real call
        std::size_t calls;
        // The values 0 and 1 are reserved for the two ordinary outcomes. EPERM is 1 on Linux, so a
        // row expecting a lock_error with EPERM cannot be written in this table.
        int outcome;  // 1 taken, 0 refused, otherwise the lock_error's number
    };
    const row rows[] = {
        {{EBUSY}, 1, 0},         {{EINTR, EINTR, 0}, 3, 1}, {{EINTR, EBUSY}, 2, 0},
        {{EINVAL}, 1, EINVAL},   {{EAGAIN}, 1, EAGAIN},     {{EINTR, ENOTRECOVERABLE}, 2, ENOTRECOVERABLE},
    };
    for (const row& rw : rows) {
        qk_test::reset();
        qk::mutex m;
        for (int r : rw.results) {
            // A 0 in the table is turned into the real call because a scripted success would make
            // try_lock return true without taking the native mutex, and the is_locked check below
            // would then fail. The row {EINTR, EINTR, 0} thus makes 3 calls and ends with m held.
            qk_test::script(function::pthread_mutex_trylock, {r == 0 ? qk_test::real : qk_test::result(r)},
                            qk_test::options().on(&m));
        }
        if (rw.outcome == 1) {
            EXPECT_TRUE(m.try_lock());
        } else if (rw.outcome == 0) {
            EXPECT_FALSE(m.try_lock());
        } else {
            expect_library_error<qk::lock_error>([&] { m.try_lock(); }, rw.outcome, try_lock_text);
        }
        EXPECT_EQ(qk_test::calls(function::pthread_mutex_trylock, &m), rw.calls) << "EINTR retried, nothing else";
        EXPECT_EQ(qk_test::unused(function::pthread_mutex_trylock), 0u);
        EXPECT_EQ(is_locked(m), rw.outcome == 1) << rw.outcome;
        if (rw.outcome == 1) m.unlock();
    }
}

TEST_F(MutexTest, StandardLockAlgorithmsWorkOnTheMutex) {
    qk::mutex a;
    qk::mutex b;
    // std::lock needs lock, try_lock and unlock with the standard meaning. In particular, try_lock
    // must return false for a held mutex rather than throw.
    std::lock(a, b);
    EXPECT_TRUE(is_locked(a));
    EXPECT_TRUE(is_locked(b));
    a.unlock();
    b.unlock();
    {
        std::scoped_lock both(a, b);
        EXPECT_TRUE(is_locked(a));
        EXPECT_TRUE(is_locked(b));
    }
    EXPECT_FALSE(is_locked(a));
    // std::try_lock returns -1 when it has taken every mutex, so both must be unlocked by hand
    // afterwards.
    EXPECT_EQ(std::try_lock(a, b), -1);
    a.unlock();
    b.unlock();
    // b held elsewhere: std::try_lock names it and leaves a free.
    std::promise<void> held, release;
    auto holder = std::async(std::launch::async, [&] {
        b.lock();
        // Signalled only once b is held, so the main thread's attempt cannot come too early and
        // find b free.
        held.set_value();
        release.get_future().wait();
        b.unlock();
    });
    auto b_held = held.get_future();
    qk_unit::ready_or_die(b_held, "the lock on another thread");
    // The result is the zero-based index of the mutex that refused, here 1 for b; a was taken
    // first and given back. The checks up to release.set_value() must not leave the test early:
    // the destructor of holder would then wait for a thread that is never released.
    EXPECT_EQ(std::try_lock(a, b), 1);
    EXPECT_FALSE(is_locked(a));
    release.set_value();
    qk_unit::ready_or_die(holder, "the unlock on the other thread");
}

// ---- unique_lock ----------------------------------------------------------------------------

TEST_F(MutexTest, UniqueLockLocksOnConstructionAndUnlocksOnDestruction) {
    qk::mutex m;
    {
        qk::unique_lock<qk::mutex> lock(m);
        EXPECT_TRUE(lock.owns_lock());
        EXPECT_TRUE(static_cast<bool>(lock));
        EXPECT_EQ(lock.mutex(), &m);
        EXPECT_TRUE(is_locked(m));
    }
    EXPECT_FALSE(is_locked(m));
}

TEST_F(MutexTest, UniqueLockDoubleLockThrowsEdeadlkAndKeepsOwning) {
    qk::mutex m;
    qk::unique_lock<qk::mutex> lock(m);
    // The constructor has already made a native lock call, so the count is compared before and
    // after instead of with a fixed number.
    const std::size_t locks_before = qk_test::calls(function::pthread_mutex_lock, &m);
    expect_library_error<qk::lock_error>([&] { lock.lock(); }, EDEADLK, owns_already_text);
    EXPECT_EQ(qk_test::calls(function::pthread_mutex_lock, &m), locks_before) << "the mutex is not touched";
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_TRUE(is_locked(m));
    // Locked once: one unlock frees it.
    lock.unlock();
    EXPECT_FALSE(lock.owns_lock());
    EXPECT_FALSE(is_locked(m));
}

TEST_F(MutexTest, UniqueLockWithoutMutexRefusesLockAndUnlockWithEperm) {
    qk::unique_lock<qk::mutex> empty;
    EXPECT_EQ(empty.mutex(), nullptr);
    expect_library_error<qk::lock_error>([&] { empty.lock(); }, EPERM, no_mutex_text);
    // An empty lock has no mutex and also owns nothing. Expecting the no-mutex text fixes the
    // order of the checks: the missing mutex is reported before the missing ownership.
    expect_library_error<qk::lock_error>([&] { empty.unlock(); }, EPERM, no_mutex_text);
    EXPECT_FALSE(empty.owns_lock());

    // A lock that has released its mutex has none either.
    qk::mutex m;
    qk::unique_lock<qk::mutex> released(m);
    released.release();
    expect_library_error<qk::lock_error>([&] { released.lock(); }, EPERM, no_mutex_text);
    expect_library_error<qk::lock_error>([&] { released.unlock(); }, EPERM, no_mutex_text);
    EXPECT_TRUE(is_locked(m));
    // release() gave up the lock without unlocking, so nobody else will free m.
    m.unlock();
}

TEST_F(MutexTest, UniqueLockUnlockWithoutOwningThrowsEpermAndLeavesTheMutexAlone) {
    qk::mutex m;
    qk::unique_lock<qk::mutex> deferred(m, qk::defer_lock);
    EXPECT_FALSE(deferred.owns_lock());
    expect_library_error<qk::lock_error>([&] { deferred.unlock(); }, EPERM, not_owned_text);
    EXPECT_FALSE(is_locked(m));

    // Held by someone else: still held after the refused unlock.
    m.lock();
    // This thread holds m directly, so a native unlock would succeed here. The refusal must
    // therefore come from the lock's own ownership state, and the unchanged count confirms it.
    const std::size_t unlocks_before = qk_test::calls(function::pthread_mutex_unlock, &m);
    expect_library_error<qk::lock_error>([&] { deferred.unlock(); }, EPERM, not_owned_text);
    EXPECT_EQ(qk_test::calls(function::pthread_mutex_unlock, &m), unlocks_before);
    EXPECT_TRUE(is_locked(m));
    EXPECT_FALSE(deferred.owns_lock());
    m.unlock();
}

TEST_F(MutexTest, UniqueLockDestructorUnlocksOnlyWhenOwning) {
    qk::mutex m;
    // This one lock serves both blocks that follow: the deferred lock must leave it in place, and
    // the adopting lock takes it over without locking again and ends it.
    m.lock();
    { qk::unique_lock<qk::mutex> not_owning(m, qk::defer_lock); }
    EXPECT_TRUE(is_locked(m)) << "a lock that does not own the mutex leaves it alone";
    { qk::unique_lock<qk::mutex> adopting(m, qk::adopt_lock); }
    EXPECT_FALSE(is_locked(m));
    {
        qk::unique_lock<qk::mutex> relocked(m, qk::defer_lock);
        relocked.lock();
        EXPECT_TRUE(relocked.owns_lock());
        EXPECT_TRUE(is_locked(m));
    }
    EXPECT_FALSE(is_locked(m));
}

TEST_F(MutexTest, UniqueLockReleaseHandsOverWithoutUnlocking) {
    qk::mutex m;
    {
        qk::unique_lock<qk::mutex> lock(m);
        // After release() the caller is responsible for the unlock, and the returned pointer is
        // the way to reach the mutex.
        qk::mutex* handed = lock.release();
        EXPECT_EQ(handed, &m);
        EXPECT_EQ(lock.mutex(), nullptr);
        EXPECT_FALSE(lock.owns_lock());
        EXPECT_TRUE(is_locked(m));
    }
    EXPECT_TRUE(is_locked(m)) << "the destructor of a released lock does nothing";
    m.unlock();
}

TEST_F(MutexTest, UniqueLockMoveTransfersOwnership) {
    qk::mutex a;
    qk::mutex b;
    {
        qk::unique_lock<qk::mutex> first(a);
        qk::unique_lock<qk::mutex> second(std::move(first));
        EXPECT_FALSE(first.owns_lock());
        EXPECT_EQ(first.mutex(), nullptr);
        EXPECT_TRUE(second.owns_lock());
        EXPECT_EQ(second.mutex(), &a);
        {
            // The inner scope ends the last owner while first and second still exist. Both are
            // empty by then, so their destructors at the end of the outer block do not unlock a a
            // second time.
            qk::unique_lock<qk::mutex> moved_out(std::move(second));
        }
        EXPECT_FALSE(is_locked(a)) << "only the last owner unlocks";

        // Move assignment unlocks what the target held.
        qk::unique_lock<qk::mutex> holding_a(a);
        qk::unique_lock<qk::mutex> holding_b(b);
        // Before: holding_a owns a and holding_b owns b. After: a is unlocked, holding_a owns b,
        // and holding_b owns nothing.
        holding_a = std::move(holding_b);
        EXPECT_FALSE(is_locked(a));
        EXPECT_TRUE(is_locked(b));
        EXPECT_EQ(holding_a.mutex(), &b);
        EXPECT_TRUE(holding_a.owns_lock());
        EXPECT_FALSE(holding_b.owns_lock());

        qk::unique_lock<qk::mutex> other(a, qk::defer_lock);
        // The swap exchanges pointer and ownership together and leaves both mutexes as they are: b
        // stays locked under other, and a stays free under holding_a. At the end of the block only
        // other has something to unlock.
        holding_a.swap(other);
        EXPECT_EQ(holding_a.mutex(), &a);
        EXPECT_FALSE(holding_a.owns_lock());
        EXPECT_EQ(other.mutex(), &b);
        EXPECT_TRUE(other.owns_lock());
    }
    EXPECT_FALSE(is_locked(a));
    EXPECT_FALSE(is_locked(b));
}

TEST_F(MutexTest, UniqueLockConstructorPassesOnALockFailure) {
    QK_REQUIRE_INTERPOSED(pthread_mutex_lock);
    QK_REQUIRE_INTERPOSED(pthread_mutex_unlock);
    qk::mutex m;
    qk_test::script(function::pthread_mutex_lock, {EAGAIN}, qk_test::options().on(&m));
    // A constructor that throws leaves no object behind, so no destructor runs and no unlock may
    // follow.
    expect_library_error<qk::lock_error>([&] { qk::unique_lock<qk::mutex> lock(m); }, EAGAIN, lock_text);
    EXPECT_EQ(qk_test::calls(function::pthread_mutex_unlock, &m), 0u) << "nothing to unlock";
    EXPECT_FALSE(is_locked(m));
}

TEST_F(MutexTest, UniqueLockKeepsOwnsUnchangedWhenTheMutexFails) {
    QK_REQUIRE_INTERPOSED(pthread_mutex_lock);
    QK_REQUIRE_SCRIPTABLE_UNLOCK();
    qk::mutex m;
    qk::unique_lock<qk::mutex> lock(m, qk::defer_lock);
    qk_test::script(function::pthread_mutex_lock, {EAGAIN}, qk_test::options().on(&m));
    expect_library_error<qk::lock_error>([&] { lock.lock(); }, EAGAIN, lock_text);
    EXPECT_FALSE(lock.owns_lock());

    // The single scripted failure is spent, so this call really locks and shows that the lock
    // object is still usable after an error.
    lock.lock();
    qk_test::script(function::pthread_mutex_unlock, {EPERM}, qk_test::options().on(&m));
    expect_library_error<qk::lock_error>([&] { lock.unlock(); }, EPERM, unlock_text);
    // Ownership may be given up only after the native unlock has succeeded. If it were cleared
    // first, the failure would leave m locked with no later unlock from this object.
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_TRUE(is_locked(m));
    lock.unlock();
    EXPECT_FALSE(lock.owns_lock());
}

TEST_F(MutexTest, UniqueLockDestructorPassesOnAnUnlockFailure) {
    QK_REQUIRE_SCRIPTABLE_UNLOCK();
    qk::mutex m;
    expect_library_error<qk::lock_error>(
        [&] {
            qk::unique_lock<qk::mutex> lock(m);
            // Scripted after the construction, for the unlock at the end of the lambda. EINTR is
            // repeated and EPERM is thrown out of the destructor, which makes 2 calls. The
            // destructor must therefore not be noexcept, or the throw would terminate the program.
            qk_test::script(function::pthread_mutex_unlock, {EINTR, EPERM}, qk_test::options().on(&m));
        },
        EPERM, unlock_text);
    EXPECT_EQ(qk_test::calls(function::pthread_mutex_unlock, &m), 2u);
    EXPECT_TRUE(is_locked(m));
    // The failed destructor left m held and its lock object is gone, so the mutex itself has to be
    // unlocked.
    m.unlock();
}

TEST_F(MutexTest, UniqueLockTryToLockAndTryLock) {
    qk::mutex m;
    {
        qk::unique_lock<qk::mutex> lock(m, qk::try_to_lock);
        EXPECT_TRUE(lock.owns_lock());
        // Held by `lock`: a second try on another lock fails without blocking.
        auto other = std::async(std::launch::async, [&] {
            qk::unique_lock<qk::mutex> second(m, qk::try_to_lock);
            const bool first_try = second.owns_lock();
            // The short circuit matters: if the first try had succeeded, try_lock() on a lock that
            // already owns would throw EDEADLK and hide the result.
            return first_try || second.try_lock();
        });
        qk_unit::ready_or_die(other, "a try on another thread");
        EXPECT_FALSE(other.get());
        // An owner that tries again gets an exception, not false; false is kept for a mutex held
        // through something else.
        expect_library_error<qk::lock_error>([&] { lock.try_lock(); }, EDEADLK, owns_already_text);
        EXPECT_TRUE(lock.owns_lock());
        lock.unlock();
        EXPECT_TRUE(lock.try_lock());
    }
    EXPECT_FALSE(is_locked(m));
    qk::unique_lock<qk::mutex> empty;
    expect_library_error<qk::lock_error>([&] { empty.try_lock(); }, EPERM, no_mutex_text);
}

TEST_F(MutexTest, UniqueLockTryLockPassesOnAFailureAndOwnsNothing) {
    QK_REQUIRE_INTERPOSED(pthread_mutex_trylock);
    qk::mutex m;
    qk_test::script(function::pthread_mutex_trylock, {EINVAL}, qk_test::options().on(&m));
    // Unlike EBUSY, which means refused and yields a non-owning lock, EINVAL is an error and
    // leaves the constructor as an exception.
    expect_library_error<qk::lock_error>([&] { qk::unique_lock<qk::mutex> lock(m, qk::try_to_lock); }, EINVAL,
                                         try_lock_text);
    qk::unique_lock<qk::mutex> lock(m, qk::defer_lock);
    // The constructor above used up the first script, so the member function needs one of its own.
    qk_test::script(function::pthread_mutex_trylock, {EINVAL}, qk_test::options().on(&m));
    expect_library_error<qk::lock_error>([&] { lock.try_lock(); }, EINVAL, try_lock_text);
    EXPECT_FALSE(lock.owns_lock());
    EXPECT_FALSE(is_locked(m));
}

// ---- lock_guard ----------------------------------------------------------------------------

TEST_F(MutexTest, LockGuardLocksForItsScope) {
    qk::mutex m;
    {
        qk::lock_guard<qk::mutex> guard(m);
        EXPECT_TRUE(is_locked(m));
    }
    EXPECT_FALSE(is_locked(m));
    // adopt_lock requires a mutex that is already locked: the guard takes no lock itself and only
    // unlocks at the end of its scope.
    m.lock();
    { qk::lock_guard<qk::mutex> adopted(m, qk::adopt_lock); }
    EXPECT_FALSE(is_locked(m));
}

TEST_F(MutexTest, LockGuardPassesOnALockFailure) {
    QK_REQUIRE_INTERPOSED(pthread_mutex_lock);
    qk::mutex m;
    qk_test::script(function::pthread_mutex_lock, {ENOTRECOVERABLE}, qk_test::options().on(&m));
    // The guard's constructor throws before the guard exists, so its destructor does not try to
    // unlock a mutex that was never taken.
    expect_library_error<qk::lock_error>([&] { qk::lock_guard<qk::mutex> guard(m); }, ENOTRECOVERABLE,
                                         lock_text);
    EXPECT_FALSE(is_locked(m));
}

}  // namespace
