#include "core/platform/shared_library.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files/fsutil.hpp"
#include "core/platform/process.hpp"

namespace strell_core::platform {
namespace {

std::string load_error(std::string_view name, std::string_view reason) {
    return std::string(name) + " could not be loaded: " + std::string(reason);
}

// An anonymous file that may be mapped executable: kernels that refuse
// executable memory files by default still allow one asked for as such.
int executable_memory_file(const std::string& name) {
#ifdef MFD_EXEC
    const int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_EXEC);
    if (fd >= 0 || errno != EINVAL) return fd;
#endif
    return ::memfd_create(name.c_str(), MFD_CLOEXEC);
}

}  // namespace

std::optional<SharedLibrary> SharedLibrary::open(const std::string& name) {
    // RTLD_LOCAL: the vendor's symbols stay out of the agent's own namespace.
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::nullopt;
    return SharedLibrary(handle);
}

Result<SharedLibrary> SharedLibrary::from_image(std::span<const unsigned char> image, std::string_view name) {
    const std::string file_name(name);
    UniqueFd fd(executable_memory_file(file_name));
    if (!fd) return unexpected(CoreError::other(load_error(name, std::strerror(errno))));
    const std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
    if (const std::error_code ec = fsutil::write_all(fd.get(), bytes))
        return unexpected(CoreError::other(load_error(name, ec.message())));
    // The loader maps the file through its descriptor's name; the mapping
    // keeps the file once the descriptor is closed.
    const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
    ::dlerror();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return unexpected(CoreError::other(load_error(name, why ? why : "unknown loader error")));
    }
    return SharedLibrary(handle);
}

SharedLibrary::~SharedLibrary() = default;

void SharedLibrary::Closer::operator()(void* handle) const {
    if (handle) ::dlclose(handle);
}

void* SharedLibrary::symbol(const char* name) const { return handle_ ? ::dlsym(handle_.get(), name) : nullptr; }

}  // namespace strell_core::platform
