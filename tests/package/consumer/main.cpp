// An application outside the qen_kelvo tree that uses the installed library:
// it includes the umbrella header, locks a qen_kelvo::mutex through a
// unique_lock from several threads and runs a once region. It exits 0 when
// all of that behaved, which shows that the headers, both shared objects and
// the flags handed out by the package fit together.
#include <qen_kelvo/thread.hpp>

#include <cstdio>
#include <thread>
#include <vector>

// The package hands out -pthread, which defines _REENTRANT for the compiler.
#ifndef _REENTRANT
#error "the qen_kelvo_thread package did not pass -pthread to the compiler"
#endif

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

    bool refused = false;
    try {
        qen_kelvo::unique_lock<qen_kelvo::mutex> empty;
        empty.lock();
    } catch (const qen_kelvo::lock_error& e) {
        refused = e.code().value() != 0;
    }

    std::printf("consumer: initialised %d time(s), counter %ld, lock_error on an empty lock: %s\n",
                initialised, counter, refused ? "yes" : "no");
    return initialised == 1 && counter == 4000 && refused ? 0 : 1;
}
