// Vector drawing nodes in packages made by the test fixtures, linked by the
// real linker and rendered by the CPU engine: a drawing stored in the
// package over a background colour in every working format, and a drawing a
// host pushes into a string input over the node's input image. The
// rasteriser's scalar reference run on the same background must give the
// delivered bytes exactly.
#include "engine/core/image_job.h"
#include "engine/cpu/kernels/vector_raster_reference.h"
#include "tests/e2e/linked_render_fixture.h"
#include "tests/support/sampling_reference/output_encoding_reference.h"
#include "tests/support/sampling_reference/test_image.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

using namespace korvalith::testing;
using namespace korvalith::engine;
using korvalith::test::OwnedImage;

namespace {

constexpr uint32_t kVectorDrawing = 10, kUniform = 12;
constexpr uint32_t kValueInline = 1, kBackgroundNode = 3;

struct Layout {
    bool colour;
    uint32_t bitDepth;
    uint32_t workingCode() const {
        if (colour) return bitDepth == 0 ? ImageFormat_Rgba8 : ImageFormat_Rgba32F;
        return bitDepth < 2 ? ImageFormat_L16 : ImageFormat_L32F;
    }
    uint32_t exactFormat() const {
        switch (workingCode()) {
        case ImageFormat_Rgba8: return KorvalithPixelFormat_RGBA8;
        case ImageFormat_Rgba32F: return KorvalithPixelFormat_RGBA32F;
        case ImageFormat_L16: return KorvalithPixelFormat_L16;
        default: return KorvalithPixelFormat_L32F;
        }
    }
    uint32_t word(uint32_t kindPair, uint32_t high) const {
        return assemblyNodeWord(kindPair + (colour ? 1 : 0), 6, 5, bitDepth, high);
    }
};

// The assembly's command list: a command word (type in bits 0-2, operand
// above), point lists as u16 pairs in 1/65535 of the output.
struct AssemblyPoint {
    uint16_t x, y;
};
Bytes assemblyDrawing() {
    Bytes drawing;
    const auto command = [&](uint32_t type, uint32_t operand) { appendU32(drawing, type | operand << 3); };
    const auto points = [&](std::initializer_list<AssemblyPoint> list) {
        command(1, uint32_t(list.size()));
        for (const AssemblyPoint& p : list) {
            appendU16(drawing, p.x);
            appendU16(drawing, p.y);
        }
    };
    command(3, 0x20C040); // red 0x40, green 0xC0, blue 0x20
    points({{10000, 9000}, {50000, 12000}, {12000, 40000}, {61000, 52000}});
    command(2, 2); // a line strip: skipped by the CPU engine
    appendU32(drawing, 0);
    appendU32(drawing, 0xFFFFFFFF);
    command(3, 0xFF10E0);
    points({{30000, 1000}, {64000, 30000}, {20000, 64000}});
    command(0, 0);
    return drawing;
}

// The same list as the linker writes it into the binary (and as a host
// pushes one): opcode words and f32 coordinates.
std::vector<uint32_t> binaryDrawing() {
    const float unit = float(1.0 / 65535.0);
    const auto point = [&](uint16_t v) { return std::bit_cast<uint32_t>(float(v) * unit); };
    return {3 | 0x20C040u << 8, 1, 4, point(10000), point(9000), point(50000), point(12000), point(12000),
            point(40000), point(61000), point(52000), 2, 2, 0, 0xFFFFFFFF, 0, 0, 3 | 0xFF10E0u << 8, 1, 3,
            point(30000), point(1000), point(64000), point(30000), point(20000), point(64000), 0, 0};
}

Bytes colourWords(const Layout& layout, const std::array<float, 4>& c) {
    return layout.colour ? words({f32Bits(c[0]), f32Bits(c[1]), f32Bits(c[2]), f32Bits(c[3])}) : words({f32Bits(c[0])});
}

// A start image of the working format filled with a colour, as the
// builders write it (15-bit grey and bytes rounded, floats as they are).
std::unique_ptr<OwnedImage> filled(const Layout& layout, const std::array<float, 4>& c) {
    auto image = std::make_unique<OwnedImage>(6, 5, uint8_t(layout.workingCode()));
    for (uint32_t y = 0; y < 32; ++y) {
        for (uint32_t x = 0; x < 64; ++x) {
            uint8_t* at = image->bytes() + tiledPixelIndex(x, y, 6) * (image->size() / 2048);
            switch (layout.workingCode()) {
            case ImageFormat_L16: {
                const uint16_t v = uint16_t(c[0] * 32767.0f + 0.5f);
                std::memcpy(at, &v, 2);
                break;
            }
            case ImageFormat_Rgba8:
                for (int i = 0; i < 4; ++i) at[i] = uint8_t(c[i] * 255.0f + 0.5f);
                break;
            case ImageFormat_L32F: std::memcpy(at, &c[0], 4); break;
            default: std::memcpy(at, c.data(), 16); break;
            }
        }
    }
    return image;
}

class VectorDrawingRenderTest : public LinkedRenderTest {
protected:
    void expectDrawn(uint32_t output, const Layout& layout, OwnedImage& expected, const uint32_t* commands) {
        if (commands != nullptr)
            reference::rasterizeVector(reinterpret_cast<const uint8_t*>(commands), expected.bytes(), 6, 5,
                                       layout.workingCode());
        const RenderedOutput out = host->takeOutput(handle, output);
        ASSERT_EQ(out.levels.size(), 1u);
        EXPECT_TRUE(out.levels[0].bytes ==
                    korvalith::test::deliveredLevel(expected.image(), 64, 32, layout.exactFormat()))
            << "working format " << layout.workingCode();
    }
};

} // namespace

