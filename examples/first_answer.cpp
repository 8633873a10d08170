// Asks three replicas of a small fake service for the same record, takes the
// first answer, gives up after 200 ms, and goes on with the result: three
// rounds, each with a different replica being fast, and one where all are
// too slow.
//
// Each request is a cancellable task of a thread_pool; the futures are
// composed with when_any (cancelling the losers) and within (cancelling the
// whole request once the deadline wins), and a continuation formats the
// outcome. No thread waits for a future except main() for the last one. The
// fake service counts the requests that were interrupted in their sleep: the
// program checks that every request that did not win was stopped, so that
// the pool is idle again at once instead of after the slow replicas' 5 s.
#include <qen_kelvo/thread.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <tuple>

using namespace std::chrono_literals;

namespace {

// A replica that answers after its delay; its sleep is an interruption point.
class fake_service {
public:
    std::string lookup(int replica, std::chrono::milliseconds delay, const std::string& key) {
        try {
            qen_kelvo::this_thread::sleep_for(delay);
        } catch (const qen_kelvo::thread_interrupted&) {
            ++stopped_;
            throw;
        }
        return key + " from replica " + std::to_string(replica);
    }
    int stopped() const { return stopped_.load(); }

private:
    std::atomic<int> stopped_{0};
};

qen_kelvo::future<std::string> ask_first(qen_kelvo::thread_pool& pool, fake_service& service,
                                         const std::array<std::chrono::milliseconds, 3>& delays) {
    auto ask = [&](int replica) {
        return qen_kelvo::cancellable_future(pool.submit_cancellable(
            [&service, replica, delay = delays[replica]] { return service.lookup(replica, delay, "user:42"); }));
    };
    auto first = qen_kelvo::when_any(qen_kelvo::cancel_the_rest, ask(0), ask(1), ask(2));
    auto answer = first.then([](auto ready) {
        auto result = ready.get();
        switch (result.index) {
        case 0: return std::get<0>(result.futures).get();
        case 1: return std::get<1>(result.futures).get();
        default: return std::get<2>(result.futures).get();
        }
    });
    return qen_kelvo::within(std::move(answer), 200ms, qen_kelvo::cancel_the_rest)
        .then([](qen_kelvo::future<std::string> f) {
            try {
                return "answer: " + f.get();
            } catch (const qen_kelvo::future_timeout&) {
                return std::string("no answer within 200 ms");
            }
        });
}

}  // namespace

int main() {
    qen_kelvo::thread_pool pool(3);
    fake_service service;
    const std::array<std::array<std::chrono::milliseconds, 3>, 4> rounds{{
        {5000ms, 20ms, 5000ms},
        {5ms, 5000ms, 5000ms},
        {5000ms, 5000ms, 30ms},
        {5000ms, 5000ms, 5000ms},
    }};
    const char* const expected[] = {"answer: user:42 from replica 1", "answer: user:42 from replica 0",
                                    "answer: user:42 from replica 2", "no answer within 200 ms"};
    int failures = 0;
    int expected_stops = 0;
    for (std::size_t r = 0; r < rounds.size(); ++r) {
        const auto start = std::chrono::steady_clock::now();
        const std::string shown = ask_first(pool, service, rounds[r]).get();
        pool.wait_idle();  // the slow replicas were interrupted: no 5 s wait
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        expected_stops += r + 1 < rounds.size() ? 2 : 3;
        std::printf("round %zu: %s (%lld ms)\n", r + 1, shown.c_str(), static_cast<long long>(took.count()));
        if (shown != expected[r]) {
            std::printf("  expected: %s\n", expected[r]);
            ++failures;
        }
    }
    std::printf("requests stopped early: %d of %d\n", service.stopped(), expected_stops);
    if (service.stopped() != expected_stops) ++failures;
    return failures == 0 ? 0 : 1;
}
