// thread_sanitizer.hpp -- what the tests need to know of ThreadSanitizer.
//
// QK_TEST_TSAN is 1 in programs built with ThreadSanitizer (g++ or clang),
// 0 otherwise. QK_TSAN_SUPPRESSIONS("kind:name\n...") defines, in such
// builds only, the suppressions that ThreadSanitizer reads at start-up; a
// program that uses it says next to it why each report is not a fault.
#ifndef QK_TEST_THREAD_SANITIZER_HPP
#define QK_TEST_THREAD_SANITIZER_HPP

#if defined(__SANITIZE_THREAD__)
#  define QK_TEST_TSAN 1
#elif defined(__has_feature)
#  if __has_feature(thread_sanitizer)
#    define QK_TEST_TSAN 1
#  endif
#endif
#ifndef QK_TEST_TSAN
#  define QK_TEST_TSAN 0
#endif

#if QK_TEST_TSAN
#  define QK_TSAN_SUPPRESSIONS(text)                                                              \
      extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() { \
          return text;                                                                            \
      }
#else
#  define QK_TSAN_SUPPRESSIONS(text)
#endif

#endif
