// GL texture objects and transfers of the OpenGL engine on llvmpipe under
// the run's Xvfb: uploads and read-backs bit for bit, row order, the CPU
// copy's levels, and the sampler cache that keeps repeated binds free of
// GL calls.
#include "engine/gl/gl_api.h"

#include "engine/gl/gl_formats.h"
#include "engine/gl/gl_state.h"
#include "engine/gl/gl_textures.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_context.h"
#include "engine/gpu/gpu_output_encoding.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "korvalith/engine_api.h"
#include "tests/support/gl_test_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::engine::gpu;
using korvalith::engine::gl::GlTexture;
using korvalith::testing::gl::glCalls;
using korvalith::testing::gl::resetGlCalls;

namespace {

class GlTexturesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(korvalith::testing::gl::testXServerUp()) << "the run's Xvfb is not up";
        KorvalithDevice_ platform{};
        ASSERT_EQ(korvalithContextInitImpl(&context, &platform, 0x1000A, 0), 0u);
        backend = &gpuContextOf(*context).backend;
    }
    void TearDown() override {
        for (GpuTextureRef* lease : leases) releaseTexture(*backend->textures, lease);
        if (context != nullptr) {
            EXPECT_EQ(korvalithContextRelease(context), 0u);
        }
    }
    GpuTextureRef* keep(GpuTextureRef* lease) {
        if (lease != nullptr) leases.push_back(lease);
        return lease;
    }
    GpuTextureRef* texture(GpuPixelFormat format, uint8_t usage, uint8_t log2Width, uint8_t log2Height,
                           uint8_t dimension = 2) {
        GpuTextureDesc desc{};
        desc.log2Width = log2Width;
        desc.log2Height = log2Height;
        desc.dimension = dimension;
        desc.format = format;
        desc.usage = usage;
        desc.mipCount = 1;
        return keep(acquireTexture(*backend->textures, desc, channelCountOf(format) | kExclusiveLease, nullptr, 0));
    }
    GpuDeviceState& device() { return *backend->device; }

    KorvalithContext_* context = nullptr;
    GpuBackendRecord* backend = nullptr;
    std::vector<GpuTextureRef*> leases;
};

PixelLayout layoutOf(GpuPixelFormat format, uint8_t log2Width, uint8_t log2Height, uint64_t rowPitch = 0,
                     uint32_t order = ChannelOrder_Unset) {
    PixelLayout layout{};
    layout.log2Width = log2Width;
    layout.log2Height = log2Height;
    layout.format = format;
    layout.rowPitch = rowPitch;
    layout.channelOrder = order;
    return layout;
}

// Texel bytes in which every component is a distinct value the format
// stores exactly: bytes, 16-bit words, halfs of small integers over 64,
// floats with a fraction.
std::vector<uint8_t> distinctTexels(GpuPixelFormat format, uint32_t texels) {
    const uint32_t components = texels * channelCountOf(format);
    std::vector<uint8_t> bytes(texels * texelBytesOf(format));
    for (uint32_t i = 0; i < components; ++i) {
        switch (componentTypeOf(format)) {
        case ComponentType_Unorm8: bytes[i] = uint8_t(7 + 37 * i); break;
        case ComponentType_Unorm16: {
            const uint16_t value = uint16_t(257 + 4099 * i);
            std::memcpy(&bytes[2 * i], &value, 2);
            break;
        }
        case ComponentType_Half: {
            const uint16_t value = uint16_t(0x3000 + 0x35 * i); // 0.125 and up, below 2
            std::memcpy(&bytes[2 * i], &value, 2);
            break;
        }
        default: {
            const float value = 0.1f * float(i) - 0.75f;
            std::memcpy(&bytes[4 * i], &value, 4);
            break;
        }
        }
    }
    return bytes;
}

struct RoundTrip {
    GpuPixelFormat format;
    const char* name;
};
void PrintTo(const RoundTrip& trip, std::ostream* os) { *os << trip.name; }

class GlRoundTripTest : public GlTexturesTest, public ::testing::WithParamInterface<RoundTrip> {};

} // namespace

