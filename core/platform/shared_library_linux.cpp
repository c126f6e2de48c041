#include "core/platform/shared_library.hpp"

#include <dlfcn.h>

namespace strell_core::platform {

std::optional<SharedLibrary> SharedLibrary::open(const std::string& name) {
    // RTLD_LOCAL: the vendor's symbols stay out of the agent's own namespace.
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::nullopt;
    return SharedLibrary(handle);
}

SharedLibrary::~SharedLibrary() = default;

void SharedLibrary::Closer::operator()(void* handle) const {
    if (handle) ::dlclose(handle);
}

void* SharedLibrary::symbol(const char* name) const { return handle_ ? ::dlsym(handle_.get(), name) : nullptr; }

}  // namespace strell_core::platform
