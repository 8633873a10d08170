// A pool of worker threads that take jobs from a queue.
//
// The queue is guarded by a qen_kelvo::mutex; idle workers wait on a
// condition_variable, and each new job wakes one of them with notify_one()
// (a worker that is interrupted just as it is notified passes the
// notification on, so no job is left waiting). There is no "stop" flag: when the work is done, the
// owner interrupts the workers. A condition wait is an interruption point, so
// each idle worker wakes with thread_interrupted, which unwinds it (releasing
// the lock on the way) and, leaving the thread's body, ends the thread
// normally.
#include <qen_kelvo/thread.hpp>

#include <chrono>
#include <cstdio>
#include <deque>
#include <vector>

namespace {

class job_queue {
public:
    void push(int job) {
        {
            qen_kelvo::lock_guard<qen_kelvo::mutex> guard(m_);
            jobs_.push_back(job);
        }
        job_available_.notify_one();  // one job: one worker
    }

    // Runs jobs until interrupted. `worker` numbers the worker for the log.
    void work(int worker) {
        int done_here = 0;
        try {
            for (;;) {
                int job = 0;
                {
                    qen_kelvo::unique_lock<qen_kelvo::mutex> lock(m_);
                    // Blocks while the queue is empty; an interruption point.
                    job_available_.wait(lock, [&] { return !jobs_.empty(); });
                    job = jobs_.front();
                    jobs_.pop_front();
                }
                const long result = static_cast<long>(job) * job;  // the "work"
                ++done_here;
                {
                    qen_kelvo::lock_guard<qen_kelvo::mutex> guard(m_);
                    sum_of_results_ += result;
                    ++jobs_done_;
                }
                job_done_.notify_one();  // only the owner waits for it
            }
        } catch (const qen_kelvo::thread_interrupted&) {
            {
                qen_kelvo::lock_guard<qen_kelvo::mutex> guard(m_);
                ++workers_stopped_;
                std::printf("  worker %d: interrupted while idle, after %d job(s)\n", worker, done_here);
            }
            throw;  // ends this thread normally
        }
    }

    // Waits up to `limit` until `count` jobs are done; returns whether they are.
    bool wait_until_done(int count, std::chrono::seconds limit) {
        qen_kelvo::unique_lock<qen_kelvo::mutex> lock(m_);
        return job_done_.wait_for(lock, limit, [&] { return jobs_done_ == count; });
    }

    long sum_of_results() {
        qen_kelvo::lock_guard<qen_kelvo::mutex> guard(m_);
        return sum_of_results_;
    }

    int workers_stopped() {
        qen_kelvo::lock_guard<qen_kelvo::mutex> guard(m_);
        return workers_stopped_;
    }

private:
    qen_kelvo::mutex m_;
    qen_kelvo::condition_variable job_available_;
    qen_kelvo::condition_variable job_done_;
    std::deque<int> jobs_;
    int jobs_done_ = 0;
    long sum_of_results_ = 0;
    int workers_stopped_ = 0;
};

}  // namespace

int main() {
    constexpr int worker_count = 4;
    constexpr int job_count = 100;
    job_queue queue;

    std::vector<qen_kelvo::thread> workers;
    for (int w = 0; w < worker_count; ++w) workers.emplace_back(&job_queue::work, &queue, w);
    std::printf("%d workers started\n", worker_count);

    for (int job = 1; job <= job_count; ++job) queue.push(job);
    const bool all_done = queue.wait_until_done(job_count, std::chrono::seconds(10));
    std::printf("%d jobs queued; all done: %s\n", job_count, all_done ? "yes" : "no");

    // Every worker is (or soon will be) waiting for a job that never comes.
    for (qen_kelvo::thread& w : workers) w.interrupt();
    for (qen_kelvo::thread& w : workers) w.join();

    const long expected = static_cast<long>(job_count) * (job_count + 1) * (2 * job_count + 1) / 6;
    const long sum = queue.sum_of_results();
    std::printf("all workers joined; %d of %d stopped by thread_interrupted\n", queue.workers_stopped(),
                worker_count);
    std::printf("sum of the squares 1..%d: %ld (expected %ld)\n", job_count, sum, expected);

    const bool ok = all_done && sum == expected && queue.workers_stopped() == worker_count;
    std::printf("%s\n", ok ? "worker_pool: ok" : "worker_pool: FAILED");
    return ok ? 0 : 1;
}
