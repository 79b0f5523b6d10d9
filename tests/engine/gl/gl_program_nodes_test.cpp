// Program nodes on llvmpipe through the node harness, from shader records
// written here: every value class reaches its uniform (class 3 through the
// signed setters, which an int uniform requires: any other setter is a GL
// error, and GL errors fail the test), channel masks and sizes follow the
// texture entries, programs are cached by digest, and records that do not
// fit the binary give no result.
#include "tests/support/gl_node_harness.h"

#include "engine/core/native_code.h"
#include "engine/core/node_params.h"
#include "korvalith/engine_binary.h"
#include "tests/support/aligned_bytes.h"
#include "tests/support/gl_object_counter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::engine::gpu;
using korvalith::testing::AlignedBytes;
using korvalith::testing::gl::GlNodeTest;
using korvalith::testing::gl::GlObjectCounter;
using korvalith::testing::gl::HostImage;
namespace binary = korvalith::binary;

namespace {

constexpr uint32_t kValueSlots = 16;
constexpr uint32_t kValueWords = binary::kValueBlockFixedWords + kValueSlots;

struct ShaderRecordFields {
    std::string text;
    std::vector<uint32_t> uniformWords;
    std::vector<uint32_t> textureWords;
    uint8_t digestSalt = 0;
    bool usesSeed = false;
};

// A record as the linker lays it out: head, text, one to four zero bytes,
// the tables and the fallback word (0: no native code here), placed 16
// bytes into the binary.
constexpr uint32_t kRecordOffset = 16;
std::vector<uint8_t> recordBytes(const ShaderRecordFields& fields) {
    binary::DynamicShaderRecordHead head{};
    head.usesSeed = fields.usesSeed ? 1 : 0;
    head.uniformCount = uint32_t(fields.uniformWords.size());
    head.textureCount = uint32_t(fields.textureWords.size());
    for (uint32_t i = 0; i < 16; ++i) head.digest[i] = uint8_t(i * 13 + fields.digestSalt);
    head.textLength = uint32_t(fields.text.size());
    std::vector<uint8_t> bytes(kRecordOffset, 0);
    const auto* headBytes = reinterpret_cast<const uint8_t*>(&head);
    bytes.insert(bytes.end(), headBytes, headBytes + sizeof head);
    bytes.insert(bytes.end(), fields.text.begin(), fields.text.end());
    do bytes.push_back(0);
    while (bytes.size() % 4 != 0);
    auto putWord = [&](uint32_t word) {
        const auto* at = reinterpret_cast<const uint8_t*>(&word);
        bytes.insert(bytes.end(), at, at + 4);
    };
    for (uint32_t word : fields.uniformWords) putWord(word);
    for (uint32_t word : fields.textureWords) putWord(word);
    putWord(0);
    return bytes;
}

class GlProgramNodeTest : public GlNodeTest {
protected:
    void SetUp() override {
        GlNodeTest::SetUp();
        values_.assign(kValueWords, 0);
        NativeStateBlock& state = handle().graph.mainState;
        state.call.valueBlock = values_.data();
        state.view.valueSlotCount = kValueSlots;
    }

    // The handle's binary becomes these bytes (the record at kRecordOffset).
    void useBinary(const std::vector<uint8_t>& bytes) {
        binary_ = AlignedBytes(std::span<const uint8_t>(bytes));
        NativeStateBlock& state = handle().graph.mainState;
        state.view.base = binary_.data();
        state.view.end = binary_.data() + binary_.size();
    }

    // A colour program node of 4 x 4 floats reading the listed inputs.
    NodeEvalFrame& programNode(uint32_t node, const std::vector<uint32_t>& inputs, uint32_t seed = 0) {
        inputList_ = inputs;
        NodeEvalFrame& frame = frameOf(node, binary::FilterKind_PixelProgram + 1, 2, 2, BitDepth_32F);
        PixelProgramParams& program = frame.paramsBlock.pixelProgram;
        program.valueOutputCount = uint16_t(inputList_.size());
        program.valueOutputs = inputList_.empty() ? nullptr : reinterpret_cast<const uint8_t*>(inputList_.data());
        program.program = kRecordOffset;
        program.seed = seed;
        return frame;
    }

    void setFloat(uint32_t slot, float value) { std::memcpy(&values_[slot], &value, 4); }

