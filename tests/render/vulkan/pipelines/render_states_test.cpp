// Render-state translation: every state id 0-118 with the field it writes,
// what it stores and what it logs; the block's defaults; depth bias;
// specialization constants; and copies whose pointers point into the copy.
#include "render/vulkan/pipelines/render_states.h"
#include "vulkan/backend_test_services.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace korvalith::render::vulkan {
namespace {

using Block = QVRVulkanPipelineStateBlock;
using Reader = std::function<uint32_t(const Block&)>;

// State values travel as plain 32-bit words, so float states are passed in and compared as bit
// patterns: 1.5f becomes 0x3FC00000. Comparing bits also tells 0.0f from -0.0f, which compare
// equal as floats.
uint32_t floatBits(float value) { return std::bit_cast<uint32_t>(value); }

// One id and value pair applied to a block with default contents, and the single field to look at
// afterwards. A state that writes two fields needs two cases: id 23 has one for the front compare
// mask and one for the back.
struct StateCase {
    uint32_t id;
    uint32_t value;
    Reader read;
    uint32_t stored;
    std::string message; // empty: nothing logged
};

// The cast brings enums, flag masks, booleans and counts down to one return type, so they all fit
// the same Reader. A float field must go through READ_FLOAT instead, since the cast here would
// convert its value and turn 1.5 into 1.
#define READ(field) [](const Block& b) { return static_cast<uint32_t>(b.field); }
#define READ_FLOAT(field) [](const Block& b) { return floatBits(b.field); }

// Accepted and refused values of every state id below the blend states,
// then of 102-118; the expected Vulkan values are written out.
std::vector<StateCase> fixedStateCases() {
    // A refused value still writes its field. Cull mode 3 stores NONE although the block starts
    // with BACK, topology 11 stores TRIANGLE_LIST although it starts with POINT_LIST, and depth
    // compare 8 stores ALWAYS although it starts with LESS_OR_EQUAL. Some ids share Vulkan's
    // numbering, such as compare functions, while others are renumbered: logic operator 1 gives
    // VK_LOGIC_OP_SET, whose Vulkan value is 15. Booleans and counts are kept as given, so
    // primitive restart 5 reads back as 5.
    return {
        {0, 4, READ(inputAssembly.topology), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, ""},
        {0, 10, READ(inputAssembly.topology), VK_PRIMITIVE_TOPOLOGY_PATCH_LIST, ""},
        {0, 11, READ(inputAssembly.topology), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, "invalid topology type (11)"},
        {1, 77, READ(tessellation.patchControlPoints), 77, ""},
        {2, 5, READ(inputAssembly.primitiveRestartEnable), 5, ""},
        {3, 2, READ(rasterization.polygonMode), VK_POLYGON_MODE_POINT, ""},
        {3, 3, READ(rasterization.polygonMode), VK_POLYGON_MODE_FILL, "invalid fill mode (3)"},
        {4, 1, READ(rasterization.cullMode), VK_CULL_MODE_FRONT_BIT, ""},
        {4, 3, READ(rasterization.cullMode), VK_CULL_MODE_NONE, "invalid cull mode (3)"},
        {5, 0, READ(rasterization.frontFace), VK_FRONT_FACE_CLOCKWISE, ""},
        {5, 1, READ(rasterization.frontFace), VK_FRONT_FACE_COUNTER_CLOCKWISE, ""},
        {5, 2, READ(rasterization.frontFace), VK_FRONT_FACE_CLOCKWISE, "invalid winding type (2)"},
        {6, floatBits(1.5f), READ_FLOAT(rasterization.depthBiasConstantFactor), floatBits(1.5f), ""},
        {7, floatBits(0.25f), READ_FLOAT(rasterization.depthBiasClamp), floatBits(0.25f), ""},
        {8, floatBits(-0.5f), READ_FLOAT(rasterization.depthBiasSlopeFactor), floatBits(-0.5f), ""},
        {9, 1, READ(rasterization.depthClampEnable), 1, ""},
        {10, 1, READ(rasterization.rasterizerDiscardEnable), 1, ""},
        {11, 1, READ(depthStencil.depthTestEnable), 1, ""},
        {12, 1, READ(depthStencil.depthWriteEnable), 1, ""},
        {13, 1, READ(depthStencil.depthCompareOp), VK_COMPARE_OP_LESS, ""},
        {13, 8, READ(depthStencil.depthCompareOp), VK_COMPARE_OP_ALWAYS, "invalid compare function (8)"},
        {14, 1, READ(depthStencil.stencilTestEnable), 1, ""},
        {15, 2, READ(depthStencil.front.failOp), VK_STENCIL_OP_REPLACE, ""},
        {15, 8, READ(depthStencil.front.failOp), VK_STENCIL_OP_KEEP, "invalid stencil operator (8)"},
        {16, 7, READ(depthStencil.front.passOp), VK_STENCIL_OP_DECREMENT_AND_WRAP, ""},
        {16, 9, READ(depthStencil.front.passOp), VK_STENCIL_OP_KEEP, "invalid stencil operator (9)"},
        {17, 3, READ(depthStencil.front.depthFailOp), VK_STENCIL_OP_INCREMENT_AND_CLAMP, ""},
        {17, 100, READ(depthStencil.front.depthFailOp), VK_STENCIL_OP_KEEP, "invalid stencil operator (100)"},
        {18, 2, READ(depthStencil.front.compareOp), VK_COMPARE_OP_EQUAL, ""},
        {18, 8, READ(depthStencil.front.compareOp), VK_COMPARE_OP_ALWAYS, "invalid compare function (8)"},
        {19, 1, READ(depthStencil.back.failOp), VK_STENCIL_OP_ZERO, ""},
        {19, 8, READ(depthStencil.back.failOp), VK_STENCIL_OP_KEEP, "invalid stencil operator (8)"},
        {20, 5, READ(depthStencil.back.passOp), VK_STENCIL_OP_INVERT, ""},
        {20, 8, READ(depthStencil.back.passOp), VK_STENCIL_OP_KEEP, "invalid stencil operator (8)"},
        {21, 6, READ(depthStencil.back.depthFailOp), VK_STENCIL_OP_INCREMENT_AND_WRAP, ""},
        {21, 8, READ(depthStencil.back.depthFailOp), VK_STENCIL_OP_KEEP, "invalid stencil operator (8)"},
        {22, 6, READ(depthStencil.back.compareOp), VK_COMPARE_OP_GREATER_OR_EQUAL, ""},
        {22, 12, READ(depthStencil.back.compareOp), VK_COMPARE_OP_ALWAYS, "invalid compare function (12)"},
        {23, 0xF0, READ(depthStencil.front.compareMask), 0xF0, ""},
        {23, 0xF0, READ(depthStencil.back.compareMask), 0xF0, ""},
        {24, 0x3C, READ(depthStencil.front.writeMask), 0x3C, ""},
        {24, 0x3C, READ(depthStencil.back.writeMask), 0x3C, ""},
        {25, 9, READ(depthStencil.front.reference), 9, ""},
        {25, 9, READ(depthStencil.back.reference), 9, ""},
        {26, 1, READ(colorBlend.logicOpEnable), 1, ""},
        {27, 4, READ(multisample.rasterizationSamples), VK_SAMPLE_COUNT_4_BIT, ""},
        {27, 16, READ(multisample.rasterizationSamples), VK_SAMPLE_COUNT_16_BIT, ""},
        {27, 3, READ(multisample.rasterizationSamples), VK_SAMPLE_COUNT_1_BIT, "invalid sample count (3)"},
        {27, 32, READ(multisample.rasterizationSamples), VK_SAMPLE_COUNT_1_BIT, "invalid sample count (32)"},
        {28, 1, READ(multisample.sampleShadingEnable), 1, ""},
        {29, 1, READ(multisample.alphaToCoverageEnable), 1, ""},
        {30, 1, READ(colorBlend.logicOp), VK_LOGIC_OP_SET, ""},
        {30, 2, READ(colorBlend.logicOp), VK_LOGIC_OP_COPY, ""},
        {30, 7, READ(colorBlend.logicOp), VK_LOGIC_OP_NAND, ""},
        {30, 15, READ(colorBlend.logicOp), VK_LOGIC_OP_OR_INVERTED, ""},
        {30, 16, READ(colorBlend.logicOp), VK_LOGIC_OP_CLEAR, "invalid logic operator (16)"},
        {31, 3, READ(viewport.viewportCount), 3, ""},
        {32, 2, READ(viewport.scissorCount), 2, ""},
        {33, 4, READ(colorBlend.attachmentCount), 4, ""},
        {34, floatBits(0.5f), READ_FLOAT(colorBlend.blendConstants[0]), floatBits(0.5f), ""},
        {35, floatBits(0.25f), READ_FLOAT(colorBlend.blendConstants[1]), floatBits(0.25f), ""},
        {36, floatBits(-2.0f), READ_FLOAT(colorBlend.blendConstants[2]), floatBits(-2.0f), ""},
        {37, floatBits(1.0f), READ_FLOAT(colorBlend.blendConstants[3]), floatBits(1.0f), ""},
        {102, 31, READ(maxRayRecursionDepth), 31, ""},
    };
}

// The eight states of attachment k: accepted values, then the refused ones.
std::vector<StateCase> blendStateCases(uint32_t k) {
    // Each attachment owns eight consecutive ids starting at 38: attachment 0 has 38-45,
    // attachment 1 has 46-53 and attachment 7 has 94-101. That is why the next state outside the
    // blend group is 102.
    const uint32_t base = 38 + 8 * k;
    // Builds a reader for one member of attachment k from a pointer to member. The parameter is
    // auto because the members have different types, and k and member are captured by value
    // because the readers are called after this function has returned.
    const auto field = [k](auto member) {
        return Reader([k, member](const Block& b) { return static_cast<uint32_t>(b.attachments[k].*member); });
    };
    using A = VkPipelineColorBlendAttachmentState;
    // Factor 18 is the highest one accepted here and 19 the lowest one refused. Refused factors
    // become ONE, while a new block holds ZERO in the source color factor, so that fallback can be
    // told from a field left alone. Refused operators become ADD.
    std::vector<StateCase> cases = {
        {base + 0, 1, field(&A::blendEnable), 1, ""},
        {base + 1, 4, field(&A::srcColorBlendFactor), VK_BLEND_FACTOR_SRC_ALPHA, ""},
        {base + 1, 19, field(&A::srcColorBlendFactor), VK_BLEND_FACTOR_ONE, "invalid blend factor (19)"},
        {base + 2, 5, field(&A::dstColorBlendFactor), VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, ""},
        {base + 2, 12, field(&A::dstColorBlendFactor), VK_BLEND_FACTOR_DST_COLOR, ""},
        {base + 2, 40, field(&A::dstColorBlendFactor), VK_BLEND_FACTOR_ONE, "invalid blend factor (40)"},
        {base + 3, 4, field(&A::colorBlendOp), VK_BLEND_OP_MAX, ""},
        {base + 3, 5, field(&A::colorBlendOp), VK_BLEND_OP_ADD, "invalid blend operator (5)"},
        {base + 4, 14, field(&A::srcAlphaBlendFactor), VK_BLEND_FACTOR_SRC_ALPHA_SATURATE, ""},
        {base + 4, 19, field(&A::srcAlphaBlendFactor), VK_BLEND_FACTOR_ONE, "invalid blend factor (19)"},
        {base + 5, 18, field(&A::dstAlphaBlendFactor), VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA, ""},
        {base + 5, 8, field(&A::dstAlphaBlendFactor), VK_BLEND_FACTOR_CONSTANT_COLOR, ""},
        {base + 5, 20, field(&A::dstAlphaBlendFactor), VK_BLEND_FACTOR_ONE, "invalid blend factor (20)"},
        {base + 6, 2, field(&A::alphaBlendOp), VK_BLEND_OP_REVERSE_SUBTRACT, ""},
        {base + 6, 7, field(&A::alphaBlendOp), VK_BLEND_OP_ADD, "invalid blend operator (7)"},
        {base + 7, 5, field(&A::colorWriteMask), 5, ""},
    };
    // The write mask of attachment 0 is stored unchecked.
    if (k == 0)
        cases.push_back({base + 7, 31, field(&A::colorWriteMask), 31, ""});
    else
        cases.push_back({base + 7, 31, field(&A::colorWriteMask), 15, "invalid color channel flags (31)"});
    return cases;
}

std::vector<StateCase> specializationCases() {
    std::vector<StateCase> cases;
    // Constant c has state id 103 + c, so the sixteen constants end at 118. Each gets its own
    // value, for example id 108 stores 1005 in slot 5, so that a write landing in a neighbouring
    // slot is noticed. The reader captures c by value because it outlives the loop.
    for (uint32_t c = 0; c < 16; ++c)
        cases.push_back({103 + c, 1000 + c,
                         [c](const Block& b) { return b.specializationValues[c]; }, 1000 + c, ""});
    return cases;
}

// Joins the three groups: ids 0-37 and 102 from the fixed table, 38-101 from the eight attachments
// and 103-118 from the constants. That is 39 + 64 + 16 = 119 different ids, the number the
// coverage check expects. A new state id needs a case in one of these groups.
std::vector<StateCase> allStateCases() {
    std::vector<StateCase> cases = fixedStateCases();
    // The vector returned by the call lives until its loop ends, so its cases can be moved out
    // instead of copied along with their readers and messages.
    for (uint32_t k = 0; k < 8; ++k)
        for (StateCase& blend : blendStateCases(k))
            cases.push_back(std::move(blend));
    for (StateCase& constant : specializationCases())
        cases.push_back(std::move(constant));
    return cases;
}

class RenderStates : public ::testing::Test {
protected:
    void SetUp() override { test::useBackendServices(); }

