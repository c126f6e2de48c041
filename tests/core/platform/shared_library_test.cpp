#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/files/fsutil.hpp"
#include "core/platform/shared_library.hpp"

namespace strell_core::platform {
namespace {

const std::string kLibrary = std::string(STRELL_SUPPORT_PROGRAMS_DIR) + "/libstrell_fake_nvml.so";

std::vector<unsigned char> library_bytes() {
    auto text = fsutil::read_whole_file(kLibrary);
    EXPECT_TRUE(text) << kLibrary;
    if (!text) return {};
    return {text->begin(), text->end()};
}

TEST(SharedLibraryImage, LoadsFromBytesAloneAndBindsItsSymbols) {
    const auto bytes = library_bytes();
    auto library = SharedLibrary::from_image(bytes, "the stand-in library");
    ASSERT_TRUE(library) << library.error().to_string();
    // symbol gives an untyped address, so the cast has to match the function's real signature;
    // nothing checks it.
    auto shutdowns = reinterpret_cast<int (*)()>(library->symbol("fake_nvml_shutdowns"));
    ASSERT_NE(shutdowns, nullptr);
    EXPECT_EQ(shutdowns(), 0);
    EXPECT_EQ(library->symbol("no_such_symbol"), nullptr);
}

TEST(SharedLibraryImage, BytesThatAreNoLibraryAreAnErrorNamingIt) {
    const auto bytes = library_bytes();
    // Still begins like the real library, so the loader can't refuse it by its first bytes and has
    // to notice that the rest is missing.
    const std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + 64);
    for (const auto& image : {std::vector<unsigned char>{}, cut, std::vector<unsigned char>(4096, 'x')}) {
        auto library = SharedLibrary::from_image(image, "the stand-in library");
        ASSERT_FALSE(library);
        // A search backwards from position 0 can match only at the start, which makes this a test
        // for the prefix.
        EXPECT_EQ(library.error().to_string().rfind("the stand-in library could not be loaded: ", 0), 0)
            << library.error().to_string();
    }
}

}  // namespace
}  // namespace strell_core::platform
