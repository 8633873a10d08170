// Interruption reaching code written against C++20's std::stop_token (this
// example is built as C++20).
//
// The worker's loop is standard code: it waits on a
// std::condition_variable_any with a stop token and registers a
// std::stop_callback. It runs on a library thread and takes the token from
// qen_kelvo::this_thread::get_stop_token(), so the owner's thread::interrupt()
// reaches it. The other way round, a std::stop_source of the owner's is tied
// to a second library thread with qen_kelvo::interrupt_on_stop, so that its
// stop request interrupts that thread's library sleep.
#include <qen_kelvo/thread.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>

int main() {
    std::mutex m;
    std::condition_variable_any cv;
    bool said_goodbye = false;

    qen_kelvo::thread standard_code([&] {
        std::stop_token token = qen_kelvo::this_thread::get_stop_token();
        std::stop_callback goodbye(token, [&] { said_goodbye = true; });
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, token, [] { return false; });  // returns on the stop request
    });
    standard_code.interrupt();
    standard_code.join();

    std::stop_source source;
    bool interrupted = false;
    qen_kelvo::thread sleeper([&] {
        try {
            qen_kelvo::this_thread::sleep_for(std::chrono::hours(1));
        } catch (const qen_kelvo::thread_interrupted&) {
            interrupted = true;
        }
    });
    {
        qen_kelvo::interrupt_on_stop link(source.get_token(), sleeper);
        source.request_stop();
    }
    sleeper.join();

    std::printf("stop callback ran: %s; sleeper interrupted: %s\n", said_goodbye ? "yes" : "no",
                interrupted ? "yes" : "no");
    return said_goodbye && interrupted ? 0 : 1;
}
