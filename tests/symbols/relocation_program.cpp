// A user's program that takes every public header's inline paths: each kind
// of mutex with its lock types and tries, both conditions, futures and
// async, the pool, a scope, a group, a latch, a barrier, the semaphores,
// once, thread-specific storage, exit hooks, names, stop tokens and the
// checked-mode switch. check_relocations.sh links it against the library
// and reads its relocations: none may copy data of the library into the
// program but virtual tables and type information. It is linked, not run.
#include <qen_kelvo/thread.hpp>
#include <qen_kelvo/diagnostics.hpp>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace qk = qen_kelvo;
using namespace std::chrono_literals;

namespace {

template <class Mutex>
void exclusive_paths(Mutex& m) {
    { qk::lock_guard<Mutex> guard(m); }
    {
        qk::unique_lock<Mutex> lock(m, qk::defer_lock);
        if (lock.try_lock()) lock.unlock();
        lock.lock();
    }
    { std::scoped_lock both(m); }
}

template <class Mutex>
void timed_paths(Mutex& m) {
    if (m.try_lock_for(1ms)) m.unlock();
    if (m.try_lock_until(std::chrono::system_clock::now())) m.unlock();
    qk::unique_lock<Mutex> lock(m, 1ms);
}

template <class Mutex>
void shared_paths(Mutex& m) {
    { qk::shared_lock<Mutex> lock(m); }
    if (m.try_lock_shared()) m.unlock_shared();
    { std::shared_lock<Mutex> lock(m); }
}

struct exit_note {
    void operator()() const noexcept {}
};

}  // namespace

int main() {
    qk::diagnostics::set_checks(qk::diagnostics::checks::report);
    qk::diagnostics::set_checks(qk::diagnostics::checks::off);

    qk::mutex plain;
    qk::timed_mutex timed;
    qk::recursive_mutex recursive;
    qk::recursive_timed_mutex recursive_timed;
    qk::shared_mutex shared;
    qk::shared_timed_mutex shared_timed;
    exclusive_paths(plain);
    exclusive_paths(timed);
    exclusive_paths(recursive);
    exclusive_paths(recursive_timed);
    exclusive_paths(shared);
    exclusive_paths(shared_timed);
    timed_paths(timed);
    timed_paths(recursive_timed);
    timed_paths(shared_timed);
    shared_paths(shared);
    shared_paths(shared_timed);
    if (shared_timed.try_lock_shared_for(1ms)) shared_timed.unlock_shared();

    qk::condition_variable cond;
    qk::condition_variable_any cond_any;
    {
        qk::unique_lock<qk::mutex> lock(plain);
        cond.wait_for(lock, 1ms);
        cond.wait_until(lock, std::chrono::system_clock::now(), [] { return true; });
        cond_any.wait_for(lock, 1ms);
    }
    {
        qk::shared_lock<qk::shared_mutex> lock(shared);
        cond_any.wait_for(lock, 1ms, [] { return true; });
    }
    cond.notify_one();
    cond_any.notify_all();

    qk::once_flag once;
    qk::call_once(once, [] {});
    qk::thread_specific_ptr<int> slot;
    slot.reset(new int(1));

    qk::promise<int> promise;
    qk::future<int> value = promise.get_future();
    promise.set_value(1);
    qk::shared_future<int> shared_value = value.share();
    qk::packaged_task<int()> task([] { return 2; });
    qk::future<int> task_value = task.get_future();
    task();
    qk::future<int> async_value = qk::async(qk::launch::async, [] { return 3; });
    int total = shared_value.get() + task_value.get() + async_value.get();

    qk::latch done(1);
    qk::barrier<> meet(1);
    qk::counting_semaphore<4> permits(1);
    qk::binary_semaphore gate(0);
    {
        qk::thread_pool pool(1);
        qk::future<int> pooled = pool.submit([] { return 4; });
        pool.post([&gate] { gate.release(); });
        total += pooled.get();
        pool.wait_idle();
    }
    gate.acquire();
    if (permits.try_acquire_for(1ms)) permits.release();
    {
        qk::thread_scope scope;
        scope.spawn([&done] { done.count_down(); });
    }
    done.wait();
    meet.arrive_and_wait();
    {
        qk::thread_group group;
        group.create_thread([] { qk::this_thread::interruption_point(); });
        group.interrupt_all();
        group.join_all();
    }

    qk::thread worker([&] {
        qk::this_thread::set_name("relocations");
        qk::this_thread::at_thread_exit(exit_note());
        qk::this_thread::sleep_for(1ms);
        qk::this_thread::sleep_until(std::chrono::steady_clock::now());
#if defined(__cpp_lib_jthread)
        (void)qk::this_thread::get_stop_token().stop_requested();
#endif
    });
    if (!worker.try_join_for(10s)) worker.join();
    std::thread foreign([&plain] { qk::lock_guard<qk::mutex> guard(plain); });
    foreign.join();
    return total == 10 ? 0 : 1;
}
