// qen_kelvo/thread_safety.hpp
//
// Clang's thread-safety analysis (-Wthread-safety) for the library's locks
// and for the code that uses them. Every mutex kind of the library is a
// capability named "mutex"; its lock members acquire it (exclusively or
// shared), its tries acquire it when they return true, its unlock members
// release it; lock_guard, unique_lock and shared_lock are scoped
// capabilities. A program that guards its fields with a library mutex
//
//     qen_kelvo::mutex m;
//     int count QEN_KELVO_GUARDED_BY(m);
//
// is then checked by Clang: a read or write of `count` without `m` held is
// refused at compile time. The macros expand to Clang's attributes when the
// compiler has them and to nothing otherwise (g++ sees plain declarations).
// Clang's own spellings (`__attribute__((guarded_by(m)))`) work on the
// library's types just as well.
//
// The macros, by what they say:
//   QEN_KELVO_CAPABILITY(name)          a type that is a lock
//   QEN_KELVO_SCOPED_CAPABILITY         a type whose objects hold a lock for their lifetime
//   QEN_KELVO_GUARDED_BY(m)             a field read and written only with `m` held
//   QEN_KELVO_PT_GUARDED_BY(m)          the object a pointer field points to, likewise
//   QEN_KELVO_ACQUIRED_BEFORE(m...)     a lock order: this mutex is taken before `m`
//   QEN_KELVO_ACQUIRED_AFTER(m...)      a lock order: this mutex is taken after `m`
//   QEN_KELVO_REQUIRES(m...)            a function called with `m` held exclusively
//   QEN_KELVO_REQUIRES_SHARED(m...)     a function called with `m` held at least shared
//   QEN_KELVO_ACQUIRE(m...)             a function that takes `m` (empty: `this`)
//   QEN_KELVO_ACQUIRE_SHARED(m...)      a function that takes `m` shared
//   QEN_KELVO_RELEASE(m...)             a function that releases an exclusive hold
//   QEN_KELVO_RELEASE_SHARED(m...)      a function that releases a shared hold
//   QEN_KELVO_RELEASE_GENERIC(m...)     a function that releases a hold of either kind
//   QEN_KELVO_TRY_ACQUIRE(b, m...)      a function that takes `m` when it returns `b`
//   QEN_KELVO_TRY_ACQUIRE_SHARED(b, m...)  likewise, shared
//   QEN_KELVO_EXCLUDES(m...)            a function called without `m` held
//   QEN_KELVO_ASSERT_CAPABILITY(m)      a function that checks that `m` is held
//   QEN_KELVO_RETURN_CAPABILITY(m)      a function that returns a reference to `m`
//   QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS a function the analysis does not look into
#ifndef QEN_KELVO_THREAD_SAFETY_HPP
#define QEN_KELVO_THREAD_SAFETY_HPP

#include <qen_kelvo/detail/thread_safety.hpp>

#endif
