// The global operator new and delete of a test program that counts and
// fails allocations: include it in exactly one unit of the program. The
// counters are the calling thread's, so that GoogleTest and other threads
// are left alone.
//
// The replacements are a matched pair, kept out of line: callers see calls
// of operator new and operator delete, never the malloc() and free() inside.
// Were only one of them inlined, g++ would pair malloc() with a call of
// operator delete (or operator new with free()) and rightly warn of a
// mismatch. The array forms of the standard library call these two.
#ifndef QK_TEST_UNIT_COUNTED_NEW_HPP
#define QK_TEST_UNIT_COUNTED_NEW_HPP

#include <cstdlib>
#include <new>

namespace qk_unit {

// The calling thread's allocations so far.
inline thread_local long allocations = 0;
// How many of the calling thread's next allocations fail with bad_alloc.
inline thread_local int failures_armed = 0;

// Fails the next `n` allocations of the calling thread for its lifetime.
struct failing_allocations {
    explicit failing_allocations(int n = 1) { failures_armed = n; }
    ~failing_allocations() { failures_armed = 0; }
};

}  // namespace qk_unit

[[gnu::noinline]] void* operator new(std::size_t size) {
    if (qk_unit::failures_armed > 0) {
        --qk_unit::failures_armed;
        throw std::bad_alloc();
    }
    ++qk_unit::allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

#endif
