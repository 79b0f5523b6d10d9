// GLSL shader records of small graphs, case by case: the head (digest,
// text length, the Vulkan marker block), the version texts, the zero
// padding, the uniform words with their layout fix-ups and the std140
// block, the texture words, the one-lane result, literals and names; and
// the spellings the emitter builds every text from.
#include "korvalith/engine_binary.h"
#include "linker/dyncl/glsl/glsl_text.h"
#include "linker/dyncl/shader_digest.h"
#include "linker/layout/fixup_kind.h"
#include "tests/support/function_oracles/glsl_records.h"
#include "tests/support/function_oracles/oracle_runs.h"
#include "tests/support/function_oracles/random_function_graph.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <set>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;
using korvalith::binary::ShaderUniformWord;

constexpr char kVersion450[] = "#version 450\nlayout(location=1) in vec2 uv0;\nlayout(location=0) out vec4 ocolor0;\n";
constexpr char kVersion330[] = "#version 330\nin vec2 uv0;\nout vec4 ocolor0;\n";

struct Emitted {
    EmittedGlslRecord record;
    GlslRecordView view;
};

Emitted emit(const std::function<void(FunctionGraphWriter&, FunctionWorld&)>& build, uint32_t flavour) {
    FunctionGraphWriter writer;
    FunctionWorld world;
    build(writer, world);
    Emitted emitted{emitGlslRecord(decodeWritten(writer), world, flavour), {}};
    const auto view = readGlslRecord(emitted.record.bytes);
    EXPECT_TRUE(view);
    if (view) emitted.view = *view;
    return emitted;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const linker::BinaryFixup* fixupAt(const EmittedGlslRecord& record, uint32_t position) {
    for (const linker::BinaryFixup& fixup : record.fixups)
        if (fixup.position == position) return &fixup;
    return nullptr;
}

TEST(GlslTextTest, NamesAndLiteralsAreBuiltFromIndicesAndBits) {
    std::string text;
    appendName(text, 's', 26);
    EXPECT_EQ(text, "s001A");
    text.clear();
    appendName(text, 'u', 255);
    EXPECT_EQ(text, "u00FF");
    text.clear();
    appendUintLiteral(text, 255);
    EXPECT_EQ(text, "0x000000FFu");
    const struct {
        float value;
        const char* text;
    } floats[] = {{0.25f, "uintBitsToFloat(0x3E800000u)"}, {-0.0f, "0.0"}, {0.0f, "0.0"}, {0.5f, "0.5"},
                  {1.0f, "1.0"}, {2.0f, "2.0"}, {-1.0f, "uintBitsToFloat(0xBF800000u)"}};
    for (const auto& c : floats) {
        text.clear();
        appendFloatLiteral(text, std::bit_cast<uint32_t>(c.value));
        EXPECT_EQ(text, c.text) << c.value;
    }
    EXPECT_STREQ(typeName(GlslClass_Float, 4), " vec4");
    EXPECT_STREQ(typeName(GlslClass_Uint, 1), " uint");
    EXPECT_STREQ(typeName(GlslClass_Bool, 3), "bvec3");
    EXPECT_STREQ(typeName(4, 1), "error");
    EXPECT_STREQ(typeName(GlslClass_Float, 5), "error");
}

// The head, the version text, the padding and the digest of the simplest
// record in both flavours: no textures, uniforms or seed, so no block.
TEST(GlslRecordTest, ARecordWithoutResourcesInBothFlavours) {
    for (const uint32_t flavour : {1u, 0u}) {
        const Emitted e = emit([](FunctionGraphWriter& w, FunctionWorld&) { w.constant(0.25f); }, flavour);
        const GlslRecordView& v = e.view;
        const std::string version = flavour == 1 ? kVersion450 : kVersion330;
        EXPECT_EQ(version.size(), flavour == 1 ? 82u : 44u);
        EXPECT_EQ(v.vulkan, flavour == 1);
        EXPECT_EQ(v.usesSeed, 0u);
        EXPECT_EQ(v.uniformCount, 0u);
        EXPECT_EQ(v.textureCount, 0u);
        EXPECT_EQ(v.uniformBlockSize, 0u);
        EXPECT_EQ(v.textLength, v.text.size() + (flavour == 1 ? 12 : 0)); // the marker block counts
        EXPECT_EQ(v.text.substr(0, version.size()), version) << flavour;
        const std::string mainStart = "void main()\n{\nvec2 uv1=uv0+vec2(256.0);uv1=uv1-vec2(256.0);\n";
        EXPECT_EQ(v.text.substr(version.size(), mainStart.size()), mainStart);
        EXPECT_FALSE(contains(v.text, "uniform"));
        EXPECT_TRUE(contains(v.text, "ocolor0.x=(uintBitsToFloat(0x3E800000u));\n"));
        const std::string end = "ocolor0.yzw=ocolor0.xxx;\n}\n";
        ASSERT_GE(v.text.size(), end.size());
        EXPECT_EQ(v.text.substr(v.text.size() - end.size()), end);
        ASSERT_GE(v.padding.size(), 1u);
        ASSERT_LE(v.padding.size(), 4u);
        for (uint8_t pad : v.padding) EXPECT_EQ(pad, 0);
        EXPECT_EQ(v.tablesAt % 4, 0u);
        const std::vector<uint8_t>& bytes = e.record.bytes;
        const ShaderDigest digest = shaderDigest({bytes.data() + 32, v.tablesAt - 32});
        EXPECT_EQ(v.digest, std::vector<uint8_t>(digest.begin(), digest.end()));
        if (flavour == 1) {
            EXPECT_EQ(std::string(bytes.begin() + 32, bytes.begin() + 36), "SNYD");
        }
    }
}

// A text whose end is a multiple of 4 from record offset 32 still gets
// four zero bytes. Chains of additions of odd statement lengths land on
// every padding size.
TEST(GlslRecordTest, EveryPaddingSizeFromOneToFour) {
    std::set<size_t> seen;
    for (int n = 1; n < 40 && seen.size() < 4; ++n) {
        const Emitted e = emit(
            [&](FunctionGraphWriter& w, FunctionWorld&) {
                const uint32_t p = w.parameter(2);
                uint32_t sum = p;
                for (int i = 0; i < n; ++i) sum = w.node(FunctionNodeType_Add, FunctionValueType_Float1, {sum, p});
            },
            0);
        seen.insert(e.view.padding.size());
        EXPECT_EQ((32 + e.view.textLength + e.view.padding.size()) % 4, 0u);
    }
    EXPECT_EQ(seen, (std::set<size_t>{1, 2, 3, 4}));
}

// Uniforms in order: parameters, inputs, local variables, node variables.
// Parameters name their value-block word; the others are placed by the
// layout through 16-bit fix-ups of kinds 3, 4 and 5.
TEST(GlslRecordTest, UniformWordsAndTheirFixups) {
    const uint32_t localBase = 0;
    const Emitted e = emit(
        [&](FunctionGraphWriter& w, FunctionWorld& world) {
            world.inputs[77] = {1, 2, 3, 0};
            const uint32_t p = w.parameter(2);
            const uint32_t in = w.input(77, FunctionValueType_Float3);
            const uint32_t local = w.getVariable(FunctionNodeType_GetLocalVariable, 5, FunctionValueType_Float1);
            const uint32_t node = w.getVariable(FunctionNodeType_GetNodeVariable, 3, FunctionValueType_Float2);
            uint32_t sum = w.node(FunctionNodeType_Add, FunctionValueType_Float1, {p, local});
            const uint32_t nodeX = w.swizzle(node, 0, FunctionValueType_Float1);
            const uint32_t inY = w.swizzle(in, 1, FunctionValueType_Float1);
            sum = w.node(FunctionNodeType_Add, FunctionValueType_Float1, {sum, nodeX});
            w.node(FunctionNodeType_Add, FunctionValueType_Float1, {sum, inY});
        },
        1);
    const GlslRecordView& v = e.view;
    ASSERT_EQ(v.uniformCount, 4u);
    EXPECT_EQ(v.uniformWords[0], ShaderUniformWord::make(2, 1, 1)); // parameter word 2
    EXPECT_EQ(v.uniformWords[1], ShaderUniformWord::make(0, 3, 1));
    EXPECT_EQ(v.uniformWords[2], ShaderUniformWord::make(0, 1, 1));
    EXPECT_EQ(v.uniformWords[3], ShaderUniformWord::make(0, 2, 1));
    EXPECT_EQ(fixupAt(e.record, v.tablesAt), nullptr);
    const struct {
        uint32_t word;
        uint32_t kind;
        uint64_t target;
    } fixups[] = {{1, linker::FixupKind_InputSlot, 77},
                  {2, linker::FixupKind_Class1Slot, localBase + 5},
                  {3, linker::FixupKind_Class2Slot, 3}};
    for (const auto& f : fixups) {
        const linker::BinaryFixup* fixup = fixupAt(e.record, v.tablesAt + 4 * f.word);
        ASSERT_NE(fixup, nullptr) << f.word;
        EXPECT_EQ(fixup->kind, f.kind);
        EXPECT_EQ(fixup->target, f.target);
    }
    // std140: float at 0, vec3 at 16, float at 28, vec2 at 32.
    EXPECT_EQ(v.uniformBlockSize, 40u);
    EXPECT_TRUE(contains(v.text, "layout(std140,binding=0,set=1) uniform zyn_sl_ubo {\nfloat u0000;\n vec3 u0001;\nfloat u0002;\n vec2 u0003;\n};\n"));
    EXPECT_TRUE(contains(v.text, "u0001.y"));
    EXPECT_TRUE(contains(v.text, "u0003.x"));
}

// A vec3 after a scalar starts at offset 16 of the std140 block, which
// grows to 28; the OpenGL flavour declares loose uniforms.
TEST(GlslRecordTest, AVec3AfterAScalar) {
    auto build = [](FunctionGraphWriter& w, FunctionWorld& world) {
        world.inputs[9] = {1, 2, 3, 0};
        const uint32_t p = w.parameter(3);
        const uint32_t in = w.input(9, FunctionValueType_Float3);
        w.node(FunctionNodeType_Add, FunctionValueType_Float1, {p, w.swizzle(in, 2, FunctionValueType_Float1)});
    };
    EXPECT_EQ(emit(build, 1).view.uniformBlockSize, 28u);
    const Emitted gl = emit(build, 0);
    EXPECT_TRUE(contains(gl.view.text, "uniform float u0000;\nuniform  vec3 u0001;\n"));
    EXPECT_TRUE(contains(gl.view.text, "u0001.z"));
}

TEST(GlslRecordTest, ThePixelPositionIsUv1) {
    const Emitted e = emit([](FunctionGraphWriter& w, FunctionWorld&) { w.parameter(8, FunctionValueType_Float2); }, 1);
    EXPECT_EQ(e.view.uniformCount, 0u);
    EXPECT_TRUE(contains(e.view.text, "=uv1.x;")) << e.view.text;
    EXPECT_TRUE(contains(e.view.text, "=uv1.y;")) << e.view.text;
    EXPECT_FALSE(contains(e.view.text, "ocolor0.yzw=ocolor0.xxx;"));
}

// Texture words are bits 1-5 of the texture's usage: a grey image sampled
// nearest and clamped (2 | 16 | 32) gives 25 and declares its weight
// vector; sampled both ways it also declares its size vector and snaps
// the nearest sample.
TEST(GlslRecordTest, TextureWordsAndTheirUniforms) {
    auto build = [](bool both) {
        return [both](FunctionGraphWriter& w, FunctionWorld& world) {
            TestImage image;
            image.width = image.height = 4;
            image.texels.assign(16, 0);
            world.images.push_back(image);
            const uint32_t uv = w.parameter(8, FunctionValueType_Float2);
            const uint32_t a = w.sample(FunctionNodeType_SampleGrayscale, uv, 0, 2, FunctionValueType_Float1);
            if (!both) return;
            const uint32_t b = w.sample(FunctionNodeType_SampleGrayscale, uv, 0, 1, FunctionValueType_Float1);
            w.node(FunctionNodeType_Add, FunctionValueType_Float1, {a, b});
        };
    };
    const Emitted once = emit(build(false), 1);
    ASSERT_EQ(once.view.textureCount, 1u);
    EXPECT_EQ(once.view.textureWords[0], 25u);
    EXPECT_TRUE(contains(once.view.text, "layout(binding=0x0000,set=0) uniform sampler2D s0000;\n"));
    EXPECT_TRUE(contains(once.view.text, " vec4 g0000;\n"));
    EXPECT_TRUE(contains(once.view.text, "vec4(dot(g0000,texture(s0000,")) << once.view.text;
    EXPECT_FALSE(contains(once.view.text, "z0000"));
    const Emitted both = emit(build(true), 0);
    EXPECT_EQ(both.view.textureWords[0], korvalith::binary::shaderTextureWord(2 | 4 | 8 | 16 | 32));
    EXPECT_TRUE(contains(both.view.text, "uniform  vec4 z0000;\n"));
    EXPECT_TRUE(contains(both.view.text, "z0000.zw*(floor(")) << both.view.text;
    EXPECT_TRUE(contains(both.view.text, "clamp(")) << both.view.text;
}

// Integer conversions and truncation go through int, so negative values
// keep their signed meaning: -7 / 2 is -3 and trunc(-1.5) is -1.
TEST(GlslRecordTest, ConversionsGoThroughInt) {
    const Emitted e = emit(
        [](FunctionGraphWriter& w, FunctionWorld& world) {
            world.inputs[4] = {uint32_t(-7), 0, 0, 0};
            const uint32_t a = w.input(4, FunctionValueType_Integer1);
            w.node(FunctionNodeType_Divide, FunctionValueType_Integer1, {a, w.constantInteger(2)});
        },
        0);
    EXPECT_TRUE(contains(e.view.text, "float(  int(")) << e.view.text;
    EXPECT_FALSE(contains(e.view.text, "float( uint(")) << e.view.text;
}

TEST(GlslRecordTest, TheSeedIsAUniform) {
    const Emitted e = emit(
        [](FunctionGraphWriter& w, FunctionWorld& world) {
            world.resultMode = 1;
            w.node(FunctionNodeType_Random, FunctionValueType_Float1, {w.constant(1.0f)});
        },
        0);
    EXPECT_EQ(e.view.usesSeed, 1u);
    EXPECT_TRUE(contains(e.view.text, "uniform uint useed;\n"));
    EXPECT_TRUE(contains(e.view.text, "useed")) << e.view.text;
}

// Only letters, digits, blanks, newlines and GLSL punctuation: nothing of
// a graph's bytes reaches a text except as an index or a literal.
TEST(GlslRecordTest, TextsHoldOnlyTheCharactersTheEmitterSpells) {
    const std::string allowed =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \n#(){}[];,.=+-*/<>!&|^~?:_";
    RandomFunctionGraphs graphs(0x5EED0C5E);
    for (uint32_t i = 0; i < 300; ++i) {
        const GeneratedFunction generated = graphs.next();
        for (const uint32_t flavour : {0u, 1u}) {
            const auto view = readGlslRecord(emitGlslRecord(generated.graph, generated.world, flavour).bytes);
            ASSERT_TRUE(view) << i;
            const size_t bad = view->text.find_first_not_of(allowed);
            ASSERT_EQ(bad, std::string::npos) << "graph " << i << ": character " << int(view->text[bad]);
        }
    }
}

// The compile state's constant list is back to its size after the emit:
// the constants are in the text.
TEST(GlslRecordTest, TheFunctionsConstantsAreDroppedAfterTheEmit) {
    FunctionGraphWriter w;
    w.node(FunctionNodeType_Add, FunctionValueType_Float1, {w.constant(0.3f), w.parameter(2)});
    const FunctionGraph graph = decodeWritten(w);
    FunctionWorld world;
    korvalith::linker::ConstantPool pool;
    CompileState state(pool);
    TestFunctionContext context(world);
    CompileTarget target;
    target.gpu = true;
    Compiler<BackendGLSL> compiler(target, state, context);
    compiler.compileFunction(graph, 1, 0);
    EXPECT_EQ(state.constants().size(), 1u);
    korvalith::linker::BinaryBuffer buffer;
    korvalith::linker::BinaryBlock block(4);
    korvalith::linker::BinaryWriter out(block, buffer);
    compiler.emit(out);
    EXPECT_EQ(state.constants().size(), 0u);
    EXPECT_EQ(state.constantInstructions.size(), 0u);
}

} // namespace
} // namespace korvalith::testing
