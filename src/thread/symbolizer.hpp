// Function names for the addresses of a stack, read from the ELF symbol
// tables of the objects they are in: the full table (.symtab) where the
// object keeps one, so that static functions, functions in an anonymous
// namespace, lambdas and the library's own internal functions are named;
// the dynamic table (.dynsym) otherwise. The tables are read once per
// object and kept for the life of the process. Where the library was built
// with elfutils' libdw's headers and libdw.so.1 can be loaded (when the
// checks are switched on, or at the first look-up), the source file and line come from the objects' debug
// information (or their separate debug files).
#ifndef QEN_KELVO_SRC_THREAD_SYMBOLIZER_HPP
#define QEN_KELVO_SRC_THREAD_SYMBOLIZER_HPP

#include <cstddef>
#include <string>

namespace qen_kelvo {
namespace detail {
namespace diag {

struct symbol_info {
    std::string object;    // the object's path as the dynamic linker has it
    std::size_t object_offset = 0;
    std::string function;  // demangled; empty when no table names it
    std::size_t function_offset = 0;
    std::string file;      // the source file, where debug information has it (with libdw)
    int line = 0;          // 0: not known
};

// What is known of the code address `pc` (a return address: the byte
// before it is looked up, which is inside the calling function even when
// the call was the function's last instruction). False when `pc` is in no
// loaded object. Throws std::bad_alloc.
bool symbolize(const void* pc, symbol_info& info);

// Loads what the look-ups of file and line need (libdw, where the build
// found its headers and the system has it), once; called when the checks
// are switched on, so that no report loads an object while it may hold a
// lock that another object's constructor could be waiting for.
void prepare_line_lookup() noexcept;

}  // namespace diag
}  // namespace detail
}  // namespace qen_kelvo

#endif