    // Gives each caller its own block with default contents, so that what one case writes cannot
    // influence the next.
    static Block freshBlock() {
        Block block;
        initPipelineStateBlock(block);
        return block;
    }

    // Applies a single state. The translator takes a flat array of alternating ids and values, and
    // its count is in pairs, not words: two words make a count of 1.
    static void apply(Block& block, uint32_t id, uint32_t value) {
        const uint32_t pair[2] = {id, value};
        applyRenderStates(block, 1, pair);
    }
};

TEST_F(RenderStates, EveryStateIdStoresItsFieldAndLogsWhatItRefuses) {
    // Collects the ids that were really exercised, so the test can prove at the end that the
    // tables have no gaps.
    std::set<uint32_t> covered;
    for (const StateCase& c : allStateCases()) {
        covered.insert(c.id);
        // The capture and the block are both made anew for each case. Messages would otherwise
        // pile up, and sticky results such as an enabled depth bias would carry over to later
        // cases.
        test::LogCapture log;
        Block block = freshBlock();
        apply(block, c.id, c.value);
        EXPECT_EQ(c.read(block), c.stored) << "state " << c.id << " value " << c.value;
        // The whole message list is compared, so an accepted value must log nothing and a refused
        // one exactly one message. A second, unexpected message fails the case too.
        const std::vector<std::string> expected =
            c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message};
        EXPECT_EQ(log.messages(), expected) << "state " << c.id << " value " << c.value;
        // The category is checked for refused values alone, as an accepted value leaves no message
        // to have one.
        if (!c.message.empty()) {
            EXPECT_EQ(log.categories(), std::vector<std::string>{"EnumTranslatorVK"}) << "state " << c.id;
        }
    }
    // Ids are unsigned and the set drops duplicates, so 119 different ids with 118 as the largest
    // can only be 0 to 118 without a gap.
    EXPECT_EQ(covered.size(), 119u);
    EXPECT_EQ(*covered.rbegin(), 118u);
}

