// expect error: qen_kelvo::thread_pool tasks are given no std::stop_token
// A pool task that wants a std::stop_token: refused with a text that says
// pool tasks are cancelled by interruption, not given a token.
#include <qen_kelvo/thread_pool.hpp>

#include <stop_token>

int main() {
    qen_kelvo::thread_pool pool(1);
    auto f = pool.submit([](std::stop_token token) { return token.stop_requested(); });
    (void)f;
}
