// expect error: qen_kelvo::thread_pool: the task cannot be called with the arguments given
// A pool task that cannot take the arguments given: refused with the pool's text.
#include <qen_kelvo/thread_pool.hpp>

#include <string>

int main() {
    qen_kelvo::thread_pool pool(1);
    pool.post([](std::string, int) {}, 3);
}
