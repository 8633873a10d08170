// An application outside the qen_kelvo tree that uses the installed (or
// embedded) library: it includes the umbrella header, locks a
// qen_kelvo::mutex from several threads, runs a once region, interrupts a
// library thread blocked in a condition wait, keeps a thread-specific value
// on a std::thread (the registry's key and a record made for a thread the
// library did not start) and reads an error's full text (the error-code
// library's category). It exits 0 when all of that behaved, which shows that
// the headers, both libraries (shared or static) and the flags handed out by
// the package fit together.
#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

std::atomic<int> cleanups{0};
void count_cleanup(int* p) {
    delete p;
    ++cleanups;
}

}  // namespace

int main() {
    qen_kelvo::mutex m;
    qen_kelvo::once_flag flag;
    int initialised = 0;
    long counter = 0;

    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            qen_kelvo::call_once(flag, [&] { ++initialised; });
            for (int k = 0; k < 1000; ++k) {
                qen_kelvo::unique_lock<qen_kelvo::mutex> lock(m);
                ++counter;
            }
        });
    }
    for (std::thread& t : threads) t.join();

    // The request stays pending until the worker reaches its wait, so the
    // order of the two threads does not matter.
    qen_kelvo::condition_variable cv;
    bool interrupted = false;
    qen_kelvo::thread worker([&] {
        qen_kelvo::unique_lock<qen_kelvo::mutex> lock(m);
        try {
            cv.wait(lock, [] { return false; });
        } catch (const qen_kelvo::thread_interrupted&) {
            interrupted = true;
        }
    });
    worker.interrupt();
    worker.join();

    qen_kelvo::thread_specific_ptr<int> slot(count_cleanup);
    bool stored = false;
    std::thread outsider([&] {
        slot.reset(new int(7));
        stored = slot.get() != nullptr && *slot == 7;
    });
    outsider.join();

    const char* const expected_text = "kelvo unique_lock has no mutex: Operation not permitted";
    bool refused = false;
    try {
        qen_kelvo::unique_lock<qen_kelvo::mutex> empty;
        empty.lock();
    } catch (const qen_kelvo::lock_error& e) {
        refused = e.code().value() == 1 && std::strcmp(e.what(), expected_text) == 0;
        if (!refused) std::printf("consumer: lock_error %d \"%s\"\n", e.code().value(), e.what());
    }

    std::printf("consumer: initialised %d time(s), counter %ld, interrupted: %s, "
                "storage cleaned up %d time(s), lock_error text: %s\n",
                initialised, counter, interrupted ? "yes" : "no", cleanups.load(),
                refused ? "as documented" : "NOT as documented");
    return initialised == 1 && counter == 4000 && interrupted && stored && cleanups == 1 && refused ? 0 : 1;
}
