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

// Both categories give the operating system's text; they differ only in
// their names, so one class serves both.
class os_error_category final : public error_category {
public:
    explicit constexpr os_error_category(const char* name) noexcept : name_(name) {}
    const char* name() const noexcept override { return name_; }
    std::string message(int ev) const override { return os_message(ev); }

private:
    const char* const name_;
};

// A category made at compile time (constant initialisation) and never
// destroyed, so that it outlives every exception and every static object
// that holds a code of it, whatever the order in which units start and end.
union category_storage {
    explicit constexpr category_storage(const char* name) : category(name) {}
    ~category_storage() {}
    os_error_category category;
};

category_storage generic_storage("generic");
category_storage system_storage("system");

}  // namespace

const error_category& generic_category() noexcept { return generic_storage.category; }

const error_category& system_category() noexcept { return system_storage.category; }

}  // namespace system
}  // namespace qen_kelvo
