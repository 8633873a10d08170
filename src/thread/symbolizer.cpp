// Function names from the ELF symbol tables (see symbolizer.hpp).
//
// Each object's table of functions is read from its file with plain reads
// (no mapping of the whole file), sorted by address and kept in a cache
// guarded by one leaf mutex; symbolize() runs only when a finding or a
// report is written, never on a lock path.
#include "thread/symbolizer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <unistd.h>
#include <vector>

#if defined(QEN_KELVO_HAVE_LIBDW)
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#endif

namespace qen_kelvo {
namespace detail {
namespace diag {
namespace {

struct function_entry {
    std::uint64_t start;
    std::uint64_t size;
    std::uint32_t name;  // offset in `names`
};

struct function_table {
    bool relative = true;  // ET_DYN: addresses are offsets from the load base
    std::vector<function_entry> functions;  // sorted by start
    std::vector<char> names;
};

// Reads exactly `size` bytes at `offset`.
bool read_at(int fd, void* to, std::size_t size, std::uint64_t offset) {
    char* p = static_cast<char*>(to);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// The table of one section of symbols (`symbols`, with its string section)
// added to `table`.
void read_symbols(int fd, const Elf64_Shdr& symbols, const Elf64_Shdr& strings, function_table& table) {
    if (symbols.sh_entsize != sizeof(Elf64_Sym) || symbols.sh_size == 0) return;
    std::vector<Elf64_Sym> entries(symbols.sh_size / sizeof(Elf64_Sym));
    std::vector<char> names(strings.sh_size + 1, '\0');
    if (!read_at(fd, entries.data(), entries.size() * sizeof(Elf64_Sym), symbols.sh_offset) ||
        !read_at(fd, names.data(), strings.sh_size, strings.sh_offset)) {
        return;
    }
    const std::size_t base = table.names.size();
    table.names.insert(table.names.end(), names.begin(), names.end());
    for (const Elf64_Sym& s : entries) {
        const unsigned type = ELF64_ST_TYPE(s.st_info);
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_value == 0 || s.st_shndx == SHN_UNDEF ||
            s.st_name >= strings.sh_size) {
            continue;
        }
        table.functions.push_back(function_entry{s.st_value, s.st_size, static_cast<std::uint32_t>(base + s.st_name)});
    }
}

// The functions of the ELF file `path`: its .symtab, or its .dynsym when it
// has none. Empty when the file cannot be read.
std::unique_ptr<function_table> read_table(const char* path) {
    auto table = std::make_unique<function_table>();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return table;
    Elf64_Ehdr header{};
    if (read_at(fd, &header, sizeof header, 0) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
        header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_shentsize == sizeof(Elf64_Shdr) && header.e_shnum > 0) {
        table->relative = header.e_type == ET_DYN;
        std::vector<Elf64_Shdr> sections(header.e_shnum);
        if (read_at(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff)) {
            for (const Elf64_Word wanted : {static_cast<Elf64_Word>(SHT_SYMTAB), static_cast<Elf64_Word>(SHT_DYNSYM)}) {
                for (const Elf64_Shdr& s : sections) {
                    if (s.sh_type == wanted && s.sh_link < sections.size()) {
                        read_symbols(fd, s, sections[s.sh_link], *table);
                    }
                }
                if (!table->functions.empty()) break;
            }
        }
    }
    (void)::close(fd);
    // By address; of two symbols at one address (aliases), the one with a
    // size, then the shorter name, which is usually the one written.
    std::sort(table->functions.begin(), table->functions.end(),
              [](const function_entry& a, const function_entry& b) {
                  if (a.start != b.start) return a.start < b.start;
                  return a.size > b.size;
              });
    return table;
}

pthread_mutex_t tables_mutex = PTHREAD_MUTEX_INITIALIZER;

std::map<std::string, std::unique_ptr<function_table>>& tables() {
    static auto* const map = new std::map<std::string, std::unique_ptr<function_table>>;  // never destroyed
    return *map;
}

class tables_lock {
public:
    tables_lock() noexcept { (void)pthread_mutex_lock(&tables_mutex); }
    ~tables_lock() { (void)pthread_mutex_unlock(&tables_mutex); }
    tables_lock(const tables_lock&) = delete;
    tables_lock& operator=(const tables_lock&) = delete;
};

std::string demangled(const char* name) {
    int status = 0;
    char* const text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = status == 0 && text != nullptr ? text : name;
    std::free(text);
    return result;
}

// Looks `pc` up in the table of `path`; the caller holds tables_mutex.
bool lookup_locked(const std::string& path, std::uintptr_t base, std::uintptr_t pc, symbol_info& info) {
    auto& map = tables();
    auto it = map.find(path);
    if (it == map.end()) it = map.emplace(path, read_table(path.c_str())).first;
    const function_table& table = *it->second;
    const std::uint64_t key = table.relative ? pc - base : pc;
    // The last function that starts at or before `key`.
    auto f = std::upper_bound(table.functions.begin(), table.functions.end(), key,
                              [](std::uint64_t k, const function_entry& e) { return k < e.start; });
    while (f != table.functions.begin()) {
        --f;
        // A symbol without a size (some assembly) is taken when it is the
        // nearest; one with a size must contain the address.
        if (f->size == 0 || key < f->start + f->size) {
            info.function = demangled(&table.names[f->name]);
            info.function_offset = static_cast<std::size_t>(key - f->start);
            return true;
        }
        if (f->start + f->size <= key) break;
    }
    return false;
}

#if defined(QEN_KELVO_HAVE_LIBDW)
// libdw is not linked: a program that never prints a stack with lines
// should not load it (and the objects it brings) at start-up. The first
// look-up of a line loads "libdw.so.1" without putting its names in the
// process's scope and takes the functions below from it; where the object
// is missing, cannot be loaded or lacks one of them, frames keep their
// names and offsets and show no file:line, as in a library built without
// libdw. The declarations of elfutils' headers give each function's type.
#define QEN_KELVO_LIBDW_FUNCTIONS(F)                                                                            \
    F(dwfl_begin) F(dwfl_end) F(dwfl_linux_proc_find_elf) F(dwfl_standard_find_debuginfo)                      \
    F(dwfl_linux_proc_report) F(dwfl_report_end) F(dwfl_addrmodule) F(dwfl_module_addrdie)                     \
    F(dwfl_module_nextcu) F(dwarf_child) F(dwarf_tag) F(dwarf_haspc) F(dwarf_siblingof) F(dwarf_getsrcfiles)    \
    F(dwarf_formudata) F(dwarf_attr) F(dwarf_filesrc) F(dwarf_getsrc_die) F(dwarf_linesrc) F(dwarf_lineno)

struct libdw_functions {
#define QEN_KELVO_LIBDW_FIELD(name) decltype(&::name) name = nullptr;
    QEN_KELVO_LIBDW_FUNCTIONS(QEN_KELVO_LIBDW_FIELD)
#undef QEN_KELVO_LIBDW_FIELD
};

// The functions, or null when libdw cannot serve; loaded once, by the first
// caller (the others wait for it), and kept for the life of the process.
const libdw_functions* libdw() noexcept {
    static const libdw_functions* const loaded = []() -> const libdw_functions* {
        void* const library = dlopen("libdw.so.1", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return nullptr;
        static libdw_functions table;
        bool complete = true;
#define QEN_KELVO_LIBDW_RESOLVE(name)                                        \
        table.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
        complete = complete && table.name != nullptr;
        QEN_KELVO_LIBDW_FUNCTIONS(QEN_KELVO_LIBDW_RESOLVE)
#undef QEN_KELVO_LIBDW_RESOLVE
        if (!complete) {
            (void)dlclose(library);
            return nullptr;
        }
        return &table;
    }();
    return loaded;
}

// The process's objects as libdw knows them, made at the first look-up and
// made again when an address is in none of them (an object loaded since);
// guarded by tables_mutex.
Dwfl* process_objects = nullptr;

Dwfl* report_objects(const libdw_functions& dw) {
    static char* debuginfo_path = nullptr;
    static const Dwfl_Callbacks callbacks = {dw.dwfl_linux_proc_find_elf, dw.dwfl_standard_find_debuginfo, nullptr,
                                             &debuginfo_path};
    Dwfl* const d = dw.dwfl_begin(&callbacks);
    if (d == nullptr) return nullptr;
    if (dw.dwfl_linux_proc_report(d, getpid()) != 0 || dw.dwfl_report_end(d, nullptr, nullptr) != 0) {
        dw.dwfl_end(d);
        return nullptr;
    }
    return d;
}

// Whether `file` is one of the library's public headers, whose inline code
// (a lock, a wait) is inlined into the program's own functions.
bool library_header(const char* file) {
    const std::size_t n = std::strlen(file);
    return std::strstr(file, "/qen_kelvo/") != nullptr && n > 4 && std::strcmp(file + n - 4, ".hpp") == 0;
}

// Appends to `chain` the scopes below `parent` that hold `pc`, outermost
// first: functions, inlined calls, blocks, through namespaces and classes
// (dwarf_getscopes finds none in some of clang's units).
bool scopes_holding(const libdw_functions& dw, Dwarf_Die* parent, Dwarf_Addr pc, std::vector<Dwarf_Die>& chain) {
    Dwarf_Die child;
    if (dw.dwarf_child(parent, &child) != 0) return false;
    do {
        switch (dw.dwarf_tag(&child)) {
        case DW_TAG_subprogram:
        case DW_TAG_inlined_subroutine:
        case DW_TAG_lexical_block:
            if (dw.dwarf_haspc(&child, pc) == 1) {
                chain.push_back(child);
                (void)scopes_holding(dw, &child, pc, chain);
                return true;
            }
            break;
        case DW_TAG_namespace:
        case DW_TAG_class_type:
        case DW_TAG_structure_type:
        case DW_TAG_union_type:
            if (scopes_holding(dw, &child, pc, chain)) return true;
            break;
        default:
            break;
        }
    } while (dw.dwarf_siblingof(&child, &child) == 0);
    return false;
}

// The line of the program's code that called into the library's inline
// code at `at` (an address of compile unit `unit`): the innermost call site,
// through the chain of inlined calls, that is outside the library's
// headers. False when the code at `at` is no such inlined call.
bool call_site_of(const libdw_functions& dw, Dwarf_Die* unit, Dwarf_Addr at, symbol_info& info) {
    std::vector<Dwarf_Die> chain;
    if (!scopes_holding(dw, unit, at, chain)) return false;
    Dwarf_Files* files = nullptr;
    std::size_t file_count = 0;
    if (dw.dwarf_getsrcfiles(unit, &files, &file_count) != 0) return false;
    for (std::size_t i = chain.size(); i-- > 0;) {
        if (dw.dwarf_tag(&chain[i]) != DW_TAG_inlined_subroutine) continue;
        Dwarf_Attribute attribute;
        Dwarf_Word line = 0;
        Dwarf_Word file = 0;
        if (dw.dwarf_formudata(dw.dwarf_attr(&chain[i], DW_AT_call_line, &attribute), &line) != 0 ||
            dw.dwarf_formudata(dw.dwarf_attr(&chain[i], DW_AT_call_file, &attribute), &file) != 0 || line == 0 ||
            file >= file_count) {
            return false;
        }
        const char* const name = dw.dwarf_filesrc(files, file, nullptr, nullptr);
        if (name == nullptr) return false;
        if (library_header(name)) continue;
        info.file = name;
        info.line = static_cast<int>(line);
        return true;
    }
    return false;
}

// The source line of the code address `at`, found with libdw's functions
// `loaded` (null: no line is found); the caller holds tables_mutex.
void source_line_locked(const libdw_functions* loaded, std::uintptr_t at, symbol_info& info) {
    if (loaded == nullptr) return;
    const libdw_functions& dw = *loaded;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (process_objects == nullptr || attempt == 1) {
            if (process_objects != nullptr) dw.dwfl_end(process_objects);
            process_objects = report_objects(dw);
            if (process_objects == nullptr) return;
        }
        Dwfl_Module* const object = dw.dwfl_addrmodule(process_objects, at);
        if (object == nullptr) continue;
        // The compile unit of `at`: found through the address ranges
        // where the object has them (g++), else by asking each unit
        // (clang emits no .debug_aranges).
        Dwarf_Addr bias = 0;
        Dwarf_Die* unit = dw.dwfl_module_addrdie(object, at, &bias);
        for (Dwarf_Die* u = nullptr; unit == nullptr && (u = dw.dwfl_module_nextcu(object, u, &bias)) != nullptr;) {
            if (dw.dwarf_haspc(u, at - bias) == 1) unit = u;
        }
        if (unit == nullptr) return;
        Dwarf_Line* const line = dw.dwarf_getsrc_die(unit, at - bias);
        int number = 0;
        const char* const file = line != nullptr ? dw.dwarf_linesrc(line, nullptr, nullptr) : nullptr;
        if (file == nullptr || dw.dwarf_lineno(line, &number) != 0 || number <= 0) return;
        // A lock or a wait of the library's headers inlined into a function
        // of the program shows the program's line that made the call.
        if (library_header(file) && call_site_of(dw, unit, at - bias, info)) return;
        info.file = file;
        info.line = number;
        return;
    }
}
#else
struct libdw_functions;
const libdw_functions* libdw() noexcept { return nullptr; }
void source_line_locked(const libdw_functions*, std::uintptr_t, symbol_info&) {}
#endif

}  // namespace

bool symbolize(const void* pc, symbol_info& info) {
    // The call, not the instruction after it.
    const auto at = reinterpret_cast<std::uintptr_t>(pc) - 1;
    Dl_info dl{};
    link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(at), &dl, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return false;
    const auto base = reinterpret_cast<std::uintptr_t>(dl.dli_fbase);
    info.object = dl.dli_fname != nullptr ? dl.dli_fname : "";
    info.object_offset = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(pc) - base);
    info.function.clear();
    info.function_offset = 0;
    info.file.clear();
    info.line = 0;
    // The program itself has an empty name in the dynamic linker's list
    // (dladdr gives the name it was started by, which may be relative).
    const bool program = map != nullptr && (map->l_name == nullptr || map->l_name[0] == '\0');
    const std::string path = program || info.object.empty() ? std::string("/proc/self/exe") : info.object;
    // libdw is loaded (when the checks were switched on, else now) before
    // the tables' lock is taken: the dynamic linker's own lock is never
    // taken under it.
    const libdw_functions* const lines = libdw();
    bool found = false;
    {
        tables_lock lock;
        found = lookup_locked(path, base, at, info);
        source_line_locked(lines, at, info);
    }
    if (found) {
        ++info.function_offset;  // offsets are of the return address, as before
        return true;
    }
    if (dl.dli_sname != nullptr) {
        info.function = demangled(dl.dli_sname);
        info.function_offset = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(pc) -
                                                        reinterpret_cast<std::uintptr_t>(dl.dli_saddr));
    }
    return true;
}

void prepare_line_lookup() noexcept { (void)libdw(); }

}  // namespace diag
}  // namespace detail
}  // namespace qen_kelvo
