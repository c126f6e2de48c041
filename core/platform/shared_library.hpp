#pragma once
// A shared library loaded at run time, for optional vendor libraries that the
// agent uses when the computer has them and does without otherwise.

#include <memory>
#include <optional>
#include <string>

namespace strell_core::platform {

class SharedLibrary {
public:
    // Loads the library by name (searched the system's way) or by path, with
    // every symbol bound at once; none when it can't be loaded.
    static std::optional<SharedLibrary> open(const std::string& name);

    SharedLibrary(SharedLibrary&&) noexcept = default;
    SharedLibrary& operator=(SharedLibrary&&) noexcept = default;
    ~SharedLibrary();

    // The address of an exported symbol; null when there is none.
    void* symbol(const char* name) const;

private:
    struct Closer {
        void operator()(void* handle) const;
    };
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    std::unique_ptr<void, Closer> handle_;
};

}  // namespace strell_core::platform