TEST_F(RenderStates, IdsAbove118AreLoggedUnderShaderVkAndChangeNothing) {
    // The first id past the range, one further out, and the largest 32-bit value, which must be
    // printed as 4294967295 and not as -1.
    for (uint32_t id : {119u, 200u, 0xFFFFFFFFu}) {
        test::LogCapture log;
        Block block = freshBlock();
        // The byte comparison below covers the pointer members as well, so this has to be a plain
        // copy with the same pointer values. copyPipelineStateBlock would aim them at the copy and
        // the comparison would fail even with nothing changed.
        const Block before = block;
        apply(block, id, 3);
        EXPECT_EQ(std::memcmp(&block, &before, sizeof block), 0) << id;
        EXPECT_EQ(log.messages(), std::vector<std::string>{"invalid state uid (" + std::to_string(id) + ")"});
        EXPECT_EQ(log.categories(), std::vector<std::string>{"ShaderVK"});
    }
}

TEST_F(RenderStates, TheBlockStartsWithTheBackendDefaultsPointingIntoItself) {
    const Block block = freshBlock();
    // Pins the block's size; a block made by buildPipelineStateBlock must report the same 1152
    // bytes. Adding or widening a member means changing both numbers.
    EXPECT_EQ(sizeof(Block), 1152u);
    EXPECT_EQ(block.vertexInput.sType, VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    EXPECT_EQ(block.vertexInput.vertexBindingDescriptionCount, 0u);
    EXPECT_EQ(block.inputAssembly.sType, VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    EXPECT_EQ(block.inputAssembly.topology, VK_PRIMITIVE_TOPOLOGY_POINT_LIST);
    EXPECT_EQ(block.tessellation.sType, VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO);
    EXPECT_EQ(block.viewport.sType, VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    EXPECT_EQ(block.rasterization.sType, VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    // This default differs from NONE, the value stored for a refused cull mode, so the two must
    // not be merged into one constant.
    EXPECT_EQ(block.rasterization.cullMode, VK_CULL_MODE_BACK_BIT);
    EXPECT_EQ(block.rasterization.frontFace, VK_FRONT_FACE_CLOCKWISE);
    // None of the state cases writes the line width, so it has to be right from the start. Vulkan
    // demands 1.0 unless the wideLines feature is enabled, and a zeroed field would break that.
    EXPECT_EQ(block.rasterization.lineWidth, 1.0f);
    EXPECT_EQ(block.rasterization.depthBiasEnable, VK_FALSE);
    EXPECT_EQ(block.multisample.sType, VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    EXPECT_EQ(block.multisample.rasterizationSamples, VK_SAMPLE_COUNT_1_BIT);
    EXPECT_EQ(block.multisample.minSampleShading, 1.0f);
    EXPECT_EQ(block.depthStencil.sType, VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
    EXPECT_EQ(block.depthStencil.depthCompareOp, VK_COMPARE_OP_LESS_OR_EQUAL);
    EXPECT_EQ(block.depthStencil.maxDepthBounds, 1.0f);
    EXPECT_EQ(block.colorBlend.sType, VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    EXPECT_EQ(block.colorBlend.pAttachments, block.attachments);
    EXPECT_EQ(block.dynamicState.sType, VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
    // Asserted, not just expected, because the lines below read through the array this count
    // describes.
    ASSERT_EQ(block.dynamicState.dynamicStateCount, 2u);
    EXPECT_EQ(block.dynamicState.pDynamicStates, block.dynamicStates);
    // Viewport and scissor rectangles are set while recording commands. The pipeline itself needs
    // just their counts, which states 31 and 32 supply.
    EXPECT_EQ(block.dynamicStates[0], VK_DYNAMIC_STATE_VIEWPORT);
    EXPECT_EQ(block.dynamicStates[1], VK_DYNAMIC_STATE_SCISSOR);
    // Every attachment slot has to hold usable defaults, because state 33 can raise the attachment
    // count without any blend state having been set. Mask 0xF writes all four color channels.
    for (const VkPipelineColorBlendAttachmentState& attachment : block.attachments) {
        EXPECT_EQ(attachment.colorWriteMask, 0xFu);
        EXPECT_EQ(attachment.blendEnable, VK_FALSE);
        EXPECT_EQ(attachment.srcColorBlendFactor, VK_BLEND_FACTOR_ZERO);
    }
    EXPECT_EQ(block.specialization.mapEntryCount, 0u);
    EXPECT_EQ(block.specializationMask, 0u);
}

TEST_F(RenderStates, OnlyANonZeroDepthBiasFactorEnablesDepthBiasAndNothingClearsIt) {
    // One state to apply and the enable flag expected right after it. The flag has no state id of
    // its own; it follows from the values of states 6, 7 and 8.
    struct Step {
        uint32_t id;
        uint32_t value;
        VkBool32 enabledAfter;
    };
    // The edge cases show that values are tested as floats against zero. -0.0f has the bits
    // 0x80000000, which are not zero as an integer, yet it leaves the bias off. NaN compares
    // unequal to zero and turns it on, and so does 1e-30f, so there is no tolerance. The third
    // sequence ends with a zero that does not turn the bias off again.
    const std::vector<std::vector<Step>> sequences = {
        {{8, floatBits(0.0f), VK_FALSE}},
        {{8, floatBits(-0.0f), VK_FALSE}},
        {{8, floatBits(-0.5f), VK_TRUE}, {8, floatBits(0.0f), VK_TRUE}},
        {{6, floatBits(2.0f), VK_TRUE}},
        {{7, floatBits(std::nanf("")), VK_TRUE}},
        {{6, floatBits(0.0f), VK_FALSE}, {7, floatBits(0.0f), VK_FALSE}, {7, floatBits(1e-30f), VK_TRUE}},
    };
    for (size_t s = 0; s < sequences.size(); ++s) {
        // The steps of a sequence share one block, since the flag depends on what came before;
        // each sequence starts from a new one.
        Block block = freshBlock();
        for (const Step& step : sequences[s]) {
            apply(block, step.id, step.value);
            EXPECT_EQ(block.rasterization.depthBiasEnable, step.enabledAfter) << "sequence " << s;
        }
    }
}

TEST_F(RenderStates, SpecializationConstantsKeepTheOrderTheyWereFirstSet) {
    Block block = freshBlock();
    // Sets constant 5, then 2, then 5 again. The repeated constant must replace its value without
    // taking a second entry, so three pairs leave two entries, and constant 5 stays first.
    const uint32_t pairs[] = {103 + 5, 50, 103 + 2, 20, 103 + 5, 51};
    applyRenderStates(block, 3, pairs);
    ASSERT_EQ(block.specialization.mapEntryCount, 2u);
    EXPECT_EQ(block.specializationMask, (1u << 5) | (1u << 2));
    EXPECT_EQ(block.specializationEntries[0].constantID, 5u);
    // The offset follows from the constant's id, not from the entry's position: constant 5 sits at
    // 5 * 4 = 20 bytes although its entry is number 0. Values therefore stay where they are
    // whatever order the entries come in.
    EXPECT_EQ(block.specializationEntries[0].offset, 20u);
    EXPECT_EQ(block.specializationEntries[0].size, 4u);
    EXPECT_EQ(block.specializationEntries[1].constantID, 2u);
    EXPECT_EQ(block.specializationEntries[1].offset, 8u);
    // The reverse lookup, from constant id to position in the entry array. The mask tells which of
    // these positions are meaningful.
    EXPECT_EQ(block.specializationEntryIndex[5], 0u);
    EXPECT_EQ(block.specializationEntryIndex[2], 1u);
    EXPECT_EQ(block.specializationValues[5], 51u);
    EXPECT_EQ(block.specializationValues[2], 20u);
}

// A copy made while the source later changes (or is freed) must not read
// the source through a stale pointer.
TEST_F(RenderStates, ACopyPointsIntoItselfAndAppendsNewConstantsAfterTheOldOnes) {
    // The source is on the heap so that it can be freed while the copy lives on.
    auto* source = new Block(freshBlock());
    // State 47 is the source color factor of attachment 1, where value 4 means SRC_ALPHA. The
    // other two pairs set constant 7 and then constant 1.
    const uint32_t pairs[] = {38 + 8 + 1, 4, 103 + 7, 70, 103 + 1, 10};
    applyRenderStates(*source, 3, pairs);
    Block copy;
    copyPipelineStateBlock(copy, *source);
    // The source is overwritten before it is freed, so a pointer still aimed at it would not find
    // the values the copy is expected to hold.
    std::memset(static_cast<void*>(source), 0xCD, sizeof *source);
    delete source;

    EXPECT_EQ(copy.colorBlend.pAttachments, copy.attachments);
    EXPECT_EQ(copy.dynamicState.pDynamicStates, copy.dynamicStates);
    EXPECT_EQ(copy.specialization.pMapEntries, copy.specializationEntries);
    EXPECT_EQ(copy.specialization.pData, static_cast<const void*>(copy.specializationValues));
    // The data covers all 16 constants at 4 bytes each, not just the two that are set, because the
    // offsets are computed from constant ids.
    EXPECT_EQ(copy.specialization.dataSize, 64u);
    // Read through the pointer and not the array, since the pointer is what Vulkan follows.
    EXPECT_EQ(copy.colorBlend.pAttachments[1].srcColorBlendFactor, VK_BLEND_FACTOR_SRC_ALPHA);
    EXPECT_EQ(copy.dynamicState.pDynamicStates[1], VK_DYNAMIC_STATE_SCISSOR);

    // One new constant and one that the source already had. The entry count must grow from 2 to 3,
    // which shows that the copy also took over the record of which constants are set.
    const uint32_t draw[] = {103 + 3, 30, 103 + 7, 71};
    applyRenderStates(copy, 2, draw);
    ASSERT_EQ(copy.specialization.mapEntryCount, 3u);
    const uint32_t order[] = {7, 1, 3};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(copy.specialization.pMapEntries[i].constantID, order[i]);
        // Constants 7, 1 and 3 lie at bytes 28, 4 and 12.
        EXPECT_EQ(copy.specialization.pMapEntries[i].offset, 4 * order[i]);
    }
    const auto* data = static_cast<const uint32_t*>(copy.specialization.pData);
    EXPECT_EQ(data[7], 71u);
    EXPECT_EQ(data[1], 10u);
    EXPECT_EQ(data[3], 30u);
}

TEST_F(RenderStates, ABuiltBlockAppliesTheDescriptionsBlocksInOrder) {
    // A description packs each state into 64 bits, with the value in the upper half and the id in
    // the lower half, so 3 << 32 | 0 sets state 0 to 3.
    const uint64_t first[] = {uint64_t{3} << 32 | 0, uint64_t{0} << 32 | 4};   // topology 3, cull none
    const uint64_t second[] = {uint64_t{5} << 32 | 0, uint64_t{1} << 32 | 38}; // topology 5, blending on
    // The empty list in the middle has a null pointer, which must be accepted and must not stop
    // the lists after it.
    const QVRPipelineValueList blocks[] = {{2, first}, {0, nullptr}, {2, second}};
    QVRVulkanPipelineStateRef ref{};
    buildPipelineStateBlock(3, blocks, ref);
    ASSERT_NE(ref.block, nullptr);
    EXPECT_EQ(ref.size, 1152u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ref.block) % 16, 0u);
    // Both lists set the topology and the later one wins, so 5 (fan) replaces 3. The cull mode
    // comes from the first list alone and has to survive the second.
    EXPECT_EQ(ref.block->inputAssembly.topology, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN);
    EXPECT_EQ(ref.block->rasterization.cullMode, VK_CULL_MODE_NONE);
    EXPECT_EQ(ref.block->attachments[0].blendEnable, VK_TRUE);
    EXPECT_EQ(ref.block->colorBlend.pAttachments, ref.block->attachments);
    // Freeing also clears the reference, so its owner is not left with a pointer to released
    // memory.
    freePipelineStateBlock(ref);
    EXPECT_EQ(ref.block, nullptr);
    EXPECT_EQ(ref.size, 0u);
}

} // namespace
} // namespace korvalith::render::vulkan
