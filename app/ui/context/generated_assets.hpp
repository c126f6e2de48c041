#pragma once
// The table cmake/page_assets.cmake generates from pages/ when the program is
// built; read through assets.hpp.

#include <cstddef>

namespace tarnwick::ui::context::generated {

struct GeneratedAsset {
    const char* path;
    const char* begin;
    const char* end;
    const char* sha256_hex;  // of the file as it was built in
};

extern const GeneratedAsset kAssets[];  // sorted by path
extern const std::size_t kAssetCount;

}  // namespace tarnwick::ui::context::generated
