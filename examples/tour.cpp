// A tour of the qen_kelvo thread library: a list of short steps, each of
// which shows one feature at work, prints what it saw, and says whether the
// library behaved as documented. The program exits 0 only when every step did.
#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Prints one line of a step's output, indented under the step's title.
void say(const std::string& line) { std::printf("    %s\n", line.c_str()); }

// Shows a text with its control characters spelled out, so that a trailing
// newline is visible.
std::string visible(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Several threads race into one once region; the initialiser runs exactly
// once and every thread sees what it wrote.
bool once_region_raced_by_threads() {
    constexpr int thread_count = 8;
    qen_kelvo::once_flag flag;
    std::atomic<int> initialiser_runs{0};
    int value = 0;  // written by the initialiser only, read by every thread after call_once
    std::atomic<int> saw_value{0};
    std::atomic<int> arrived{0};

    std::vector<std::thread> threads;
    for (int i = 0; i < thread_count; ++i) {
        threads.emplace_back([&] {
            // Start together, so that the calls really overlap.
            arrived.fetch_add(1);
            while (arrived.load() < thread_count) std::this_thread::yield();
            qen_kelvo::call_once(flag, [&] {
                initialiser_runs.fetch_add(1);
                value = 42;
            });
            if (value == 42) saw_value.fetch_add(1);
        });
    }
    for (std::thread& t : threads) t.join();

    say(std::to_string(thread_count) + " threads called call_once on one once_flag");
    say("the initialiser ran " + std::to_string(initialiser_runs.load()) + " time(s); " +
        std::to_string(saw_value.load()) + " thread(s) saw its result");
    return initialiser_runs.load() == 1 && saw_value.load() == thread_count && flag.done();
}

// An initialiser that throws rolls its region back: the exception reaches
// the caller and the next call runs the initialiser again.
bool once_region_rolled_back() {
    qen_kelvo::once_flag flag;
    int attempts = 0;
    bool caught = false;
    try {
        qen_kelvo::call_once(flag, [&] {
            ++attempts;
            throw std::runtime_error("first attempt fails");
        });
    } catch (const std::runtime_error& e) {
        caught = true;
        say(std::string("the first initialiser threw \"") + e.what() + "\"; the region is not done");
    }
    const bool done_after_failure = flag.done();
    qen_kelvo::call_once(flag, [&] { ++attempts; });
    qen_kelvo::call_once(flag, [&] { ++attempts; });
    say("two more calls: the initialiser ran " + std::to_string(attempts) +
        " time(s) in all, and the region is " + (flag.done() ? "done" : "not done"));
    return caught && !done_after_failure && attempts == 2 && flag.done();
}

// A mutex held through unique_lock keeps a shared counter exact.
bool mutex_and_unique_lock() {
    constexpr int thread_count = 4;
    constexpr int increments = 10000;
    qen_kelvo::mutex m;
    long counter = 0;

    std::vector<std::thread> threads;
    for (int i = 0; i < thread_count; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < increments; ++k) {
                qen_kelvo::unique_lock<qen_kelvo::mutex> lock(m);
                ++counter;
            }
        });
    }
    for (std::thread& t : threads) t.join();

    say(std::to_string(thread_count) + " threads x " + std::to_string(increments) +
        " locked increments: counter = " + std::to_string(counter));
    return counter == static_cast<long>(thread_count) * increments;
}

// A misused lock reports a lock_error with an error number and a fixed text.
bool lock_errors() {
    bool ok = true;

    qen_kelvo::unique_lock<qen_kelvo::mutex> without_mutex;
    try {
        without_mutex.lock();
        say("lock() on a unique_lock without a mutex did not throw");
        ok = false;
    } catch (const qen_kelvo::lock_error& e) {
        say(std::string("lock() without a mutex: lock_error \"") + e.what() + "\"");
        say("  error number " + std::to_string(e.code().value()) + " in category \"" +
            e.code().category().name() + "\"");
        ok = ok && e.code().value() == EPERM &&
             std::string(e.what()).rfind("kelvo unique_lock has no mutex", 0) == 0;
    }

    qen_kelvo::mutex m;
    qen_kelvo::unique_lock<qen_kelvo::mutex> owner(m);
    try {
        owner.lock();
        say("a second lock() on an owning unique_lock did not throw");
        ok = false;
    } catch (const qen_kelvo::lock_error& e) {
        say(std::string("second lock() while owning: lock_error \"") + e.what() + "\"");
        say("  error number " + std::to_string(e.code().value()) + "; the lock still owns its mutex: " +
            (owner.owns_lock() ? "yes" : "no"));
        ok = ok && e.code().value() == EDEADLK && owner.owns_lock();
    }
    return ok;
}

// The error category of futures names each future_errc code.
bool future_category_messages() {
    const qen_kelvo::system::error_category& category = qen_kelvo::future_category();
    say(std::string("future_category().name() = \"") + category.name() + "\"");
    bool ok = std::string(category.name()) == "future" &&
              &category == &qen_kelvo::thread_detail::future_error_category_var;

    const std::string unspecified = "unspecified future_errc value\n";
    std::vector<std::string> texts;
    for (int code = 1; code <= 4; ++code) {
        texts.push_back(category.message(code));
        say("message(" + std::to_string(code) + ") = \"" + visible(texts.back()) + "\"");
        ok = ok && !texts.back().empty() && texts.back() != unspecified;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        for (std::size_t j = i + 1; j < texts.size(); ++j) ok = ok && texts[i] != texts[j];
    }
    const std::string other = category.message(5);
    say("message(5) = \"" + visible(other) + "\"");
    return ok && other == unspecified;
}

struct step {
    const char* title;
    bool (*run)();
};

const step steps[] = {
    {"once region raced by several threads", once_region_raced_by_threads},
    {"once region rolled back by a throwing initialiser", once_region_rolled_back},
    {"mutex and unique_lock", mutex_and_unique_lock},
    {"lock errors and their text", lock_errors},
    {"the future error category", future_category_messages},
};

}  // namespace

int main() {
    int failed = 0;
    int number = 0;
    for (const step& s : steps) {
        std::printf("%d. %s\n", ++number, s.title);
        bool ok = false;
        try {
            ok = s.run();
        } catch (const std::exception& e) {
            say(std::string("unexpected exception: ") + e.what());
        } catch (...) {
            say("unexpected exception of an unknown type");
        }
        std::printf("    -> %s\n", ok ? "ok" : "FAILED");
        if (!ok) ++failed;
    }
    std::printf("%d of %d steps behaved as expected\n", number - failed, number);
    std::fflush(stdout);
    return failed == 0 ? 0 : 1;
}
