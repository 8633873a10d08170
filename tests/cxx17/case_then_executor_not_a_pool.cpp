// expect error: the executor must be a qen_kelvo::thread_pool, or an object with a member post(f) that runs f once
// then() with an executor argument that has no post(f) is refused by name.
#include <qen_kelvo/thread.hpp>

struct not_an_executor {
    void run() {}
};

int main() {
    not_an_executor e;
    auto c = qen_kelvo::make_ready_future(1).then(e, [](qen_kelvo::future<int> f) { return f.get(); });
    return c.get();
}
