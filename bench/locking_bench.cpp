// Locking primitives beside their standard and POSIX peers: mutex lock and
// unlock (alone and with 2, 4 and 8 threads contending), unique_lock
// construction and destruction, notify_all with no waiter, a two-thread
// ping-pong through a condition, and call_once on a completed flag. Where
// Abseil is found (QK_BENCH_HAVE_ABSL), absl::Mutex and absl::CondVar run
// the mutex, notify and ping-pong cases too, as the peers that large C++
// code bases pick instead of the standard's.
//
// Every contended run works on one mutex per mutex type, shared by all the
// threads of the run; each iteration is one lock, one increment of a shared
// counter and one unlock. The time per iteration is wall time over the
// iterations of all threads, so its inverse is the throughput of the mutex.
// More threads than cores is allowed: the runs then measure a mutex whose
// holder can be preempted, which is slower but still meaningful.
//
// The single-thread operations run pinned to the first processor of the pair
// (qk_bench::pair_cores), so that a pair's two sides run on the same one.
#include "bench_support.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>

namespace {

// A raw POSIX mutex with the same lock() and unlock() shape as the others.
class raw_pthread_mutex {
public:
    void lock() noexcept { (void)pthread_mutex_lock(&native_); }
    void unlock() noexcept { (void)pthread_mutex_unlock(&native_); }

private:
    pthread_mutex_t native_ = PTHREAD_MUTEX_INITIALIZER;
};

// ---- mutex lock and unlock --------------------------------------------------

void mutex_qen_kelvo(benchmark::State& state) { qk_bench::lock_increment_unlock<qen_kelvo::mutex>(state); }
void mutex_std(benchmark::State& state) { qk_bench::lock_increment_unlock<std::mutex>(state); }
void mutex_pthread(benchmark::State& state) { qk_bench::lock_increment_unlock<raw_pthread_mutex>(state); }

BENCHMARK(mutex_qen_kelvo)->Name("mutex_lock_unlock/qen_kelvo")->UseRealTime()->ThreadRange(1, 8);
BENCHMARK(mutex_std)->Name("mutex_lock_unlock/std")->UseRealTime()->ThreadRange(1, 8);
BENCHMARK(mutex_pthread)->Name("mutex_lock_unlock/pthread")->UseRealTime()->ThreadRange(1, 8);
#ifdef QK_BENCH_HAVE_ABSL
void mutex_absl(benchmark::State& state) { qk_bench::lock_increment_unlock<qk_bench::absl_mutex>(state); }
BENCHMARK(mutex_absl)->Name("mutex_lock_unlock/absl")->UseRealTime()->ThreadRange(1, 8);
#endif

// ---- unique_lock construction and destruction -------------------------------

void unique_lock_qen_kelvo(benchmark::State& state) {
    qk_bench::pinned core(0);
    qen_kelvo::mutex m;
    qk_bench::counted_loop counting(state);
    for (auto _ : state) {
        qen_kelvo::unique_lock<qen_kelvo::mutex> lock(m);
        benchmark::DoNotOptimize(lock);
    }
}

void unique_lock_std(benchmark::State& state) {
    qk_bench::pinned core(0);
    std::mutex m;
    qk_bench::counted_loop counting(state);
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(m);
        benchmark::DoNotOptimize(lock);
    }
}

BENCHMARK(unique_lock_qen_kelvo)->Name("unique_lock/qen_kelvo")->UseRealTime();
BENCHMARK(unique_lock_std)->Name("unique_lock/std")->UseRealTime();

// ---- notify_all with no waiter ----------------------------------------------

template <class Condition>
void notify_no_waiter(benchmark::State& state) {
    qk_bench::pinned core(0);
    Condition cond;
    qk_bench::counted_loop counting(state);
    for (auto _ : state) {
        cond.notify_all();
        benchmark::ClobberMemory();
    }
}

void notify_qen_kelvo(benchmark::State& state) { notify_no_waiter<qen_kelvo::condition_variable>(state); }
void notify_std(benchmark::State& state) { notify_no_waiter<std::condition_variable>(state); }
void notify_std_any(benchmark::State& state) { notify_no_waiter<std::condition_variable_any>(state); }

BENCHMARK(notify_qen_kelvo)->Name("notify_all_no_waiter/qen_kelvo")->UseRealTime();
BENCHMARK(notify_std)->Name("notify_all_no_waiter/std_cv")->UseRealTime();
BENCHMARK(notify_std_any)->Name("notify_all_no_waiter/std_cv_any")->UseRealTime();
#ifdef QK_BENCH_HAVE_ABSL
void notify_absl(benchmark::State& state) { notify_no_waiter<qk_bench::absl_condition>(state); }
BENCHMARK(notify_absl)->Name("notify_all_no_waiter/absl")->UseRealTime();
#endif

// ---- two-thread ping-pong ---------------------------------------------------
//
// One iteration is a round trip: the timing thread hands the turn to its
// partner and waits until the partner hands it back. Each hand-over sets the
// turn under the mutex, releases the mutex and notifies. For this library
// both threads are library threads, so every wait is an armed interruption
// point; the standard peers run on std::thread. The counter `switches` is
// the number of times per round trip that one of the two threads blocked in
// the kernel. The two threads are pinned to the two processors of the pair,
// one each, so that every repetition crosses the same two caches.

