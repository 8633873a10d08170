// expect: compiles
// The composition of futures is usable from C++17 user code.
#include <qen_kelvo/future_compose.hpp>

#include <memory>
#include <vector>

int main() {
    qen_kelvo::thread_pool pool(1);
    std::vector<qen_kelvo::future<int>> v;
    v.push_back(qen_kelvo::make_ready_future(1));
    auto all = qen_kelvo::when_all(v.begin(), v.end()).then(pool, [](auto f) { return f.get().size(); });
    auto any = qen_kelvo::when_any(qen_kelvo::make_ready_future(), qen_kelvo::make_ready_future(2));
    auto timed = qen_kelvo::within(std::move(any), std::chrono::seconds(1));
    // Move-only values go through every combinator that consumes its input.
    auto owned = qen_kelvo::within(qen_kelvo::make_ready_future(std::make_unique<int>(3)), std::chrono::seconds(1))
                     .then([](qen_kelvo::future<std::unique_ptr<int>> f) { return f.get(); });
    return *owned.get() + static_cast<int>(all.get()) + static_cast<int>(timed.get().index);
}
