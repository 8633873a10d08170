// A cache that many readers look up while a few writers fill it, on a
// shared_mutex.
//
// Look-ups take a shared hold (shared_lock), so readers run side by side;
// a miss is filled under an exclusive hold (unique_lock), after a second
// look, since another writer may have filled the entry in the meantime.
// Writers are preferred: a writer that waits keeps new readers out until it
// has had its turn, so the stream of look-ups cannot starve the fills. The
// owner ends the readers by interruption: their look-up loop passes an
// interruption point between look-ups (locks themselves are none).
#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

class square_cache {
public:
    // The square of `key`, computed once per key.
    long get(int key) {
        {
            qen_kelvo::shared_lock<qen_kelvo::shared_mutex> reading(m_);
            const auto found = values_.find(key);
            if (found != values_.end()) {
                hits_.fetch_add(1, std::memory_order_relaxed);
                return found->second;
            }
        }
        qen_kelvo::unique_lock<qen_kelvo::shared_mutex> writing(m_);
        const auto found = values_.find(key);  // filled while we waited?
        if (found != values_.end()) return found->second;
        fills_.fetch_add(1, std::memory_order_relaxed);
        return values_[key] = static_cast<long>(key) * key;
    }

    std::size_t size() {
        qen_kelvo::shared_lock<qen_kelvo::shared_mutex> reading(m_);
        return values_.size();
    }

    long hits() const { return hits_.load(); }
    long fills() const { return fills_.load(); }

private:
    qen_kelvo::shared_mutex m_;
    std::map<int, long> values_;  // guarded by m_
    std::atomic<long> hits_{0};
    std::atomic<long> fills_{0};
};

}  // namespace

int main() {
    constexpr int keys = 200;
    constexpr int readers = 4;
    square_cache cache;
    std::atomic<int> wrong{0};
    std::atomic<long> lookups{0};

    // Readers look up keys until interrupted.
    std::vector<qen_kelvo::thread> reader_threads;
    for (int r = 0; r < readers; ++r) {
        reader_threads.emplace_back([&cache, &wrong, &lookups, r] {
            for (int i = r;; i = (i + 7) % keys) {
                if (cache.get(i) != static_cast<long>(i) * i) wrong.fetch_add(1);
                lookups.fetch_add(1, std::memory_order_relaxed);
                qen_kelvo::this_thread::interruption_point();
            }
        });
    }
    // Two writers fill every key.
    std::vector<qen_kelvo::thread> writer_threads;
    for (int w = 0; w < 2; ++w) {
        writer_threads.emplace_back([&cache, w] {
            for (int i = w; i < keys; i += 2) (void)cache.get(i);
        });
    }
    for (auto& w : writer_threads) w.join();
    const std::size_t filled = cache.size();
    for (auto& r : reader_threads) r.interrupt();
    for (auto& r : reader_threads) r.join();

    std::printf("%zu keys cached by %ld fills; %ld look-ups, %ld hits\n", filled, cache.fills(),
                lookups.load(), cache.hits());
    const bool ok = filled == keys && cache.fills() == keys && wrong.load() == 0;
    std::printf("%s\n", ok ? "readers_writers_cache: ok" : "readers_writers_cache: FAILED");
    return ok ? 0 : 1;
}