template <class Mutex, class Lock, class Condition>
class ping_pong {
public:
    // The partner: answers every turn handed to it until told to stop.
    void answer() {
        Lock lock(mutex_);
        for (;;) {
            while (turn_ != partner_turn && !stop_) cond_.wait(lock);
            if (stop_) return;
            turn_ = owner_turn;
            lock.unlock();
            cond_.notify_all();
            lock.lock();
        }
    }

    // One round trip, from the timing thread.
    void round_trip() {
        Lock lock(mutex_);
        turn_ = partner_turn;
        lock.unlock();
        cond_.notify_all();
        lock.lock();
        while (turn_ != owner_turn) cond_.wait(lock);
    }

    void stop() {
        {
            Lock lock(mutex_);
            stop_ = true;
        }
        cond_.notify_all();
    }

private:
    static constexpr int owner_turn = 0;
    static constexpr int partner_turn = 1;
    Mutex mutex_;
    Condition cond_;
    int turn_ = owner_turn;
    bool stop_ = false;
};

using qk_ping_pong =
    ping_pong<qen_kelvo::mutex, qen_kelvo::unique_lock<qen_kelvo::mutex>, qen_kelvo::condition_variable>;
using std_ping_pong = ping_pong<std::mutex, std::unique_lock<std::mutex>, std::condition_variable>;
using std_any_ping_pong =
    ping_pong<std::mutex, std::unique_lock<std::mutex>, std::condition_variable_any>;

void ping_pong_qen_kelvo(benchmark::State& state) {
    qk_bench::on_library_thread([&state] {
        if (!qk_bench::require_interruption_enabled(state)) return;
        qk_bench::pinned core(0);
        qk_ping_pong game;
        qen_kelvo::thread partner([&game] {
            qk_bench::pinned partner_core(1);
            game.answer();
        });
        const long switches = qk_bench::process_voluntary_switches();
        for (auto _ : state) game.round_trip();
        qk_bench::report_switches(state, switches);
        game.stop();
        partner.join();
        state.SetItemsProcessed(state.iterations());
    });
}

template <class PingPong>
void ping_pong_std_thread(benchmark::State& state) {
    qk_bench::on_std_thread([&state] {
        qk_bench::pinned core(0);
        PingPong game;
        std::thread partner([&game] {
            qk_bench::pinned partner_core(1);
            game.answer();
        });
        const long switches = qk_bench::process_voluntary_switches();
        for (auto _ : state) game.round_trip();
        qk_bench::report_switches(state, switches);
        game.stop();
        partner.join();
        state.SetItemsProcessed(state.iterations());
    });
}

void ping_pong_std(benchmark::State& state) { ping_pong_std_thread<std_ping_pong>(state); }
void ping_pong_std_any(benchmark::State& state) { ping_pong_std_thread<std_any_ping_pong>(state); }

BENCHMARK(ping_pong_qen_kelvo)->Name("condition_ping_pong/qen_kelvo")->UseRealTime();
BENCHMARK(ping_pong_std)->Name("condition_ping_pong/std_cv")->UseRealTime();
BENCHMARK(ping_pong_std_any)->Name("condition_ping_pong/std_cv_any")->UseRealTime();
#ifdef QK_BENCH_HAVE_ABSL
using absl_ping_pong =
    ping_pong<qk_bench::absl_mutex, std::unique_lock<qk_bench::absl_mutex>, qk_bench::absl_condition>;
void ping_pong_absl(benchmark::State& state) { ping_pong_std_thread<absl_ping_pong>(state); }
BENCHMARK(ping_pong_absl)->Name("condition_ping_pong/absl")->UseRealTime();
#endif

// ---- call_once on a completed flag ------------------------------------------

qen_kelvo::once_flag qk_flag;
std::once_flag std_flag;
int once_runs = 0;

void call_once_qen_kelvo(benchmark::State& state) {
    qk_bench::pinned core(0);
    qen_kelvo::call_once(qk_flag, [] { ++once_runs; });
    qk_bench::counted_loop counting(state);
    for (auto _ : state) {
        qen_kelvo::call_once(qk_flag, [] { ++once_runs; });
        benchmark::ClobberMemory();
    }
}

// The exported fast path itself, which call_once inlines away.
void enter_once_region_qen_kelvo(benchmark::State& state) {
    qk_bench::pinned core(0);
    qen_kelvo::call_once(qk_flag, [] { ++once_runs; });
    qk_bench::counted_loop counting(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(qen_kelvo::thread_detail::enter_once_region(qk_flag));
    }
}

void call_once_std(benchmark::State& state) {
    qk_bench::pinned core(0);
    std::call_once(std_flag, [] { ++once_runs; });
    qk_bench::counted_loop counting(state);
    for (auto _ : state) {
        std::call_once(std_flag, [] { ++once_runs; });
        benchmark::ClobberMemory();
    }
}

BENCHMARK(call_once_qen_kelvo)->Name("call_once_done/qen_kelvo")->UseRealTime();
BENCHMARK(enter_once_region_qen_kelvo)->Name("call_once_done/qen_kelvo_enter_once_region")->UseRealTime();
BENCHMARK(call_once_std)->Name("call_once_done/std")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
