// A program that calls only thread functions: linked with --as-needed, it
// records only libqen_kelvo_thread as needed, so libqen_kelvo_system must be
// found through the thread library's own run path, not the program's.
#include <qen_kelvo/thread.hpp>

#include <cstdio>

int main() {
    const unsigned int logical = qen_kelvo::thread::hardware_concurrency();
    std::printf("thread_only: %u logical processor(s)\n", logical);
    return logical > 0 ? 0 : 1;
}
