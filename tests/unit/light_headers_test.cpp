// What each locking and coordination header pulls in, and the stream and
// hash support of thread ids, which their header gives from forward
// declarations of the standard's streams.
//
// Each header checked is compiled in a unit of its own that includes it
// first (light_headers_probe.cpp.in), so that the include guards seen there
// are those that the header alone defined.
#include "light_headers_probe.hpp"

#include <qen_kelvo/thread_id.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ios>
#include <pthread.h>
#include <sstream>
#include <string>

namespace light_headers {
#define QK_LIGHT_HEADER(name) extern const report probe_##name;
#include "light_headers_list.inc"
#undef QK_LIGHT_HEADER
}  // namespace light_headers

namespace {

const light_headers::report* const probes[] = {
#define QK_LIGHT_HEADER(name) &light_headers::probe_##name,
#include "light_headers_list.inc"
#undef QK_LIGHT_HEADER
};

// The one heavy header still taken on purpose, until the header's shared
// state no longer needs it: condition_variable_any shares its state with
// its waiters through a std::shared_ptr, so that the condition may be
// destroyed while a woken waiter still leaves its wait.
struct accepted {
    const char* header;
    const char* pulled;
};
constexpr accepted still_accepted[] = {
    {"<qen_kelvo/condition_variable_any.hpp>", "<memory>"},
};

bool is_accepted(const char* header, const char* pulled) {
    for (const accepted& a : still_accepted) {
        if (std::string(a.header) == header && std::string(a.pulled) == pulled) return true;
    }
    return false;
}

TEST(LightHeaders, LockingAndCoordinationHeadersPullInNoContainerStreamOrThreadRecord) {
#if __cplusplus > 201703L
    GTEST_SKIP() << "the standard's <chrono> of C++20 brings in streams and containers of its own";
#endif
#ifndef __GLIBCXX__
    GTEST_SKIP() << "the include guards checked are those of libstdc++";
#endif
    for (const light_headers::report* r : probes) {
        for (const light_headers::pulled_in& h : r->heavy) {
            if (is_accepted(r->header, h.header)) continue;
            EXPECT_FALSE(h.included) << r->header << " pulls in " << h.header;
        }
    }
}

// A thread id prints its native id as "0x" and hexadecimal, whatever base
// the stream was set to, and leaves the stream's flags as they were; the
// default id prints as "{Not-any-thread}". Its hash is that of the native id.
TEST(LightHeaders, ThreadIdPrintsAndHashesFromForwardDeclarations) {
    const pthread_t self = pthread_self();
    const qen_kelvo::thread_id id(self);

    std::ostringstream out;
    out << std::dec << 7 << ' ' << id << ' ' << 7 << ' ' << qen_kelvo::thread_id();
    std::ostringstream expected;
    expected << std::hex << std::showbase << static_cast<std::uintptr_t>(self);
    EXPECT_EQ(out.str(), "7 " + expected.str() + " 7 {Not-any-thread}");
    EXPECT_EQ(out.flags() & std::ios_base::basefield, std::ios_base::dec);
    EXPECT_FALSE(out.flags() & std::ios_base::showbase);

    std::wostringstream wide;
    wide << id;
    EXPECT_EQ(wide.str().size(), expected.str().size());

    EXPECT_EQ(std::hash<qen_kelvo::thread_id>()(id), std::hash<std::uintptr_t>()(static_cast<std::uintptr_t>(self)));
}

}  // namespace
