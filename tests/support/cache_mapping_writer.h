// Writes cache mappings for engine tests, field by field as the linker
// lays them out.
#pragma once

#include "korvalith/engine_binary.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace korvalith::testing {

struct CacheMappingSpec {
    std::vector<std::pair<uint32_t, uint32_t>> nodePairs;  // (new node, old node)
    std::vector<std::pair<uint32_t, uint32_t>> valuePairs; // (new slot, old slot)
    std::vector<uint32_t> drops;
    std::vector<uint32_t> constantToLive; // raw words of the records
    std::vector<uint32_t> liveToConstant;
    uint16_t version = binary::kCacheMappingVersion;
    bool emptySection = false;
};

// Words of the mapping (16-byte head, section, an empty summary); the
// vector's storage is 4-byte aligned.
inline std::vector<uint32_t> writeCacheMapping(const CacheMappingSpec& described) {
    std::vector<uint32_t> section;
    if (!described.emptySection) {
        section = {static_cast<uint32_t>(described.nodePairs.size()), static_cast<uint32_t>(described.valuePairs.size()),
                   static_cast<uint32_t>(described.drops.size()), static_cast<uint32_t>(4 * described.constantToLive.size()),
                   static_cast<uint32_t>(4 * described.liveToConstant.size())};
        for (auto [a, b] : described.nodePairs) section.insert(section.end(), {a, b});
        for (auto [a, b] : described.valuePairs) section.insert(section.end(), {a, b});
        section.insert(section.end(), described.drops.begin(), described.drops.end());
        section.insert(section.end(), described.constantToLive.begin(), described.constantToLive.end());
        section.insert(section.end(), described.liveToConstant.begin(), described.liveToConstant.end());
    }
    binary::CacheMappingHeader header{};
    std::memcpy(header.magic, binary::kCacheMappingMagic, 4);
    header.version = described.version;
    header.mappingBytes = static_cast<uint32_t>(4 * section.size());
    header.summaryBytes = 4;
    std::vector<uint32_t> words(4);
    std::memcpy(words.data(), &header, sizeof(header));
    words.insert(words.end(), section.begin(), section.end());
    words.push_back(0); // a summary without units
    return words;
}

} // namespace korvalith::testing
