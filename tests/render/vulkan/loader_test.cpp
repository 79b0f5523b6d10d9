/*
 * Checks what the other lavapipe tests build on: the manifest is a regular file, and volk opens a
 * loader that offers at least Vulkan 1.1.
 */
#include "vulkan/lavapipe_fixture.h"

#include <gtest/gtest.h>
#include <volk.h>

#include <filesystem>

namespace korvalith::render::vulkan::test {
namespace {

TEST(LavapipeLoader, ManifestWasFoundAtConfigureTime) {
    ASSERT_TRUE(std::filesystem::is_regular_file(lavapipeManifest())) << lavapipeManifest();
}

TEST(LavapipeLoader, VolkOpensTheLoaderAndReachesVersionOnePointOne) {
    ASSERT_EQ(volkInitialize(), VK_SUCCESS);
    EXPECT_GE(volkGetInstanceVersion(), VK_API_VERSION_1_1);
}

} // namespace
} // namespace korvalith::render::vulkan::test
