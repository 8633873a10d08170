// A pool task that wants a std::stop_token: refused with the pool's text.
#include <qen_kelvo/thread_pool.hpp>

#include <stop_token>

int main() {
    qen_kelvo::thread_pool pool(1);
    auto f = pool.submit([](std::stop_token token) { return token.stop_requested(); });
    (void)f;
}