TEST_F(VectorDrawingRenderTest, ADrawingInThePackageOverABackgroundInEveryWorkingFormat) {
    const std::array<float, 4> background = {0.2f, 0.4f, 0.6f, 1.0f};
    for (const Layout layout : {Layout{true, 0}, Layout{true, 3}, Layout{false, 0}, Layout{false, 3}}) {
        // High bits: drawing from the data (bit 24 clear), background inline (25-26).
        const NodeSpec node{layout.word(kVectorDrawing, kValueInline << 1),
                            concat({words({kBlobOffset}), colourWords(layout, background)})};
        AssemblySpec assembly{9, 0, {graphOf({node}, {{1, imageOutput(layout.exactFormat(), 1), 0}})}};
        assembly.blobs = assemblyDrawing();
        linkPackage(writeAssembly(assembly));
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(host->render(handle, {0}), 0u);
        const std::vector<uint32_t> commands = binaryDrawing();
        expectDrawn(0, layout, *filled(layout, background), commands.data());
        korvalithHandleRelease(handle);
        handle = nullptr;
    }
}

TEST_F(VectorDrawingRenderTest, ADrawingFromAnInputOverTheNodesInputImage) {
    const Layout layout{true, 0};
    const std::array<float, 4> under = {0.9f, 0.1f, 0.5f, 0.8f};
    // Node 0 the image drawn on; node 1 the drawing, its list the value of
    // string input 7 (high bit 24) and its background node 0 (mode 3).
    const NodeSpec base{assemblyNodeWord(kUniform + 1, 6, 5, 0, kValueInline), colourWords(layout, under)};
    const NodeSpec drawing{layout.word(kVectorDrawing, 1 | kBackgroundNode << 1), words({7, 0})};
    GraphSpec graph = graphOf({base, drawing}, {{1, imageOutput(KorvalithPixelFormat_RGBA8, 1), 1}});
    graph.inputs = {{7, KorvalithIOType_String, {}}};
    linkPackage(writeAssembly(AssemblySpec{9, 0, {graph}}));
    ASSERT_NE(handle, nullptr);

    // Nothing pushed: no command list, so the input image unchanged.
    ASSERT_EQ(host->render(handle, {0}), 0u);
    expectDrawn(0, layout, *filled(layout, under), nullptr);

    const std::vector<uint32_t> commands = binaryDrawing();
    ASSERT_EQ(korvalithHandlePushSetInput(handle, 0, 0, KorvalithIOType_String, commands.data(), nullptr), 0u);
    ASSERT_EQ(host->render(handle, {0}), 0u);
    expectDrawn(0, layout, *filled(layout, under), commands.data());
}
