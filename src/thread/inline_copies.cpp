// Out-of-line copies of the inline members of the public locking and
// exception classes and of thread::join, and the exception classes'
// destructors. The library exports one copy of each, so that code that does
// not inline them (or that takes their address) finds them here, and so
// that a unit of the library that a compiler leaves a copy in (the pool's
// core starts, joins and destroys threads) exports nothing the other
// compiler would not.
#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/exception_support.hpp>
#include <qen_kelvo/thread_exceptions.hpp>
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/system/error_code.hpp>
#include <qen_kelvo/thread_handle.hpp>

namespace qen_kelvo {

// The destructors of the exception classes are their key functions: their
// virtual tables and type information are emitted here, once.
system::system_error::~system_error() noexcept {}
thread_exception::~thread_exception() noexcept {}
lock_error::~lock_error() noexcept {}
thread_resource_error::~thread_resource_error() noexcept {}
condition_error::~condition_error() noexcept {}

// The throwing path of the three exceptions that carry an error number.
template QEN_KELVO_API void throw_exception<lock_error>(const lock_error&);
template QEN_KELVO_API void throw_exception<thread_resource_error>(const thread_resource_error&);
template QEN_KELVO_API void throw_exception<condition_error>(const condition_error&);

namespace runtime {

// The lock paths' one throw (detail/lock_failure.hpp).
void throw_lock_error(int ev, const char* text) { throw_exception(lock_error(ev, text)); }

}  // namespace runtime

// The scoped lock's locking and destruction.
template QEN_KELVO_API void unique_lock<mutex>::lock();
template QEN_KELVO_API unique_lock<mutex>::~unique_lock();
template QEN_KELVO_API void unique_lock<mutex>::unlock();

namespace {

// Taking the address of an inline member makes the compiler emit it; `used`
// keeps the references, and so the copies, in the shared object.
struct inline_member_copies {
    void (mutex::*mutex_lock)();
    void (mutex::*mutex_unlock)();
    bool (mutex::*mutex_try_lock)();
    void (condition_variable::*notify_all)() noexcept;
    void (condition_variable::*notify_one)() noexcept;
    void (thread::*join)();
    const char* (system::system_error::*what)() const noexcept;
    system::error_condition (system::error_category::*default_error_condition)(int) const noexcept;
    bool (system::error_category::*equivalent_condition)(int, const system::error_condition&) const noexcept;
    bool (system::error_category::*equivalent_code)(const system::error_code&, int) const noexcept;
};

[[gnu::used]] const inline_member_copies copies = {
    &mutex::lock,
    &mutex::unlock,
    &mutex::try_lock,
    &condition_variable::notify_all,
    &condition_variable::notify_one,
    &thread::join,
    &system::system_error::what,
    &system::error_category::default_error_condition,
    &system::error_category::equivalent,
    &system::error_category::equivalent,
};

// Constructors and destructors cannot have their address taken; building and
// destroying one object of each class emits them.
[[gnu::used]] void emit_constructors_and_destructors() {
    condition_variable cond;
    mutex m;
    (void)lock_error(0, "");
    (void)thread_resource_error(0, "");
    (void)condition_error(0, "");
    // The pool's core starts and destroys threads: the start's failure path
    // and the handle's destructor.
    thread_attributes attributes;
    thread started(attributes, [] {});
}

}  // namespace
}  // namespace qen_kelvo
