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
    // The program itself has an empty name in the dynamic linker's list
    // (dladdr gives the name it was started by, which may be relative).
    const bool program = map != nullptr && (map->l_name == nullptr || map->l_name[0] == '\0');
    const std::string path = program || info.object.empty() ? std::string("/proc/self/exe") : info.object;
    bool found = false;
    {
        tables_lock lock;
        found = lookup_locked(path, base, at, info);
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

}  // namespace diag
}  // namespace detail
}  // namespace qen_kelvo
