// A record that owns itself and is never started: nothing can ever release
// it. Run under the same memcheck options as the leak tests, it must make
// memcheck fail (the test is expected to fail), which shows that those
// options do catch a lost record.
#include <qen_kelvo/thread.hpp>

#include <memory>

namespace {
struct never_started final : qen_kelvo::detail::thread_data_base {
    void run() override {}
};
}  // namespace

int main() {
    std::shared_ptr<qen_kelvo::detail::thread_data_base> record(new never_started);
    record->keep_alive = record;
    record.reset();
    return 0;
}
