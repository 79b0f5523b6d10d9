// The OpenGL engine linked into the program renders the soak's thousand
// frames on llvmpipe (tests/e2e/gpu_soak.h) while its pools are read
// in-process: the GPU layer's texture, buffer and program pools, and the GL
// texture objects made and shaders compiled since the soak began. After
// the warm-up none of them grows.
#include "engine/gpu/gpu_context.h"
#include "tests/e2e/gpu_soak.h"
#include "tests/support/gl_object_counter.h"
#include "tests/support/gl_test_engine.h"
#include "tests/support/gpu_pool_sizes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace korvalith::testing {
namespace {

TEST(GlEngineSoak, AThousandFramesGrowNoPoolOfTheEngine) {
    ASSERT_TRUE(gl::testXServerUp()) << "the run's Xvfb is not up";
    LinkedEngine engine(linkedEngineFunctions(), KorvalithEngineID_ogl3);
    KorvalithDevice_ platform{};
    ASSERT_NO_FATAL_FAILURE(engine.open(&platform));
    ASSERT_NO_FATAL_FAILURE(engine.link(soakColourGraph()));
    gl::GlObjectCounter counter;
    const uint64_t texturesBefore = gl::texturesMade, shadersBefore = gl::shadersCompiled;
    std::vector<PoolSizes> samples;
    ASSERT_NO_FATAL_FAILURE(soakFrames(engine, [&] {
        PoolSizes sizes;
        appendGpuLayerPoolSizes(*engine.context, sizes);
        sizes.push_back({"GL textures made", gl::texturesMade - texturesBefore});
        sizes.push_back({"GL shaders compiled", gl::shadersCompiled - shadersBefore});
        samples.push_back(std::move(sizes));
    }));
    ASSERT_EQ(samples.size(), 3u);
    // The pools read are the ones the frames use.
    EXPECT_GT(samples[0][0].value, 0u) << samples[0][0].name;
    EXPECT_GT(sizeOf(samples[0], "built-in programs"), 0u);
    expectNoPoolGrew(samples[0], samples[1], "frame 500");
    expectNoPoolGrew(samples[0], samples[2], "frame 1000");
    engine.close();
}

} // namespace
} // namespace korvalith::testing
