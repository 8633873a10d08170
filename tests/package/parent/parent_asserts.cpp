// The parent configures without a build type, so its asserts are compiled
// in. A guest that wrote its own default build type into the parent's cache
// would turn them off for the whole build (NDEBUG); this unit then fails to
// compile.
#include <cassert>

#ifdef NDEBUG
#error "NDEBUG is defined: the embedded library changed the parent's build type"
#endif

int main() {
    int checked = 0;
    assert(++checked == 1);
    return checked == 1 ? 0 : 1;
}
