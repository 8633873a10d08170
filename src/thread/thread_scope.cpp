// The end of a scope destroyed with a failure that no join() collected: one
// line that says so, then std::terminate with the failure in flight.
#include <qen_kelvo/thread_scope.hpp>

#include <cxxabi.h>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace qen_kelvo {
namespace runtime {

// The line is written before the standard's own report of the exception,
// so that a reader learns first that a scope ended the program, which scope
// (its address), and what failed. Nothing here allocates but the
// demangler, whose failure leaves the mangled name.
void end_for_uncollected_failure(const void* scope, const std::exception_ptr& failure) noexcept {
    const char* what = "(not a std::exception)";
    const char* type = "(unknown type)";
    char* demangled = nullptr;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        what = e.what();
        type = typeid(e).name();
    } catch (...) {
        if (const std::type_info* t = abi::__cxa_current_exception_type()) type = t->name();
    }
    int status = 0;
    if (type[0] != '(') demangled = abi::__cxa_demangle(type, nullptr, nullptr, &status);
    std::fprintf(stderr,
                 "qen_kelvo::thread_scope %p: destroyed with a child's failure that no join() collected, which "
                 "ends the program: %s: %s\n",
                 scope, demangled != nullptr ? demangled : type, what);
    std::fflush(stderr);
    std::free(demangled);
    std::rethrow_exception(failure);  // noexcept: std::terminate with the failure in flight
}

}  // namespace runtime
}  // namespace qen_kelvo