    std::vector<uint32_t> values_;
    std::vector<uint32_t> inputList_;
    AlignedBytes binary_;
};

uint32_t uniformWord(uint32_t slot, uint32_t lanes, uint32_t valueClass) {
    return binary::ShaderUniformWord::make(slot, lanes, valueClass);
}

constexpr char kValuesShader[] = R"(#version 330
in vec2 uv0;
out vec4 ocolor0;
uniform vec2 u0000;
uniform uint u0001;
uniform ivec2 u0002;
uniform bool u0003;
uniform vec4 u0004;
uniform uint useed;
void main()
{
ocolor0=vec4(u0000.x+u0000.y+u0004.x,float(u0001)/8.0,float(u0002.x*u0002.y),(u0003?1.0:0.0)+float(useed)/1000.0);
}
)";

ShaderRecordFields valuesRecord() {
    return {kValuesShader,
            {uniformWord(64, 2, binary::ShaderUniformClass_Float), uniformWord(66, 1, binary::ShaderUniformClass_Uint),
             uniformWord(67, 2, binary::ShaderUniformClass_Bool), uniformWord(69, 1, binary::ShaderUniformClass_Bool),
             uniformWord(kValueWords - 2, 4, binary::ShaderUniformClass_Float)}, // leaves the block: not set
            {},
            0,
            true};
}

void expectEveryPixel(const HostImage& image, const float (&expected)[4]) {
    ASSERT_EQ(image.format, GpuFormat_RGBA32F);
    for (uint32_t y = 0; y < image.height(); ++y)
        for (uint32_t x = 0; x < image.width(); ++x)
            for (uint32_t c = 0; c < 4; ++c)
                ASSERT_EQ(image.at(x, y, c), expected[c]) << "pixel " << x << "," << y << " channel " << c;
}

TEST_F(GlProgramNodeTest, EveryUniformClassAndTheSeedReachTheProgram) {
    useBinary(recordBytes(valuesRecord()));
    setFloat(64, 0.25f);
    setFloat(65, 0.5f);
    values_[66] = 3;
    values_[67] = uint32_t(-2);
    values_[68] = 3;
    values_[69] = 1;
    NodeEvalFrame& node = programNode(2, {}, 7);
    ASSERT_TRUE(render(node));
    const float expected[4] = {0.75f, 0.375f, -6.0f, 1.0f + 7.0f / 1000.0f};
    expectEveryPixel(readImage(2), expected);

    // Other values in the block reach the same cached program.
    values_[69] = 0;
    values_[66] = 8;
    NodeEvalFrame& again = programNode(3, {}, 0);
    ASSERT_TRUE(render(again));
    const float changed[4] = {0.75f, 1.0f, -6.0f, 0.0f};
    expectEveryPixel(readImage(3), changed);
}

TEST_F(GlProgramNodeTest, ARenderOfACachedDigestCompilesNothing) {
    using korvalith::testing::gl::shadersCompiled;
    ShaderRecordFields fields = valuesRecord();
    fields.digestSalt = 91; // a digest no other test of the process builds
    useBinary(recordBytes(fields));
    GlObjectCounter counter;
    const uint64_t before = shadersCompiled;
    ASSERT_TRUE(render(programNode(2, {})));
    // The fragment shader, and vertex shader 0 when this is its first use.
    const uint64_t first = shadersCompiled - before;
    EXPECT_GE(first, 1u);
    EXPECT_LE(first, 2u);
    ASSERT_TRUE(render(programNode(2, {})));
    ASSERT_TRUE(render(programNode(3, {})));
    EXPECT_EQ(shadersCompiled - before, first) << "a render of a cached digest compiled";
    // The same text under another digest is another program.
    fields.digestSalt = 92;
    useBinary(recordBytes(fields));
    ASSERT_TRUE(render(programNode(4, {})));
    EXPECT_EQ(shadersCompiled - before, first + 1);
}

// Input 0 a grey image read through its channel mask, nearest and clamped;
// input 1 a colour image read nearest and repeated, whose size the program
// reads.
constexpr char kTexturesShader[] = R"(#version 330
in vec2 uv0;
out vec4 ocolor0;
uniform sampler2D s0000;
uniform sampler2D s0001;
uniform vec4 g0000;
uniform vec4 z0001;
void main()
{
ocolor0=vec4(dot(g0000,texture(s0000,uv0)),z0001.x+z0001.y*10.0,texture(s0001,uv0+vec2(0.5)).g,z0001.z+z0001.w*10.0);
}
)";

