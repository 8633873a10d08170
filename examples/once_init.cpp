// Once-only initialisation with call_once.
//
// However many threads call call_once on one once_flag at the same time, the
// initialiser runs on one of them while the others wait. If it throws, the
// exception reaches that caller, the flag is left "not done", and the next
// call runs the initialiser again. Once it has returned normally, every
// caller sees what it wrote.
#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A setting loaded on first use. The first attempt to load it fails.
qen_kelvo::once_flag settings_loaded;
std::string greeting;  // written once, by the initialiser
std::atomic<int> load_attempts{0};

void load_settings() {
    if (load_attempts.fetch_add(1) == 0) throw std::runtime_error("settings source not ready");
    greeting = "hello";
}

std::atomic<int> failures_seen{0};
std::atomic<int> saw_greeting{0};

// Every thread wants the setting; a caller that gets the exception tries again.
void use_settings() {
    for (;;) {
        try {
            qen_kelvo::call_once(settings_loaded, load_settings);
            break;
        } catch (const std::runtime_error& e) {
            failures_seen.fetch_add(1);
            std::printf("  a caller got \"%s\" and tries again\n", e.what());
        }
    }
    if (greeting == "hello") saw_greeting.fetch_add(1);
}

}  // namespace

int main() {
    constexpr int thread_count = 6;
    std::printf("%d threads call call_once(settings_loaded, load_settings)\n", thread_count);
    std::vector<qen_kelvo::thread> threads;
    for (int i = 0; i < thread_count; ++i) threads.emplace_back(use_settings);
    for (qen_kelvo::thread& t : threads) t.join();

    std::printf("load_settings ran %d time(s): one failure, then one success\n", load_attempts.load());
    std::printf("%d of %d threads saw greeting \"%s\"; the flag is done: %s\n", saw_greeting.load(),
                thread_count, greeting.c_str(), settings_loaded.done() ? "yes" : "no");

    const bool ok = load_attempts.load() == 2 && failures_seen.load() == 1 &&
                    saw_greeting.load() == thread_count && settings_loaded.done();
    std::printf("%s\n", ok ? "once_init: ok" : "once_init: FAILED");
    return ok ? 0 : 1;
}