// Uploaded and read back in the same format, a texture gives back every
// byte: straight from GL with a tight destination, and through the CPU
// scratch copy and the conversion with a padded one.
TEST_P(GlRoundTripTest, UploadAndReadBackAreBitExact) {
    const GpuPixelFormat format = GetParam().format;
    const uint8_t log2Width = 3, log2Height = 2;
    const uint32_t texels = 1u << (log2Width + log2Height);
    const std::vector<uint8_t> pixels = distinctTexels(format, texels);
    const PixelLayout layout = layoutOf(format, log2Width, log2Height);
    const uint8_t all = fullChannelMask(channelCountOf(format));
    GpuTextureRef* lease = keep(
        uploadImage(*backend, GpuUsage_RenderTarget | GpuUsage_Sampled, 2, pixels.data(), layout, all));
    ASSERT_NE(lease, nullptr);
    EXPECT_EQ(lease->texture->desc.format, format);

    std::vector<uint8_t> tight(pixels.size(), 0xEE);
    readTexture(*backend, *lease->texture, all, tight.data(), layout, all);
    EXPECT_EQ(tight, pixels);

    const uint64_t row = textureRowPitch(format, log2Width);
    const uint64_t paddedPitch = row + 16;
    std::vector<uint8_t> padded(paddedPitch << log2Height, 0xEE);
    readTexture(*backend, *lease->texture, all, padded.data(), layoutOf(format, log2Width, log2Height, paddedPitch),
                all);
    for (uint32_t y = 0; y < (1u << log2Height); ++y) {
        EXPECT_EQ(std::memcmp(padded.data() + y * paddedPitch, pixels.data() + y * row, row), 0) << "row " << y;
        EXPECT_EQ(padded[y * paddedPitch + row], 0xEE) << "padding of row " << y << " written";
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, GlRoundTripTest,
                         ::testing::Values(RoundTrip{GpuFormat_R8, "R8"}, RoundTrip{GpuFormat_RGBA8, "RGBA8"},
                                           RoundTrip{GpuFormat_R16, "R16"}, RoundTrip{GpuFormat_RGBA16, "RGBA16"},
                                           RoundTrip{GpuFormat_R16F, "R16F"}, RoundTrip{GpuFormat_RGBA16F, "RGBA16F"},
                                           RoundTrip{GpuFormat_R32F, "R32F"}, RoundTrip{GpuFormat_RGBA32F, "RGBA32F"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Row 0 in memory is row 0 of the texture (GL's y = 0), the row a draw's
// texture coordinate v = 0 samples; nothing flips it on the way.
TEST_F(GlTexturesTest, A4x2ImageKeepsRow0OnRow0) {
    const uint8_t pixels[2][4][4] = {{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}},
                                     {{101, 102, 103, 104}, {105, 106, 107, 108}, {109, 110, 111, 112},
                                      {113, 114, 115, 116}}};
    const PixelLayout layout = layoutOf(GpuFormat_RGBA8, 2, 1);
    GpuTextureRef* lease =
        keep(uploadImage(*backend, GpuUsage_RenderTarget | GpuUsage_Sampled, 2, &pixels[0][0][0], layout, 15));
    ASSERT_NE(lease, nullptr);

    // GL's own row 0, read past the engine.
    auto& texture = static_cast<GlTexture&>(*lease->texture);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture.name, 0);
    uint8_t glRow0[4][4] = {};
    glReadPixels(0, 0, 4, 1, GL_BGRA, GL_UNSIGNED_BYTE, glRow0);
    EXPECT_EQ(std::memcmp(glRow0, pixels[0], sizeof(glRow0)), 0);

    uint8_t back[2][4][4] = {};
    readTexture(*backend, texture, 15, &back[0][0][0], layout, 15);
    EXPECT_EQ(std::memcmp(back, pixels, sizeof(back)), 0);
}

// Eight-bit four-channel pixels travel as B, G, R, A: a layout that says
// R, G, B, A goes up as GL_RGBA, and comes back as B, G, R, A by default.
TEST_F(GlTexturesTest, EightBitOrderFollowsTheLayout) {
    const uint8_t rgba[4] = {10, 20, 30, 40};
    std::vector<uint8_t> pixels;
    for (int i = 0; i < 16; ++i) pixels.insert(pixels.end(), rgba, rgba + 4);
    GpuTextureRef* lease = keep(uploadImage(*backend, GpuUsage_RenderTarget | GpuUsage_Sampled, 2, pixels.data(),
                                            layoutOf(GpuFormat_RGBA8, 2, 2, 0, ChannelOrder_RGBA), 15));
    ASSERT_NE(lease, nullptr);
    std::vector<uint8_t> bgra(pixels.size());
    readTexture(*backend, *lease->texture, 15, bgra.data(), layoutOf(GpuFormat_RGBA8, 2, 2), 15);
    EXPECT_EQ(bgra[0], 30);
    EXPECT_EQ(bgra[1], 20);
    EXPECT_EQ(bgra[2], 10);
    EXPECT_EQ(bgra[3], 40);
    std::vector<uint8_t> asRgba(pixels.size());
    readTexture(*backend, *lease->texture, 15, asRgba.data(), layoutOf(GpuFormat_RGBA8, 2, 2, 0, ChannelOrder_RGBA),
                15);
    EXPECT_EQ(asRgba, pixels);
}

// One channel of a four-channel texture comes back through the scratch
// copy and the conversion, into a one-channel image.
TEST_F(GlTexturesTest, OneChannelOfAFourChannelTexture) {
    std::vector<uint8_t> pixels = distinctTexels(GpuFormat_RGBA16, 16);
    GpuTextureRef* lease = keep(uploadImage(*backend, GpuUsage_RenderTarget | GpuUsage_Sampled, 2, pixels.data(),
                                            layoutOf(GpuFormat_RGBA16, 2, 2), 15));
    ASSERT_NE(lease, nullptr);
    std::vector<uint16_t> green(16, 0xEEEE);
    readTexture(*backend, *lease->texture, 2, reinterpret_cast<uint8_t*>(green.data()),
                layoutOf(GpuFormat_R16, 2, 2), 1);
    for (uint32_t i = 0; i < 16; ++i) {
        uint16_t expected;
        std::memcpy(&expected, &pixels[i * 8 + 2], 2);
        EXPECT_EQ(green[i], expected) << "texel " << i;
    }
}

// A wide upload with a tight pitch goes straight up; with padded rows it
// goes through a scratch copy; both hold the same pixels.
TEST_F(GlTexturesTest, PaddedRowsUploadThroughAScratchCopy) {
    const uint32_t side = 256;
    std::vector<uint8_t> tight(side * side * 4);
    for (size_t i = 0; i < tight.size(); ++i) tight[i] = uint8_t(i * 7 + i / 1024);
    const uint64_t pitch = 1040;
    std::vector<uint8_t> padded(pitch * side, 0x55);
    for (uint32_t y = 0; y < side; ++y) std::memcpy(&padded[y * pitch], &tight[y * side * 4], side * 4);
    const uint8_t usage = GpuUsage_RenderTarget | GpuUsage_Sampled;
    GpuTextureRef* straight = keep(uploadImage(*backend, usage, 2, tight.data(), layoutOf(GpuFormat_RGBA8, 8, 8), 15));
    GpuTextureRef* scratched =
        keep(uploadImage(*backend, usage, 2, padded.data(), layoutOf(GpuFormat_RGBA8, 8, 8, pitch), 15));
    ASSERT_NE(straight, nullptr);
    ASSERT_NE(scratched, nullptr);
    for (GpuTextureRef* lease : {straight, scratched}) {
        std::vector<uint8_t> back(tight.size());
        readTexture(*backend, *lease->texture, 15, back.data(), layoutOf(GpuFormat_RGBA8, 8, 8), 15);
        EXPECT_EQ(back, tight);
    }
}

// A texture without a CPU copy maps no level; a CPU texture maps its one
// level with a tight pitch and this engine's channel order.
TEST_F(GlTexturesTest, MapTextureLevelGivesTheCpuCopyOnly) {
    GpuTextureRef* device = texture(GpuFormat_RGBA8, GpuUsage_RenderTarget | GpuUsage_Sampled, 2, 2);
    ASSERT_NE(device, nullptr);
    for (uint32_t level = 0; level < 4; ++level) {
        PixelLayout layout{};
        EXPECT_EQ(mapTextureLevel(*device->texture, *backend, TextureAccess_Read, &layout, level), nullptr) << level;
    }
    struct Case {
        GpuPixelFormat format;
        uint8_t log2Width, log2Height;
        uint64_t pitch;
        uint32_t order;
    };
    const Case cases[] = {{GpuFormat_R8, 1, 1, 2, 0},           {GpuFormat_R8, 0, 3, 1, 0},
                          {GpuFormat_R16F, 0, 1, 2, 0},         {GpuFormat_RGBA8, 1, 1, 8, ChannelOrder_BGRA},
                          {GpuFormat_RGBA16, 2, 0, 32, ChannelOrder_RGBA}, {GpuFormat_BC1, 3, 3, 16, 0},
                          {GpuFormat_BC3, 1, 1, 16, ChannelOrder_BGRA}};
    for (const Case& c : cases) {
        GpuTextureRef* cpu = texture(c.format, GpuUsage_CpuTexture, c.log2Width, c.log2Height);
        ASSERT_NE(cpu, nullptr);
        PixelLayout layout{};
        EXPECT_NE(mapTextureLevel(*cpu->texture, *backend, TextureAccess_Write, &layout, 0), nullptr);
        EXPECT_EQ(layout.rowPitch, c.pitch) << int(c.format);
        EXPECT_EQ(layout.channelOrder, c.order) << int(c.format);
        EXPECT_EQ(layout.log2Width, c.log2Width);
        EXPECT_EQ(mapTextureLevel(*cpu->texture, *backend, TextureAccess_Write, &layout, 1), nullptr);
    }
}

// Levels one or two texels wide: the CPU copy's rows are as far apart as
// GL reads and writes them with alignment 1, so staged tiny images reach
// the device unchanged.
TEST_F(GlTexturesTest, StagedTinyLevelsReachTheDeviceUnchanged) {
    struct Case {
        GpuPixelFormat format;
        uint8_t log2Width, log2Height;
    };
    for (const Case c : {Case{GpuFormat_R8, 0, 2}, Case{GpuFormat_R8, 1, 1}, Case{GpuFormat_R16, 0, 2},
                         Case{GpuFormat_R16F, 1, 2}}) {
        GpuTextureRef* staged = texture(c.format, GpuUsage_CpuStaging, c.log2Width, c.log2Height);
        ASSERT_NE(staged, nullptr);
        PixelLayout layout{};
        uint8_t* level0 = mapTextureLevel(*staged->texture, *backend, TextureAccess_Write, &layout, 0);
        ASSERT_NE(level0, nullptr);
        const std::vector<uint8_t> pixels =
            distinctTexels(c.format, 1u << (c.log2Width + c.log2Height));
        // Written as any CPU writer does: row by row at the layout's pitch.
        const uint64_t row = textureRowPitch(c.format, c.log2Width);
        for (uint32_t y = 0; y < (1u << c.log2Height); ++y)
            std::memcpy(level0 + y * layout.rowPitch, pixels.data() + y * row, row);
        endTextureAccess(*staged->texture, *backend, 0);
        GpuTextureRef* committed = keep(commitStagedTexture(*backend, GpuUsage_RenderTarget | GpuUsage_Sampled, *staged));
        ASSERT_NE(committed, nullptr);
        EXPECT_EQ(static_cast<GlTexture&>(*committed->texture).cpuCopy, nullptr);
        std::vector<uint8_t> back(pixels.size(), 0xEE);
        readTexture(*backend, *committed->texture, 1, back.data(), layoutOf(c.format, c.log2Width, c.log2Height), 1);
        EXPECT_EQ(back, pixels) << int(c.format) << " " << int(c.log2Width) << "x" << int(c.log2Height);
    }
}

// Every texture parameter is set only when it differs from what the
// texture object last got: binding again issues no GL call at all.
TEST_F(GlTexturesTest, ARepeatedBindMakesNoGlCall) {
    GpuTextureRef* lease = texture(GpuFormat_RGBA8, GpuUsage_RenderTarget | GpuUsage_Sampled, 3, 3);
    ASSERT_NE(lease, nullptr);
    auto& texture = static_cast<GlTexture&>(*lease->texture);
    const SamplerState sampler{SamplerAddress_Border, 0x10, 2, 0, {0.25f, 0.5f, 0.75f, 1.0f}};
    resetGlCalls();
    gl::bindSampledTexture(device(), 1, texture, sampler);
    EXPECT_GT(glCalls(), 0u);
    resetGlCalls();
    gl::bindSampledTexture(device(), 1, texture, sampler);
    EXPECT_EQ(glCalls(), 0u);

    // Only what changed is set: here the magnification filter.
    SamplerState linear = sampler;
    linear.filters = 0x11;
    resetGlCalls();
    gl::bindSampledTexture(device(), 1, texture, linear);
    EXPECT_EQ(glCalls(), 1u);
    GLint magnification = 0;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &magnification);
    EXPECT_EQ(magnification, GL_LINEAR);
    GLfloat border[4] = {};
    glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, border);
    EXPECT_EQ(border[2], 0.75f);
}

TEST_F(GlTexturesTest, SamplerLevelsAndWraps) {
    GpuTextureRef* mipmapped = texture(GpuFormat_RGBA8, GpuUsage_RenderTarget | GpuUsage_Mipmapped, 4, 4);
    ASSERT_NE(mipmapped, nullptr);
    auto& chain = static_cast<GlTexture&>(*mipmapped->texture);
    auto levels = [&](const SamplerState& sampler) {
        gl::bindSampledTexture(device(), 0, chain, sampler);
        GLint base = -1, max = -1;
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, &base);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, &max);
        return std::pair<GLint, GLint>(base, max);
    };
    EXPECT_EQ(levels(SamplerState{0, 0x11, 0, 3, {}}), std::pair(3, 3));
    EXPECT_EQ(levels(SamplerState{0, 0x11, 2, 3, {}}), std::pair(0, 0));
    EXPECT_EQ(levels(SamplerState{0, 0x11, 1, kAllSamplerLevels, {}}), std::pair(0, 1000));
    GLint minification = 0;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minification);
    EXPECT_EQ(minification, GL_LINEAR_MIPMAP_LINEAR);

    // A lookup table: one-dimensional, never given a wrap along T.
    GpuTextureRef* table = texture(GpuFormat_RGBA8, GpuUsage_RenderTarget | GpuUsage_Sampled, 8, 0, 1);
    ASSERT_NE(table, nullptr);
    auto& lookup = static_cast<GlTexture&>(*table->texture);
    gl::bindSampledTexture(device(), 2, lookup, SamplerState{0, 0x11, 2, 0, {}});
    GLint wrapS = 0, wrapT = 0;
    glGetTexParameteriv(GL_TEXTURE_1D, GL_TEXTURE_WRAP_S, &wrapS);
    glGetTexParameteriv(GL_TEXTURE_1D, GL_TEXTURE_WRAP_T, &wrapT);
    EXPECT_EQ(wrapS, GL_CLAMP_TO_EDGE);
    EXPECT_EQ(wrapT, GL_REPEAT);
    EXPECT_EQ(lookup.sampler.wrapT, uint32_t(GL_REPEAT));
}

