// A bounded pool of connections on a counting semaphore.
//
// The semaphore holds one permit per idle connection: a client takes a
// permit before it takes a connection and gives it back after returning the
// connection, so no more than `pool_size` clients ever hold one, and a
// client that finds none waits (an interruption point) or, with a deadline,
// gives up. The list of idle connections itself is guarded by a mutex.
#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

constexpr int pool_size = 3;

struct connection {
    int id;
    int uses = 0;
};

class pool {
public:
    pool() {
        for (int i = 0; i < pool_size; ++i) idle_.push_back(connection{i});
    }

    // Waits up to `patience` for a connection.
    std::optional<connection> borrow(std::chrono::milliseconds patience) {
        if (!free_.try_acquire_for(patience)) return std::nullopt;
        qen_kelvo::lock_guard<qen_kelvo::mutex> guard(m_);
        connection c = idle_.back();
        idle_.pop_back();
        return c;
    }

    void give_back(connection c) {
        {
            qen_kelvo::lock_guard<qen_kelvo::mutex> guard(m_);
            idle_.push_back(c);
        }
        free_.release();
    }

    int idle() {
        qen_kelvo::lock_guard<qen_kelvo::mutex> guard(m_);
        return static_cast<int>(idle_.size());
    }

private:
    qen_kelvo::counting_semaphore<pool_size> free_{pool_size};
    qen_kelvo::mutex m_;
    std::vector<connection> idle_;  // guarded by m_
};

}  // namespace

int main() {
    pool connections;
    std::atomic<int> in_use{0}, most{0}, served{0};
    std::vector<qen_kelvo::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&] {
            for (int request = 0; request < 50; ++request) {
                std::optional<connection> conn = connections.borrow(std::chrono::seconds(10));
                if (!conn) continue;
                const int now = in_use.fetch_add(1) + 1;
                for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                ++conn->uses;
                qen_kelvo::this_thread::yield();
                in_use.fetch_sub(1);
                connections.give_back(*conn);
                served.fetch_add(1);
            }
        });
    }
    for (qen_kelvo::thread& t : clients) t.join();
    std::printf("%d requests served, at most %d connections in use at once\n", served.load(), most.load());
    return served.load() == 400 && most.load() <= pool_size && connections.idle() == pool_size ? 0 : 1;
}
