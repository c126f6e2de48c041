#pragma once
// A shared library loaded at run time: optional vendor libraries that the
// agent uses when the computer has them and does without otherwise, and
// parts of the program itself carried inside it as an image.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace strell_core::platform {

class SharedLibrary {
public:
    // Loads the library by name (searched the system's way) or by path, with
    // every symbol bound at once; none when it can't be loaded.
    static std::optional<SharedLibrary> open(const std::string& name);

    // Loads a library from its file's bytes, held in memory only (the
    // program's own file stays the only one on disk), with every symbol
    // bound at once. `name` names it in errors and in the process's maps.
    static Result<SharedLibrary> from_image(std::span<const unsigned char> image, std::string_view name);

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
