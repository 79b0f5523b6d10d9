// A host cache for eviction tests: the bytes it holds, by node, and every
// operation the engine asked of it. Install onCacheEvict as the context's
// cache callback and clear both in the test's set-up.
#pragma once

#include "korvalith/engine_api.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

namespace korvalith::testing {

inline std::map<uint32_t, std::vector<uint8_t>> hostCache;
inline std::vector<uint32_t> cacheOperations;

inline void onCacheEvict(KorvalithHandle_*, uint32_t operation, uint32_t node, void* buffer, uint64_t size) {
    cacheOperations.push_back(operation);
    auto* bytes = static_cast<uint8_t*>(buffer);
    if (operation & KorvalithCacheOp_Store) hostCache[node].assign(bytes, bytes + size);
    if ((operation & KorvalithCacheOp_Fetch) && hostCache.count(node) != 0)
        std::memcpy(bytes, hostCache[node].data(), std::min<uint64_t>(size, hostCache[node].size()));
    if (operation & KorvalithCacheOp_Remove) hostCache.erase(node);
}

} // namespace korvalith::testing
