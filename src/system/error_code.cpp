// The system and generic error categories.
//
// Both categories give the operating system's text for an error number. The
// text is built with the thread-safe strerror_r into a buffer of the caller,
// so concurrent calls never share state; numbers the system does not know get
// the system's "Unknown error N" text, so every number has a text.
#include <qen_kelvo/system/error_code.hpp>

#include <cstring>
#include <string>

namespace qen_kelvo {
namespace system {

error_category::~error_category() {}

namespace {

std::string os_message(int ev) {
    char buffer[256];
    // The GNU form returns the text, either the buffer or a static string.
    const char* const text = ::strerror_r(ev, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : std::string("Unknown error ") + std::to_string(ev);
}

class generic_error_category final : public error_category {
public:
    const char* name() const noexcept override { return "generic"; }
    std::string message(int ev) const override { return os_message(ev); }
};

class system_error_category final : public error_category {
public:
    const char* name() const noexcept override { return "system"; }
    std::string message(int ev) const override { return os_message(ev); }
};

// Constant-initialised, and never destroyed, so that they outlive every
// exception and every static object that holds a code of theirs.
union category_storage {
    constexpr category_storage() : generic() {}
    ~category_storage() {}
    generic_error_category generic;
};

union system_category_storage {
    constexpr system_category_storage() : system() {}
    ~system_category_storage() {}
    system_error_category system;
};

category_storage generic_storage;
system_category_storage system_storage;

}  // namespace

const error_category& generic_category() noexcept { return generic_storage.generic; }

const error_category& system_category() noexcept { return system_storage.system; }

}  // namespace system
}  // namespace qen_kelvo
