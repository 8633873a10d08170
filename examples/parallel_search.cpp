// A parallel search that stops the other searchers as soon as one of them
// finds the answer.
//
// The haystack is split into slices, one child of a thread_scope each. The
// children look through their slices and check for interruption as they go
// (this_thread::interruption_point() every few thousand elements). The
// first child to find the needle records where, then interrupts the scope:
// every sibling gets thread_interrupted at its next check and ends, which
// for a scope's child is a cancellation, not a failure. join() returns once
// all have ended; the children used the parent's locals by reference, which
// the scope makes safe because nothing outlives it.
#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <cstdio>
#include <vector>

int main() {
    const std::size_t size = 1 << 24;
    const std::size_t needle_at = size / 3 + 12345;
    std::vector<unsigned> haystack(size);
    for (std::size_t i = 0; i < size; ++i) haystack[i] = static_cast<unsigned>(i * 2654435761u) | 1u;
    haystack[needle_at] = 0;  // the one even value

    const unsigned searchers = 8;
    std::atomic<std::size_t> found{size};
    std::atomic<unsigned> stopped_early{0};
    qen_kelvo::thread_scope scope;
    for (unsigned s = 0; s < searchers; ++s) {
        scope.spawn([&, s] {
            const std::size_t begin = size / searchers * s;
            const std::size_t end = s + 1 == searchers ? size : begin + size / searchers;
            try {
                for (std::size_t i = begin; i < end; ++i) {
                    if ((i & 4095) == 0) qen_kelvo::this_thread::interruption_point();
                    if (haystack[i] % 2 == 0) {
                        found = i;
                        scope.interrupt();  // the others stop at their next check
                        return;
                    }
                }
            } catch (const qen_kelvo::thread_interrupted&) {
                ++stopped_early;
                throw;  // ends this child as cancelled
            }
        });
    }
    scope.join();

    std::printf("found the needle at %zu (expected %zu); %u of the other %u searchers stopped early\n",
                found.load(), needle_at, stopped_early.load(), searchers - 1);
    return found == needle_at ? 0 : 1;
}
