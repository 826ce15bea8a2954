#include "web/web_assets.h"

#include <cstddef>

namespace vex {

// Written by embed_page.cmake from the files in page/.
extern const WebAsset kWebAssets[];
extern const std::size_t kWebAssetCount;

const WebAsset* findWebAsset(std::string_view path) {
    for (std::size_t i = 0; i < kWebAssetCount; ++i)
        if (kWebAssets[i].path == path) return &kWebAssets[i];
    return nullptr;
}

}  // namespace vex