// An uncompressed output reads level 0 straight from GL, four-channel
// 8-bit pixels as B, G, R, A, and reduces the further levels on the CPU:
// a pure red result gives the bytes 0, 0, 255, 255 on every level; a
// 16-bit one R, G, B, A words.
TEST_F(GlTexturesTest, OutputLevelsOfAPureRedResult) {
    std::vector<uint8_t> red;
    for (int i = 0; i < 64; ++i) red.insert(red.end(), {255, 0, 0, 255});
    GpuTextureRef* lease = keep(uploadImage(*backend, GpuUsage_RenderTarget | GpuUsage_Sampled, 2, red.data(),
                                            layoutOf(GpuFormat_RGBA8, 3, 3, 0, ChannelOrder_RGBA), 15));
    ASSERT_NE(lease, nullptr);
    std::vector<uint8_t> level0(8 * 8 * 4, 0xEE), level1(4 * 4 * 4, 0xEE), level2(2 * 2 * 4 + 8, 0xEE);
    const LevelBuffer levels[3] = {{level0.data(), 32}, {level1.data(), 16}, {level2.data(), 12}};
    GpuTextureDesc description = lease->texture->desc;
    description.mipCount = 3;
    readOutputLevels(*backend, levels, 3, description, *lease);
    for (const std::vector<uint8_t>* level : {&level0, &level1}) {
        for (size_t i = 0; i < level->size(); i += 4) {
            EXPECT_EQ((*level)[i + 0], 0);
            EXPECT_EQ((*level)[i + 1], 0);
            EXPECT_EQ((*level)[i + 2], 255);
            EXPECT_EQ((*level)[i + 3], 255);
        }
    }
    const uint8_t paddedRows[2][12] = {{0, 0, 255, 255, 0, 0, 255, 255, 0xEE, 0xEE, 0xEE, 0xEE},
                                       {0, 0, 255, 255, 0, 0, 255, 255, 0xEE, 0xEE, 0xEE, 0xEE}};
    EXPECT_EQ(std::memcmp(level2.data(), paddedRows, sizeof(paddedRows)), 0);

    std::vector<uint16_t> red16;
    for (int i = 0; i < 16; ++i) red16.insert(red16.end(), {65535, 0, 0, 65535});
    GpuTextureRef* wide = keep(uploadImage(*backend, GpuUsage_RenderTarget | GpuUsage_Sampled, 2,
                                           reinterpret_cast<const uint8_t*>(red16.data()),
                                           layoutOf(GpuFormat_RGBA16, 2, 2), 15));
    ASSERT_NE(wide, nullptr);
    std::vector<uint16_t> out(16 * 4, 0xEEEE);
    const LevelBuffer one[1] = {{reinterpret_cast<uint8_t*>(out.data()), 32}};
    GpuTextureDesc wideDescription = wide->texture->desc;
    wideDescription.mipCount = 1;
    readOutputLevels(*backend, one, 1, wideDescription, *wide);
    EXPECT_EQ(out, red16);
}

