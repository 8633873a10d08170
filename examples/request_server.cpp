// A server-style pool: a bounded queue of requests, load shedding when the
// queue is full, one request cancelled while it runs, and a graceful
// shutdown that finishes what was accepted.
//
// The "acceptor" (the main thread) offers requests with try_submit(): when
// the queue is full it answers "busy" at once instead of letting work pile
// up, as a server sheds load. Each request is a task on a named worker whose
// future carries the response. One slow request is cancelled by its
// task_control: it is blocked in a condition wait, which is an interruption
// point, so its worker is interrupted, the request ends by
// thread_interrupted, and the worker goes on with the next request. At the
// end, shutdown() stops accepting, runs what is queued and joins the
// workers.
#include <qen_kelvo/thread.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string handle(int request) {
    qen_kelvo::this_thread::sleep_for(std::chrono::milliseconds(2));  // the work, interruptible
    return "response " + std::to_string(request) + " from " + qen_kelvo::this_thread::get_name();
}

}  // namespace

int main() {
    qen_kelvo::thread_pool_options options;
    options.name = "server";
    options.queue_capacity = 8;
    qen_kelvo::thread_pool pool(3, options);

    // A request that would wait for ever, cancelled while it runs.
    qen_kelvo::mutex m;
    qen_kelvo::condition_variable never;
    qen_kelvo::latch slow_started(1);
    auto slow = pool.submit_cancellable([&] {
        qen_kelvo::unique_lock<qen_kelvo::mutex> lock(m);
        slow_started.count_down();
        for (;;) never.wait(lock);
        return std::string("unreachable");
    });
    slow_started.wait();

    std::vector<qen_kelvo::future<std::string>> accepted;
    int busy = 0;
    for (int request = 0; request < 40; ++request) {
        std::optional<qen_kelvo::future<std::string>> f = pool.try_submit(handle, request);
        if (f) {
            accepted.push_back(std::move(*f));
        } else {
            ++busy;  // the queue is full: answered "busy" at once
            // A blocking submit would wait here for room instead.
        }
        qen_kelvo::this_thread::sleep_for(std::chrono::microseconds(300));  // the next request arrives
    }

    const bool interrupted = slow.control.cancel() == qen_kelvo::cancel_status::interrupted;
    bool slow_ended_by_interruption = false;
    try {
        slow.result.get();
    } catch (const qen_kelvo::thread_interrupted&) {
        slow_ended_by_interruption = true;
    }

    pool.shutdown();  // graceful: every accepted request is answered
    std::size_t answered = 0;
    for (auto& f : accepted) {
        const std::string response = f.get();
        if (answered++ < 3) std::printf("%s\n", response.c_str());
    }
    std::printf("accepted %zu, answered %zu, shed %d as busy; the slow request %s\n", accepted.size(), answered,
                busy, slow_ended_by_interruption ? "was cancelled while it ran" : "was NOT cancelled");
    return interrupted && slow_ended_by_interruption && answered == accepted.size() && answered + busy == 40 ? 0 : 1;
}
