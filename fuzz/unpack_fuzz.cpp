// An engine build's archive (zip, or gzip-compressed tar; the first byte
// chooses), unpacked as the agent unpacks a download: whatever the entry
// names and modes, every file lands directly in the build folder with mode
// 0755 or 0644, and nothing is written beside it.

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "core/engines/unpack.hpp"
#include "fuzz/pieces.hpp"
#include "fuzz/scratch_file.hpp"

namespace fs = std::filesystem;
namespace engines = strell_core::engines;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = strell_fuzz::split_control(data, size);
    const fs::path archive =
        strell_fuzz::write_scratch((input.control & 1) ? "build.zip" : "build.tar.gz", input.rest);
    const fs::path dest = strell_fuzz::scratch_folder() / "out" / "build";
    (void)engines::unpack_engine_archive(archive, dest);

    for (const auto& entry : fs::directory_iterator(strell_fuzz::scratch_folder() / "out")) {
        if (entry.path() != dest) std::abort();  // written beside the build folder
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dest, ec)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) std::abort();
        const mode_t mode = st.st_mode & 07777;
        if (mode != 0755 && mode != 0644) std::abort();
    }
    fs::remove_all(strell_fuzz::scratch_folder() / "out");
    fs::remove(archive);
    return 0;
}