TEST_F(GlProgramNodeTest, TexturesFollowTheirEntries) {
    std::vector<float> grey(16);
    for (uint32_t i = 0; i < 16; ++i) grey[i] = float(i * 16) / 255.0f;
    ASSERT_TRUE(putImage(0, HostImage::fromFloats(GpuFormat_R8, 2, 2, grey)));
    const std::vector<float> colour = {0, 0.2f, 0, 1, 0, 0.4f, 0, 1, 0, 0.6f, 0, 1, 0, 0.8f, 0, 1};
    ASSERT_TRUE(putImage(1, HostImage::fromFloats(GpuFormat_RGBA8, 1, 1, colour)));
    const uint32_t nearestClampMask = DynamicTexture_Nearest | DynamicTexture_Clamp | DynamicTexture_ChannelMask;
    const uint32_t nearestRepeatSize = DynamicTexture_Nearest | DynamicTexture_RepeatWithSize;
    useBinary(recordBytes({kTexturesShader, {}, {nearestClampMask, nearestRepeatSize}}));
    NodeEvalFrame& node = programNode(2, {0, 1});
    ASSERT_TRUE(render(node));
    const HostImage result = readImage(2);
    ASSERT_EQ(result.format, GpuFormat_RGBA32F);
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x) {
            // Pixel centres (x + 0.5) / 4 moved by half the size and
            // wrapped land on texel ((x + 2) mod 4) / 2 of the 2 x 2 image.
            const uint32_t u = ((x + 2) % 4) / 2, v = ((y + 2) % 4) / 2;
            const float green = std::round(colour[4 * (v * 2 + u) + 1] * 255.0f) / 255.0f;
            EXPECT_NEAR(result.at(x, y, 0), float(16 * (y * 4 + x)) / 255.0f, 1e-6f) << x << "," << y;
            EXPECT_EQ(result.at(x, y, 1), 2.0f + 2.0f * 10.0f);
            EXPECT_NEAR(result.at(x, y, 2), green, 1e-6f) << x << "," << y;
            EXPECT_EQ(result.at(x, y, 3), 0.5f + 0.5f * 10.0f);
        }
}

TEST_F(GlProgramNodeTest, ARejectedShaderWithoutNativeCodeGivesNoResult) {
    useBinary(recordBytes({"#version 330\nvoid mian() {}\n", {}, {}, 17}));
    EXPECT_FALSE(render(programNode(2, {})));
}

// Heads whose text or tables leave the binary, textures without an input,
// and inputs that are no node before the program: nothing is drawn,
// nothing is read outside the binary.
TEST_F(GlProgramNodeTest, RecordsAndInputListsThatDoNotFitGiveNoResult) {
    ASSERT_TRUE(putImage(0, HostImage::fromFloats(GpuFormat_R8, 1, 1, {0, 0, 0, 0})));
    struct Case {
        const char* what;
        uint32_t textLength, uniformCount, textureCount;
        std::vector<uint32_t> inputs;
    };
    const Case cases[] = {
        {"text past the end", 0xFFFFFFF0u, 0, 0, {}},
        {"text length wrapping", 0xFFFFFFFFu, 0, 0, {}},
        {"uniform table past the end", 8, 0x40000000u, 0, {}},
        {"texture table past the end", 8, 0, 0xFFFFFFFFu, {}},
        {"a texture without an input", 8, 0, 1, {}},
        {"an input after the program", 8, 0, 1, {9}},
        {"an input outside the graph", 8, 0, 1, {0xFFFFFFFFu}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = recordBytes({"#version", {}, {}, 31});
        binary::DynamicShaderRecordHead head;
        std::memcpy(&head, bytes.data() + kRecordOffset, sizeof head);
        head.textLength = c.textLength;
        head.uniformCount = c.uniformCount;
        head.textureCount = c.textureCount;
        std::memcpy(bytes.data() + kRecordOffset, &head, sizeof head);
        bytes.resize(bytes.size() + 8, 0); // room for one texture word and the fallback word
        useBinary(bytes);
        EXPECT_FALSE(render(programNode(2, c.inputs))) << c.what;
    }
}

} // namespace
