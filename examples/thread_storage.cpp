// Per-thread storage with thread_specific_ptr.
//
// One thread_specific_ptr holds a separate pointer for every thread. When a
// thread ends, its value is cleaned up: with `delete` by default, or by the
// function given to the constructor. This works on threads started by
// qen_kelvo::thread and on any other thread, a std::thread for instance.
// The thread_specific_ptr objects must outlive the threads that use them;
// here they are globals.
#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::atomic<int> buffers_deleted{0};
std::atomic<int> connections_closed{0};

// A scratch buffer per thread, deleted (the default cleanup) at thread end.
struct scratch_buffer {
    explicit scratch_buffer(std::string o) : owner(std::move(o)) {}
    ~scratch_buffer() { buffers_deleted.fetch_add(1); }
    std::string owner;
};

// A "connection" per thread, closed by a cleanup function of our own.
struct connection {
    int number;
};

void close_connection(connection* c) {
    delete c;
    connections_closed.fetch_add(1);
}

qen_kelvo::thread_specific_ptr<scratch_buffer> buffer;              // cleaned up by delete
qen_kelvo::thread_specific_ptr<connection> conn(&close_connection);  // cleaned up by close_connection

std::atomic<int> threads_ok{0};

// What every thread does: it starts with no values, stores its own, and sees
// only those.
void use_storage(const std::string& name, int number) {
    const bool started_empty = buffer.get() == nullptr && conn.get() == nullptr;
    buffer.reset(new scratch_buffer(name));
    conn.reset(new connection{number});
    if (started_empty && buffer->owner == name && conn->number == number) threads_ok.fetch_add(1);
    // No cleanup here: both values are cleaned up when this thread ends.
}

}  // namespace

int main() {
    std::vector<qen_kelvo::thread> threads;
    for (int i = 1; i <= 3; ++i) {
        threads.emplace_back(use_storage, "qen_kelvo thread " + std::to_string(i), i);
    }
    for (qen_kelvo::thread& t : threads) t.join();
    std::printf("3 qen_kelvo threads ended: %d buffer(s) deleted, %d connection(s) closed\n",
                buffers_deleted.load(), connections_closed.load());
    bool ok = buffers_deleted.load() == 3 && connections_closed.load() == 3;

    std::thread plain(use_storage, "std::thread", 4);
    plain.join();
    std::printf("a std::thread ended:   %d buffer(s) deleted, %d connection(s) closed\n",
                buffers_deleted.load(), connections_closed.load());
    ok = ok && buffers_deleted.load() == 4 && connections_closed.load() == 4;

    // The main thread has values of its own, untouched by the others.
    const bool main_empty = buffer.get() == nullptr && conn.get() == nullptr;
    conn.reset(new connection{0});
    conn.reset();  // reset() cleans up the old value at once
    std::printf("main thread: started with no values: %s; reset() closed its connection: %s\n",
                main_empty ? "yes" : "no", connections_closed.load() == 5 ? "yes" : "no");
    ok = ok && main_empty && connections_closed.load() == 5 && threads_ok.load() == 4;

    std::printf("%s\n", ok ? "thread_storage: ok" : "thread_storage: FAILED");
    return ok ? 0 : 1;
}
