// What one header pulled in: compiled at the end of a unit that includes
// that header first and nothing else (tests/CMakeLists.txt makes one such
// unit for each header that light_headers_test checks), so that the include
// guards seen are those that the header alone defined. Includes nothing.
#ifndef QEN_KELVO_TESTS_LIGHT_HEADERS_PROBE_HPP
#define QEN_KELVO_TESTS_LIGHT_HEADERS_PROBE_HPP

namespace light_headers {

struct pulled_in {
    const char* header;
    bool included;
};

// Headers that a program using only a lock, a condition or a coordination
// primitive must not pay for: the containers of the thread record, the
// streams, <functional>, <memory>, the thread record itself and the
// exception wrappers.
inline constexpr int heavy_count = 8;

struct report {
    const char* header;
    pulled_in heavy[heavy_count];
};

#ifdef QEN_KELVO_LIGHT_HEADERS_PROBE_UNIT
#  ifdef _GLIBCXX_MAP
#    define QK_MAP true
#  else
#    define QK_MAP false
#  endif
#  ifdef _GLIBCXX_LIST
#    define QK_LIST true
#  else
#    define QK_LIST false
#  endif
#  ifdef _GLIBCXX_VECTOR
#    define QK_VECTOR true
#  else
#    define QK_VECTOR false
#  endif
#  ifdef _GLIBCXX_OSTREAM
#    define QK_OSTREAM true
#  else
#    define QK_OSTREAM false
#  endif
#  ifdef _GLIBCXX_FUNCTIONAL
#    define QK_FUNCTIONAL true
#  else
#    define QK_FUNCTIONAL false
#  endif
#  ifdef _GLIBCXX_MEMORY
#    define QK_MEMORY true
#  else
#    define QK_MEMORY false
#  endif
#  ifdef QEN_KELVO_INTERNAL_THREAD_DATA_HPP
#    define QK_THREAD_DATA true
#  else
#    define QK_THREAD_DATA false
#  endif
#  ifdef QEN_KELVO_EXCEPTION_SUPPORT_HPP
#    define QK_EXCEPTION_SUPPORT true
#  else
#    define QK_EXCEPTION_SUPPORT false
#  endif
#  define QK_LIGHT_HEADERS_REPORT(name)                                                       \
      {                                                                                      \
          name, {                                                                            \
              {"<map>", QK_MAP}, {"<list>", QK_LIST}, {"<vector>", QK_VECTOR},               \
              {"<ostream>", QK_OSTREAM}, {"<functional>", QK_FUNCTIONAL},                    \
              {"<memory>", QK_MEMORY}, {"qen_kelvo/internal/thread_data.hpp", QK_THREAD_DATA}, \
              {"qen_kelvo/exception_support.hpp", QK_EXCEPTION_SUPPORT},                     \
          }                                                                                  \
      }
#endif

}  // namespace light_headers

#endif
