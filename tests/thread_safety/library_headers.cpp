// A user's program compiled with clang++ -Wthread-safety -Werror that
// instantiates the library's inline code which touches fields guarded in
// the analysis' attributes (the thread record's, a future's state, the
// pool's, the group's, the scope's, the coordination primitives' and the
// condition_variable_any's): the library's headers give such a program no
// warning of their own.
#include <qen_kelvo/thread.hpp>

#include <chrono>
#include <exception>
#include <version>
#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif
#include <utility>

int main() {
    qen_kelvo::mutex m;
    qen_kelvo::condition_variable_any any;
    {
        qen_kelvo::unique_lock<qen_kelvo::mutex> lock(m);
        (void)any.wait_for(lock, std::chrono::milliseconds(1));
    }
    any.notify_all();
#if defined(__cpp_lib_jthread)
    {
        std::stop_source stop;
        stop.request_stop();
        qen_kelvo::unique_lock<qen_kelvo::mutex> lock(m);
        (void)any.wait(lock, stop.get_token(), [] { return false; });
    }
#endif

    qen_kelvo::promise<int> p;
    qen_kelvo::future<int> f = p.get_future();
    p.set_value(1);
    (void)f.wait_for(std::chrono::milliseconds(1));
    (void)f.get();
    qen_kelvo::promise<void> q;
    qen_kelvo::future<void> h = q.get_future();
    q.set_exception(std::make_exception_ptr(1));
    qen_kelvo::promise<int&> at_exit;
    int value = 0;
    at_exit.set_value_at_thread_exit(value);
    (void)h.wait_until(std::chrono::steady_clock::now());
    qen_kelvo::shared_future<void> done = qen_kelvo::async([] {}).share();
    done.wait();
    qen_kelvo::packaged_task<int()> task([] { return 2; });
    qen_kelvo::future<int> g = task.get_future();
    task();
    (void)g.get();

    qen_kelvo::latch l(1);
    l.count_down();
    l.wait();
    qen_kelvo::barrier b(1);
    b.arrive_and_wait();
    qen_kelvo::counting_semaphore<4> s(1);
    s.acquire();
    s.release();
    (void)s.try_acquire_for(std::chrono::milliseconds(1));

    qen_kelvo::thread_group group;
    group.create_thread([] {});
    group.join_all();

    qen_kelvo::thread_pool pool(1);
    qen_kelvo::future<int> r = pool.submit([] { return 3; });
    (void)r.get();
    pool.post([] {});
    (void)pool.try_submit([] { return 4; });
    (void)pool.submit_cancellable([] { return 5; }).control.cancel();
    pool.wait_idle();
    pool.shutdown();

    qen_kelvo::thread_scope scope;
    scope.spawn([] {});
    scope.join();

    qen_kelvo::thread t([] { qen_kelvo::this_thread::interruption_point(); });
    t.interrupt();
    t.join();
    return 0;
}
