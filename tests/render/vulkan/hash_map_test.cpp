// The backend's open-addressing map: erasing a key leaves every other key
// found with its index, also where probes wrapped around the end.
#include "render/vulkan/hash_map.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvalith::render::vulkan {
namespace {

struct EraseCase {
    const char* name;
    std::vector<uint64_t> keys; // inserted in order, key i with index i
    uint64_t erased;
};

// Eight slots (five keys stay below the growth at 70 %): a key's own slot
// is key & 7.
TEST(HashMap, ErasingAKeyLeavesTheOthersFound) {
    const EraseCase cases[] = {
        {"the first of three sharing a slot", {3, 11, 19}, 3},
        {"the middle of three sharing a slot", {3, 11, 19}, 11},
        {"the last of three sharing a slot", {3, 11, 19}, 19},
        {"a probe wrapping past the end", {7, 15, 8, 23}, 7},
        {"a key in its own slot before a wrapped one", {7, 15, 0}, 0},
        {"a key of another slot after the hole", {2, 10, 3, 4}, 2},
    };
    for (const EraseCase& c : cases) {
        QVRVulkanHashMap map{};
        for (size_t i = 0; i < c.keys.size(); ++i)
            ASSERT_TRUE(insertIntoHashMap(map, c.keys[i], i)) << c.name;
        ASSERT_EQ(map.capacity, 8u) << c.name;
        EXPECT_TRUE(eraseFromHashMap(map, c.erased)) << c.name;
        EXPECT_FALSE(eraseFromHashMap(map, c.erased)) << c.name;
        EXPECT_EQ(map.count, c.keys.size() - 1) << c.name;
        for (size_t i = 0; i < c.keys.size(); ++i)
            EXPECT_EQ(findInHashMap(map, c.keys[i]), c.keys[i] == c.erased ? notInHashMap : i)
                << c.name << ": key " << c.keys[i];
        releaseHashMap(map);
    }
    QVRVulkanHashMap empty{};
    EXPECT_FALSE(eraseFromHashMap(empty, 5));
}

} // namespace
} // namespace korvalith::render::vulkan