// Block-compressed pixels go up as they are, one row of blocks per four
// texel rows, and GL holds exactly those bytes.
TEST_F(GlTexturesTest, BlockCompressedUploadKeepsTheBlocks) {
    for (const GpuPixelFormat format : {GpuPixelFormat(GpuFormat_BC1), GpuPixelFormat(GpuFormat_BC3)}) {
        const uint32_t blockBytes = format == GpuFormat_BC1 ? 8 : 16;
        std::vector<uint8_t> blocks(4 * blockBytes); // 8 x 8 texels: 2 x 2 blocks
        for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = uint8_t(i * 29 + 3);
        GpuTextureRef* lease = keep(uploadImage(*backend, GpuUsage_Sampled, 2, blocks.data(),
                                                layoutOf(format, 3, 3, 2 * blockBytes), 15));
        ASSERT_NE(lease, nullptr);
        auto& texture = static_cast<GlTexture&>(*lease->texture);
        EXPECT_EQ(texture.desc.format, format);
        gl::bindTexture(device(), GL_TEXTURE_2D, texture.name);
        GLint size = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_COMPRESSED_IMAGE_SIZE, &size);
        ASSERT_EQ(size_t(size), blocks.size());
        std::vector<uint8_t> back(blocks.size());
        glGetCompressedTexImage(GL_TEXTURE_2D, 0, back.data());
        EXPECT_EQ(back, blocks) << int(format);
    }
}
