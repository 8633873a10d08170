// A thread pool of the same design as qen_kelvo::thread_pool, written on
// std::mutex, std::condition_variable and std::packaged_task: one queue of
// heap-allocated jobs guarded by one mutex, idle workers and the wake-ups
// sent to them counted so that a submit notifies (outside the lock) only
// when a worker waits that no wake-up is on its way to, a count of
// running tasks for wait_idle(), and a worker that marks its task over and
// takes the next one in one locked step. What it lacks is what the library's
// pool adds on top: cancellation of one task, clearing the worker's request
// after each task, interruptible waits, shutdown_now.
#ifndef QK_BENCH_STD_POOL_HPP
#define QK_BENCH_STD_POOL_HPP

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qk_bench {

class std_pool {
public:
    explicit std_pool(std::size_t workers) {
        for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
    }
    ~std_pool() {
        {
            std::lock_guard<std::mutex> g(m_);
            closed_ = true;
        }
        work_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    template <class F>
    void post(F f) {
        enqueue(std::make_unique<posted<F>>(std::move(f)));
    }

    template <class F>
    auto submit(F f) {
        using R = decltype(f());
        auto job = std::make_unique<packaged<R>>(std::move(f));
        auto result = job->task.get_future();
        enqueue(std::move(job));
        return result;
    }

    void wait_idle() {
        std::unique_lock<std::mutex> l(m_);
        idle_.wait(l, [this] { return running_ == 0 && queue_.empty(); });
    }

private:
    struct job {
        virtual ~job() = default;
        virtual void run() noexcept = 0;
    };
    template <class F>
    struct posted final : job {
        explicit posted(F fn) : f(std::move(fn)) {}
        void run() noexcept override { f(); }
        F f;
    };
    template <class R>
    struct packaged final : job {
        template <class F>
        explicit packaged(F&& f) : task(std::forward<F>(f)) {}
        void run() noexcept override { task(); }
        std::packaged_task<R()> task;
    };

    void enqueue(std::unique_ptr<job> j) {
        std::unique_lock<std::mutex> l(m_);
        queue_.push_back(std::move(j));
        if (idle_workers_ <= wakeups_) return;
        ++wakeups_;
        l.unlock();
        work_.notify_one();
    }

    void work() {
        std::unique_ptr<job> current;
        for (;;) {
            std::unique_ptr<job> finished;
            {
                std::unique_lock<std::mutex> l(m_);
                if (current) {
                    finished = std::move(current);
                    if (--running_ == 0 && queue_.empty()) idle_.notify_all();
                }
                while (queue_.empty() && !closed_) {
                    ++idle_workers_;
                    work_.wait(l);
                    --idle_workers_;
                    if (wakeups_ != 0) --wakeups_;
                }
                if (!queue_.empty()) {
                    current = std::move(queue_.front());
                    queue_.pop_front();
                    ++running_;
                }
            }
            finished.reset();
            if (!current) return;
            current->run();
        }
    }

    std::mutex m_;
    std::condition_variable work_, idle_;
    std::deque<std::unique_ptr<job>> queue_;
    std::size_t running_ = 0, idle_workers_ = 0, wakeups_ = 0;
    bool closed_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace qk_bench

#endif
