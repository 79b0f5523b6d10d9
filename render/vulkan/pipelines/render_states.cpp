/*
 * Turns (state id, value) pairs into one block of Vulkan graphics-pipeline create infos. A pair
 * goes through applyState, which picks a table row by id; the row says where the word goes and how
 * checked() vets or translates it before it is stored at a byte offset. The ray recursion depth
 * and the specialization constants have ids outside the tables and are handled directly. A block
 * must pass through initPipelineStateBlock first, because pairs patch only the fields they name.
 * The block holds pointers into itself, so pointInside runs both at init and after a copy.
 */
#include "render/vulkan/pipelines/render_states.h"

#include "render/vulkan/backend_services.h"

#include <cmath>
#include <cstring>
#include <iterator>

namespace korvalith::render::vulkan {
namespace {

using Block = QVRVulkanPipelineStateBlock;

inline constexpr const char* stateLogCategory = "ShaderVK";

// How a value is checked before it is stored.
enum class Rule : uint8_t {
    Unchanged,
    Range,     // 0..limit, else fallback
    Mapped,    // through table[value] for value < limit, else fallback
    Samples,   // 1, 2, 4, 8 or 16, else fallback
    // checked() treats this like Unchanged, since the value already carries the float's bits:
    // 0x3F800000 lands in the field as 1.0.
    Float,     // the value's bits as a float
    DepthBias, // as Float; a non-zero (or NaN) factor also enables depth bias
};

struct Check {
    Rule rule;
    // Inclusive maximum for Range, but the table's element count for Mapped, where the last good
    // value is limit - 1.
    uint32_t limit;
    uint32_t fallback;
    // Format string with one %u for the rejected value; null in the checks whose rule cannot
    // reject.
    const char* message;
    const uint32_t* table;
};

// Indexed by the framework's value. Vulkan numbers counter-clockwise 0 and clockwise 1, so the two
// swap here.
constexpr uint32_t frontFaces[] = {VK_FRONT_FACE_CLOCKWISE, VK_FRONT_FACE_COUNTER_CLOCKWISE};
// The order departs from Vulkan's after the first four entries: value 4 gives SRC_ALPHA, which
// Vulkan numbers 6, and value 12 gives DST_COLOR, which is 4 there. The 19 entries accept values 0
// to 18.
constexpr uint32_t blendFactors[] = {
    VK_BLEND_FACTOR_ZERO,
    VK_BLEND_FACTOR_ONE,
    VK_BLEND_FACTOR_SRC_COLOR,
    VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
    VK_BLEND_FACTOR_SRC_ALPHA,
    VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
    VK_BLEND_FACTOR_DST_ALPHA,
    VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,
    VK_BLEND_FACTOR_CONSTANT_COLOR,
    VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR,
    VK_BLEND_FACTOR_CONSTANT_ALPHA,
    VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA,
    VK_BLEND_FACTOR_DST_COLOR,
    VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
    VK_BLEND_FACTOR_SRC_ALPHA_SATURATE,
    VK_BLEND_FACTOR_SRC1_COLOR,
    VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR,
    VK_BLEND_FACTOR_SRC1_ALPHA,
    VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA,
};
// Value 1 gives SET, 15 in Vulkan, and value 5 gives INVERT, 10 in Vulkan, so the number cannot be
// stored directly.
constexpr uint32_t logicOps[] = {
    VK_LOGIC_OP_CLEAR,         VK_LOGIC_OP_SET,         VK_LOGIC_OP_COPY,         VK_LOGIC_OP_COPY_INVERTED,
    VK_LOGIC_OP_NO_OP,         VK_LOGIC_OP_INVERT,      VK_LOGIC_OP_AND,          VK_LOGIC_OP_NAND,
    VK_LOGIC_OP_OR,            VK_LOGIC_OP_NOR,         VK_LOGIC_OP_XOR,          VK_LOGIC_OP_EQUIVALENT,
    VK_LOGIC_OP_AND_REVERSE,   VK_LOGIC_OP_AND_INVERTED, VK_LOGIC_OP_OR_REVERSE,  VK_LOGIC_OP_OR_INVERTED,
};

constexpr Check unchanged{Rule::Unchanged, 0, 0, nullptr, nullptr};
constexpr Check asFloat{Rule::Float, 0, 0, nullptr, nullptr};
constexpr Check depthBias{Rule::DepthBias, 0, 0, nullptr, nullptr};
// Values 0 to 7 are stored as VkCompareOp numbers, NEVER to ALWAYS, so a range check is enough and
// no table is needed.
constexpr Check compareOp{Rule::Range, 7, VK_COMPARE_OP_ALWAYS, "invalid compare function (%u)", nullptr};
constexpr Check stencilOp{Rule::Range, 7, VK_STENCIL_OP_KEEP, "invalid stencil operator (%u)", nullptr};
constexpr Check blendFactor{Rule::Mapped, std::size(blendFactors), VK_BLEND_FACTOR_ONE, "invalid blend factor (%u)",
                            blendFactors};
constexpr Check blendOp{Rule::Range, 4, VK_BLEND_OP_ADD, "invalid blend operator (%u)", nullptr};
// One bit per channel: R 1, G 2, B 4, A 8. A value above 15 falls back to writing all four.
constexpr Check writeMask{Rule::Range, 15, 15, "invalid color channel flags (%u)", nullptr};

// A state's 32-bit field(s) in the block: byte offsets, 0 for no second
// field (offset 0 is the vertex-input structure type, never a state).
struct StateRow {
    uint16_t offset;
    // Receives the same checked word as offset; used where one state sets both the front and the
    // back stencil face.
    uint16_t second;
    Check check;
};

#define FIELD(member) static_cast<uint16_t>(offsetof(Block, member))

// Indexed by state id, so the rows must stay in QVRRenderStateId order. Id 23, for instance,
// selects the 24th row and writes the stencil compare mask of both faces.
constexpr StateRow stateRows[] = {
    {FIELD(inputAssembly.topology), 0, {Rule::Range, 10, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, "invalid topology type (%u)"}},
    {FIELD(tessellation.patchControlPoints), 0, unchanged},
    {FIELD(inputAssembly.primitiveRestartEnable), 0, unchanged},
    {FIELD(rasterization.polygonMode), 0, {Rule::Range, 2, VK_POLYGON_MODE_FILL, "invalid fill mode (%u)"}},
    {FIELD(rasterization.cullMode), 0, {Rule::Range, 2, VK_CULL_MODE_NONE, "invalid cull mode (%u)"}},
    {FIELD(rasterization.frontFace), 0,
     {Rule::Mapped, std::size(frontFaces), VK_FRONT_FACE_CLOCKWISE, "invalid winding type (%u)", frontFaces}},
    {FIELD(rasterization.depthBiasConstantFactor), 0, depthBias},
    {FIELD(rasterization.depthBiasClamp), 0, depthBias},
    {FIELD(rasterization.depthBiasSlopeFactor), 0, depthBias},
    {FIELD(rasterization.depthClampEnable), 0, unchanged},
    {FIELD(rasterization.rasterizerDiscardEnable), 0, unchanged},
    {FIELD(depthStencil.depthTestEnable), 0, unchanged},
    {FIELD(depthStencil.depthWriteEnable), 0, unchanged},
    {FIELD(depthStencil.depthCompareOp), 0, compareOp},
    {FIELD(depthStencil.stencilTestEnable), 0, unchanged},
    {FIELD(depthStencil.front.failOp), 0, stencilOp},
    {FIELD(depthStencil.front.passOp), 0, stencilOp},
    {FIELD(depthStencil.front.depthFailOp), 0, stencilOp},
    {FIELD(depthStencil.front.compareOp), 0, compareOp},
    {FIELD(depthStencil.back.failOp), 0, stencilOp},
    {FIELD(depthStencil.back.passOp), 0, stencilOp},
    {FIELD(depthStencil.back.depthFailOp), 0, stencilOp},
    {FIELD(depthStencil.back.compareOp), 0, compareOp},
    {FIELD(depthStencil.front.compareMask), FIELD(depthStencil.back.compareMask), unchanged},
    {FIELD(depthStencil.front.writeMask), FIELD(depthStencil.back.writeMask), unchanged},
    {FIELD(depthStencil.front.reference), FIELD(depthStencil.back.reference), unchanged},
    {FIELD(colorBlend.logicOpEnable), 0, unchanged},
    {FIELD(multisample.rasterizationSamples), 0, {Rule::Samples, 0, VK_SAMPLE_COUNT_1_BIT, "invalid sample count (%u)"}},
    {FIELD(multisample.sampleShadingEnable), 0, unchanged},
    {FIELD(multisample.alphaToCoverageEnable), 0, unchanged},
    {FIELD(colorBlend.logicOp), 0,
     {Rule::Mapped, std::size(logicOps), VK_LOGIC_OP_CLEAR, "invalid logic operator (%u)", logicOps}},
    {FIELD(viewport.viewportCount), 0, unchanged},
    {FIELD(viewport.scissorCount), 0, unchanged},
    {FIELD(colorBlend.attachmentCount), 0, unchanged},
    {FIELD(colorBlend.blendConstants[0]), 0, asFloat},
    {FIELD(colorBlend.blendConstants[1]), 0, asFloat},
    {FIELD(colorBlend.blendConstants[2]), 0, asFloat},
    {FIELD(colorBlend.blendConstants[3]), 0, asFloat},
};
// Catches a missing or extra row, but not two rows that were swapped.
static_assert(std::size(stateRows) == RenderState_FirstBlendState);

#undef FIELD
// Now relative to one attachment's record. blendEnable sits at offset 0 there, which works because
// 0 means absent only for a row's second offset.
#define FIELD(member) static_cast<uint16_t>(offsetof(VkPipelineColorBlendAttachmentState, member))

// The eight states of attachment k, offsets inside its record. The write
// mask of attachment 0 is stored unchecked.
constexpr StateRow blendRows[] = {
    {FIELD(blendEnable), 0, unchanged},        {FIELD(srcColorBlendFactor), 0, blendFactor},
    {FIELD(dstColorBlendFactor), 0, blendFactor}, {FIELD(colorBlendOp), 0, blendOp},
    {FIELD(srcAlphaBlendFactor), 0, blendFactor}, {FIELD(dstAlphaBlendFactor), 0, blendFactor},
    {FIELD(alphaBlendOp), 0, blendOp},          {FIELD(colorWriteMask), 0, writeMask},
};
// applyState splits an id with / 8 and % 8, so the row count must be exactly 8.
static_assert(std::size(blendRows) == 8);

#undef FIELD

// Clearing the lowest set bit leaves 0 for a power of two: 8 & 7 is 0, while 6 & 5 is 4. Zero
// would pass that test too, so it is excluded first.
bool isSampleCount(uint32_t value) { return value && value <= 16 && (value & (value - 1)) == 0; }

// Returns the word to store. A rejected value does not stop the caller: it is logged and the
// fallback takes its place, so the field is written either way.
uint32_t checked(const Check& check, uint32_t value) {
    bool accepted = true;
    uint32_t stored = value;
    switch (check.rule) {
    case Rule::Range:
        accepted = value <= check.limit;
        break;
    case Rule::Mapped:
        accepted = value < check.limit;
        // The lookup waits for the bound check, so a rejected value never indexes the table.
        if (accepted)
            stored = check.table[value];
        break;
    case Rule::Samples:
        accepted = isSampleCount(value);
        break;
    default:
        break;
    }
    if (accepted)
        return stored;
    backendServices().logger->log(QVRLogLevel_Error, enumLogCategory, check.message, value);
    return check.fallback;
}

void storeWord(uint8_t* base, uint16_t offset, uint32_t value) { std::memcpy(base + offset, &value, sizeof value); }

// base is where the row's offsets count from, the block or an attachment record; block is passed
// as well because a depth-bias row also reaches rasterization.depthBiasEnable.
void applyRow(Block& block, uint8_t* base, const StateRow& row, uint32_t value) {
    const uint32_t stored = checked(row.check, value);
    storeWord(base, row.offset, stored);
    if (row.second)
        storeWord(base, row.second, stored);
    if (row.check.rule == Rule::DepthBias) {
        float factor;
        std::memcpy(&factor, &stored, sizeof factor);
        // Each of the three depth-bias states can turn the bias on. A zero leaves the flag as it
        // was, so it does not cancel a non-zero factor from another state.
        if (factor != 0.0f || std::isnan(factor))
            block.rasterization.depthBiasEnable = VK_TRUE;
    }
}

// Constant c keeps the map entry it got when first set; the data offset
// is 4 c whatever the order.
void setSpecializationConstant(Block& block, uint32_t constant, uint32_t value) {
    // Setting constants 5, 2 and 5 again makes entry 0 {5, 20, 4} and entry 1 {2, 8, 4}; the third
    // call only replaces the value, and mapEntryCount stays 2.
    if (!(block.specializationMask & 1u << constant)) {
        const uint32_t entry = block.specialization.mapEntryCount++;
        block.specializationMask |= 1u << constant;
        block.specializationEntryIndex[constant] = entry;
        block.specializationEntries[entry] = {constant, 4 * constant, sizeof(uint32_t)};
    }
    block.specializationValues[constant] = value;
}

// Ids 0 to 37 use stateRows, 38 to 101 are 8 attachments of 8 fields, 102 is the recursion depth
// and 103 to 118 are the 16 specialization constants.
void applyState(Block& block, uint32_t id, uint32_t value) {
    // This bound also keeps the constant index at 15 or below, inside the specialization arrays
    // and the 32-bit mask.
    if (id > lastRenderStateId) {
        backendServices().logger->log(QVRLogLevel_Error, stateLogCategory, "invalid state uid (%u)", id);
        return;
    }
    auto* base = reinterpret_cast<uint8_t*>(&block);
    if (id < RenderState_FirstBlendState) {
        applyRow(block, base, stateRows[id], value);
    } else if (id < RenderState_MaxRayRecursion) {
        // Id 61 gives 61 - 38 = 23, which is attachment 2, field 7: its write mask.
        const uint32_t attachment = (id - RenderState_FirstBlendState) / 8;
        const uint32_t field = (id - RenderState_FirstBlendState) % 8;
        auto* record = reinterpret_cast<uint8_t*>(&block.attachments[attachment]);
        if (field == BlendField_WriteMask && attachment == 0)
            storeWord(record, blendRows[field].offset, value);
        else
            applyRow(block, record, blendRows[field], value);
    } else if (id == RenderState_MaxRayRecursion) {
        block.maxRayRecursionDepth = value;
    } else {
        setSpecializationConstant(block, id - RenderState_FirstSpecialization, value);
    }
}

// mapEntryCount is left alone, as it counts the constants set so far; dataSize covers all 16
// values, 64 bytes, whether set or not.
void pointInside(Block& block) {
    block.colorBlend.pAttachments = block.attachments;
    block.dynamicState.pDynamicStates = block.dynamicStates;
    block.specialization.pMapEntries = block.specializationEntries;
    block.specialization.dataSize = sizeof block.specializationValues;
    block.specialization.pData = block.specializationValues;
}

} // namespace

void initPipelineStateBlock(Block& block) {
    // Zero already is the default for the fields not assigned below: null pNext, tests and
    // blending off, polygon mode fill, no color attachments, no specialization entries.
    std::memset(&block, 0, sizeof block);
    block.vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    block.inputAssembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    block.tessellation.sType = VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO;
    block.viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    block.rasterization.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    block.rasterization.cullMode = VK_CULL_MODE_BACK_BIT;
    block.rasterization.frontFace = VK_FRONT_FACE_CLOCKWISE;
    block.rasterization.lineWidth = 1.0f;
    block.multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    block.multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    block.multisample.minSampleShading = 1.0f;
    block.depthStencil.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    block.depthStencil.depthCompareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
    block.depthStencil.maxDepthBounds = 1.0f;
    block.colorBlend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    block.dynamicState.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    // The viewport and scissor rectangles are set while commands are recorded; only their counts
    // come from states 31 and 32.
    block.dynamicState.dynamicStateCount = std::size(block.dynamicStates);
    // Covers all eight records whatever attachmentCount becomes, so an attachment without a
    // write-mask state writes every channel.
    for (VkPipelineColorBlendAttachmentState& attachment : block.attachments)
        attachment.colorWriteMask = 0xF;
    block.dynamicStates[0] = VK_DYNAMIC_STATE_VIEWPORT;
    block.dynamicStates[1] = VK_DYNAMIC_STATE_SCISSOR;
    pointInside(block);
}

void applyRenderStates(Block& block, uint32_t pairCount, const void* pairs) {
    const auto* bytes = static_cast<const uint8_t*>(pairs);
    for (uint32_t i = 0; i < pairCount; ++i) {
        // Copying the words out means pairs needs no alignment. On a little-endian machine the u64
        // 0x0000000100000004 reads as id 4, value 1: cull front faces.
        uint32_t pair[2];
        std::memcpy(pair, bytes + uint64_t{i} * sizeof pair, sizeof pair);
        applyState(block, pair[0], pair[1]);
    }
}

void copyPipelineStateBlock(Block& destination, const Block& source) {
    // After the raw copy the pointers still lead into source, and would dangle once it is freed,
    // until pointInside redirects them. The two blocks must not overlap.
    std::memcpy(&destination, &source, sizeof destination);
    pointInside(destination);
}

void buildPipelineStateBlock(uint32_t blockCount, const QVRPipelineValueList* blocks, QVRVulkanPipelineStateRef& out) {
    // Cleared first, so a failed allocation leaves a null block. On success the caller owns the
    // block and returns it with freePipelineStateBlock.
    out = {};
    const QVRAllocator& memory = backendAllocator();
    auto* block = static_cast<Block*>(memory.alloc(memory.userData, sizeof(Block), 16));
    if (!block)
        return;
    initPipelineStateBlock(*block);
    for (uint32_t i = 0; i < blockCount; ++i)
        if (blocks[i].values)
            applyRenderStates(*block, blocks[i].count, blocks[i].values);
    out = {sizeof(Block), block};
}

// Accepts an empty ref, and clears ref afterwards so that a second call does nothing.
void freePipelineStateBlock(QVRVulkanPipelineStateRef& ref) {
    if (ref.block) {
        const QVRAllocator& memory = backendAllocator();
        memory.free(memory.userData, ref.block);
    }
    ref = {};
}

} // namespace korvalith::render::vulkan
