/*
 * Checks the pixel format helpers against tables of expected values: names, category predicates,
 * block geometry, and conversions to and from Vulkan, DXGI and Metal numbers. Each test loads the
 * module into the interface registry, fetches its function table and unloads it again, with no
 * renderer involved. Formats 0 to 201 have names, and rows with larger numbers such as 300 fix the
 * answers for values out of range.
 */
#include "korvalith/render/qvr_pixel_format.h"
#include "render/registry/module_lifecycle.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalith::render::test {
namespace {

class PixelFormats : public ::testing::Test {
protected:
    void SetUp() override {
        // The module entry has to run before the acquire, since it is given the registry from
        // which the interface is then fetched.
        qvrPixelFormatHelpersModuleEntry(qvrGetInterfaceRegistry(), QVRModuleReason_Load);
        void* block = nullptr;
        qvrGetInterfaceRegistry()->acquireInterface("IQVRPixelFormatHelpers", QVRInterfaceSize_IQVRPixelFormatHelpers,
                                                    &block);
        formats = static_cast<IQVRPixelFormatHelpers*>(block);
    }
    void TearDown() override {
        qvrPixelFormatHelpersModuleEntry(qvrGetInterfaceRegistry(), QVRModuleReason_Unload);
    }
    IQVRPixelFormatHelpers* formats = nullptr;
};

TEST_F(PixelFormats, NamesRoundTrip) {
    EXPECT_STREQ(formats->formatName(0), "UNDEFINED");
    EXPECT_STREQ(formats->formatName(55), "R8G8B8A8_UNORM");
    EXPECT_STREQ(formats->formatName(130), "X8_D24_UNORM");
    EXPECT_STREQ(formats->formatName(201), "CLUT_P8A8");
    // 201 is the last named format. Anything above gets this fallback text and not null, so
    // callers can print the result unchecked.
    EXPECT_STREQ(formats->formatName(202), "The_Format_With_No_Name");
    EXPECT_STREQ(formats->formatName(0xFFFFFFFFu), "The_Format_With_No_Name");
    // Starts at 1 because 0 is also the answer for an unknown name, so UNDEFINED could not be told
    // apart from a failed lookup.
    for (uint32_t format = 1; format <= 201; ++format)
        EXPECT_EQ(formats->formatFromName(formats->formatName(format)), format) << format;
    // The lookup is exact: a change of case or a trailing space gives 0. The last row has bytes
    // above 127, which are negative where char is signed and must not upset the search.
    const std::pair<const char*, uint32_t> names[] = {
        {"R8G8B8A8_UNORM", 55}, {"r8g8b8a8_unorm", 0}, {"UNDEFINED", 0}, {"", 0}, {"ASTC_12x12_SRGB", 197},
        {"R8G8B8A8_UNORM ", 0}, {"\xff\x80", 0},
    };
    for (const auto& [name, format] : names)
        EXPECT_EQ(formats->formatFromName(name), format) << name;
    EXPECT_EQ(formats->formatFromName(nullptr), 0u);
}

// Expected answers for one format. They are compared for equality, so a predicate has to return
// exactly 1 for yes, not just something non-zero.
struct PredicateCase {
    uint32_t format;
    uint32_t depth, stencil, depthStencil, colour, compressed, palette, isFloat, normalized, isSigned, srgb, inSet;
};

TEST_F(PixelFormats, Predicates) {
    // Depth, stencil, depth-stencil and colour exclude each other: 135 is set under ds alone, not
    // under dep or sten. Colour is what remains, so it includes 0 and the out of range 300.
    const PredicateCase cases[] = {
        // fmt  dep sten ds col cmp pal flt nrm sgn srgb set
        {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
        {8, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1},
        {11, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1},
        {12, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0},
        {44, 0, 0, 0, 1, 0, 0, 1, 0, 1, 0, 1},
        {59, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0},
        {94, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0},
        {129, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1},
        {130, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
        {131, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1},
        {132, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1},
        {135, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0},
        {148, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0},
        {197, 0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0},
        {198, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0},
        {300, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formats->isDepthFormat(c.format), c.depth) << c.format;
        EXPECT_EQ(formats->isStencilFormat(c.format), c.stencil) << c.format;
        EXPECT_EQ(formats->isDepthStencilFormat(c.format), c.depthStencil) << c.format;
        EXPECT_EQ(formats->isColorFormat(c.format), c.colour) << c.format;
        EXPECT_EQ(formats->isCompressedFormat(c.format), c.compressed) << c.format;
        EXPECT_EQ(formats->isPaletteFormat(c.format), c.palette) << c.format;
        EXPECT_EQ(formats->isFloatFormat(c.format), c.isFloat) << c.format;
        EXPECT_EQ(formats->isNormalizedFormat(c.format), c.normalized) << c.format;
        EXPECT_EQ(formats->isSignedFormat(c.format), c.isSigned) << c.format;
        EXPECT_EQ(formats->isSrgbFormat(c.format), c.srgb) << c.format;
        EXPECT_EQ(formats->formatSetPredicate(c.format), c.inSet) << c.format;
    }
}

// Expected geometry for one format, where bits is the size of a whole block and not of a texel.
struct BlockCase {
    uint32_t format;
    QVRFormatBlockInfo info; // texels, bytes, width, height
    uint32_t bits;
    uint32_t components;
};

TEST_F(PixelFormats, BlockGeometry) {
    // In each row texels equals width times height and bits equals bytes times 8: format 181 has 8
    // * 5 = 40 texels in 16 bytes, or 128 bits. Blocks are not limited to compressed formats, as
    // format 1 packs 8 texels into a byte. Format 0 has a zero block size, so it must not be used
    // as a divisor, while 300 answers like a 4 byte format.
    const BlockCase cases[] = {
        {0, {0, 0, 0, 0}, 0, 0},       {1, {8, 1, 8, 1}, 8, 1},       {3, {2, 1, 2, 1}, 8, 1},
        {21, {1, 2, 1, 1}, 16, 3},     {55, {1, 4, 1, 1}, 32, 4},     {95, {1, 4, 1, 1}, 32, 4},
        {128, {1, 32, 1, 1}, 256, 4},  {130, {1, 4, 1, 1}, 32, 2},    {133, {1, 4, 1, 1}, 32, 2},
        {134, {1, 4, 1, 1}, 32, 2},    {135, {1, 8, 1, 1}, 64, 2},    {136, {16, 8, 4, 4}, 64, 3},
        {146, {16, 16, 4, 4}, 128, 2}, {152, {32, 8, 8, 4}, 64, 4},   {153, {16, 8, 4, 4}, 64, 4},
        {164, {16, 16, 4, 4}, 128, 4}, {192, {100, 16, 10, 10}, 128, 4}, {181, {40, 16, 8, 5}, 128, 4},
        {198, {2, 1, 2, 1}, 8, 1},     {201, {1, 2, 1, 1}, 16, 2},    {300, {1, 4, 1, 1}, 32, 4},
    };
    for (const auto& c : cases) {
        const QVRFormatBlockInfo info = formats->formatBlockInfo(c.format);
        EXPECT_EQ(info.texelsPerBlock, c.info.texelsPerBlock) << c.format;
        EXPECT_EQ(info.bytesPerBlock, c.info.bytesPerBlock) << c.format;
        EXPECT_EQ(info.blockWidth, c.info.blockWidth) << c.format;
        EXPECT_EQ(info.blockHeight, c.info.blockHeight) << c.format;
        EXPECT_EQ(formats->formatBlockWidth(c.format), c.info.blockWidth) << c.format;
        EXPECT_EQ(formats->formatBlockHeight(c.format), c.info.blockHeight) << c.format;
        EXPECT_EQ(formats->formatTexelsPerBlock(c.format), c.info.texelsPerBlock) << c.format;
        EXPECT_EQ(formats->formatBlockBits(c.format), c.bits) << c.format;
        EXPECT_EQ(formats->formatComponentCount(c.format), c.components) << c.format;
    }
}

TEST_F(PixelFormats, VulkanConversionIsBijectiveExceptPvrtc2) {
    // A 0 on the right means that Vulkan has no counterpart, and it is also the answer for formats
    // out of range.
    const std::pair<uint32_t, uint32_t> known[] = {
        {59, 43},  {5, 1},    {17, 3},   {19, 2},   {21, 5},   {22, 4},   {24, 8},         {25, 6},
        {26, 7},   {86, 64},  {87, 68},  {90, 58},  {91, 62},  {94, 122}, {95, 123},       {130, 125},
        {4, 0},    {13, 0},   {198, 0},  {0, 0},    {300, 0},  {136, 131}, {152, 1000054000}, {159, 1000054007},
    };
    for (const auto& [format, vk] : known)
        EXPECT_EQ(formats->toVkFormat(format), vk) << format;
    EXPECT_EQ(formats->fromVkFormat(43), 59u);
    EXPECT_EQ(formats->toVkFormat(154), 1000054002u);
    uint32_t mapped = 0;
    for (uint32_t format = 0; format <= 201; ++format) {
        const uint32_t vk = formats->toVkFormat(format);
        if (vk == 0)
            continue;
        ++mapped;
        // These four convert to Vulkan, but the way back gives 0, so they are exempt from the
        // round trip.
        const bool pvrtc2 = format == 154 || format == 155 || format == 158 || format == 159;
        EXPECT_EQ(formats->fromVkFormat(vk), pvrtc2 ? 0u : format) << format;
    }
    // 44 of the 201 formats have no Vulkan value, which leaves 157. Adding or dropping a mapping
    // has to change this number too.
    EXPECT_EQ(mapped, 201u - 44u);
    for (uint32_t vk : {0u, 200u, 1000054008u, 0xFFFFFFFFu})
        EXPECT_EQ(formats->fromVkFormat(vk), 0u) << vk;
    // Covers the other direction: if two Vulkan values led to the same format, one of them would
    // fail here, since toVkFormat can return only one. Values without a format give 0 and are
    // skipped.
    for (uint32_t vk = 1; vk < 200; ++vk) {
        if (uint32_t format = formats->fromVkFormat(vk)) {
            EXPECT_EQ(formats->toVkFormat(format), vk) << vk;
        }
    }
}

TEST_F(PixelFormats, DxgiAndMetalConversions) {
    // DXGI is not one to one: 21 and 22 both become 85, which converts back to 21 in the table
    // below. Likewise 45 and 47 both become 134, which gives 45.
    const std::pair<uint32_t, uint32_t> toDxgi[] = {{1, 66}, {21, 85}, {22, 85}, {134, 45}, {151, 99}, {152, 0}, {2, 0}};
    for (const auto& [format, dxgi] : toDxgi)
        EXPECT_EQ(formats->toDxgiFormat(format), dxgi) << format;
    const std::pair<uint32_t, uint32_t> fromDxgi[] = {{2, 116}, {45, 134}, {47, 134}, {85, 21}, {93, 64},
                                                      {190, 4}, {1, 0},     {191, 0},   {44, 0}};
    for (const auto& [dxgi, format] : fromDxgi)
        EXPECT_EQ(formats->fromDxgiFormat(dxgi), format) << dxgi;
    // Metal numbers follow another order, so no fixed offset works: the neighbours 196 and 197
    // become 218 and 200.
    const std::pair<uint32_t, uint32_t> toMtl[] = {{6, 1},     {170, 204}, {171, 186}, {178, 208}, {180, 210},
                                                   {196, 218}, {197, 200}, {198, 0},   {0, 0},     {149, 150}};
    for (const auto& [format, mtl] : toMtl)
        EXPECT_EQ(formats->toMtlPixelFormat(format), mtl) << format;
    const std::pair<uint32_t, uint32_t> fromMtl[] = {{81, 64},  {164, 152}, {204, 170}, {200, 197},
                                                     {261, 135}, {262, 134}, {263, 0},   {0, 0}};
    for (const auto& [mtl, format] : fromMtl)
        EXPECT_EQ(formats->fromMtlPixelFormat(mtl), format) << mtl;
    // Vertex formats are a separate Metal enumeration with its own gaps. Format 6 has a pixel
    // format above but no vertex format, so it gives 0 here.
    const std::pair<uint32_t, uint32_t> toVertex[] = {{7, 47}, {116, 31}, {88, 40}, {6, 0}, {117, 0}};
    for (const auto& [format, vertex] : toVertex)
        EXPECT_EQ(formats->toMtlVertexFormat(format), vertex) << format;
}

} // namespace
} // namespace korvalith::render::test
