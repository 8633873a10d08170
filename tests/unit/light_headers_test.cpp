// What a program that includes only the locking headers pulls in, and the
// stream and hash support of thread ids, which their header gives from
// forward declarations of the standard's streams.
//
// The locking headers come first, before anything else is included, so that
// the include guards seen below are those that they alone defined.
#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/mutex.hpp>

namespace light_headers {

struct pulled_in {
    const char* header;
    bool included;
};

// Headers that a program using only a mutex and a condition must not pay
// for: the containers of the thread record, the streams, <functional>,
// <memory>, the thread record itself and the exception wrappers.
constexpr pulled_in heavy[] = {
    {"<map>",
#ifdef _GLIBCXX_MAP
     true
#else
     false
#endif
    },
    {"<list>",
#ifdef _GLIBCXX_LIST
     true
#else
     false
#endif
    },
    {"<vector>",
#ifdef _GLIBCXX_VECTOR
     true
#else
     false
#endif
    },
    {"<ostream>",
#ifdef _GLIBCXX_OSTREAM
     true
#else
     false
#endif
    },
    {"<functional>",
#ifdef _GLIBCXX_FUNCTIONAL
     true
#else
     false
#endif
    },
    {"<memory>",
#ifdef _GLIBCXX_MEMORY
     true
#else
     false
#endif
    },
    {"qen_kelvo/detail/thread_data.hpp",
#ifdef QEN_KELVO_DETAIL_THREAD_DATA_HPP
     true
#else
     false
#endif
    },
    {"qen_kelvo/exception_support.hpp",
#ifdef QEN_KELVO_EXCEPTION_SUPPORT_HPP
     true
#else
     false
#endif
    },
};

}  // namespace light_headers

#include <qen_kelvo/thread_id.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ios>
#include <pthread.h>
#include <sstream>
#include <string>

namespace {

TEST(LightHeaders, LockingHeadersPullInNoContainerStreamOrThreadRecord) {
#if __cplusplus > 201703L
    GTEST_SKIP() << "the standard's <chrono> of C++20 brings in streams and containers of its own";
#endif
#ifndef __GLIBCXX__
    GTEST_SKIP() << "the include guards checked are those of libstdc++";
#endif
    for (const auto& h : light_headers::heavy) {
        EXPECT_FALSE(h.included) << "<qen_kelvo/mutex.hpp> or <qen_kelvo/condition_variable.hpp> pulls in "
                                 << h.header;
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
