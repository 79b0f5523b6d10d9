/*
 * Translates a resource state, a bit set of uses, into the stages, access mask and image layout a
 * barrier needs. A bit's number is its row in a constant table; translateState walks the bits
 * upwards, ORs stages and access together and folds the layouts through accumulateLayout.
 * Queue-kind bits stay out of that walk and are read by stateQueueKind. Nothing is kept between
 * calls.
 */
#include "render/vulkan/resources/resource_states.h"

namespace korvalith::render::vulkan {

namespace {

struct StateRow {
    uint32_t stages;
    uint32_t access;
    VkImageLayout layout; // UNDEFINED: the row names none
};

constexpr VkImageLayout noLayout = VK_IMAGE_LAYOUT_UNDEFINED;

// One row per bit 0-28; the queue-kind bits 1-3 are cleared before lookup.
constexpr StateRow stateRows[29] = {
    {VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, noLayout},
    {0, 0, noLayout},
    {0, 0, noLayout},
    {0, 0, noLayout},
    {0x8, 0, noLayout},
    {0x10, 0, noLayout},
    {0x20, 0, noLayout},
    {0x40, 0, noLayout},
    {0x80, 0, noLayout},
    {0x800, 0, noLayout},
    {0x200000, 0, noLayout},
    {0x80000, 0, noLayout},
    {0x100000, 0, noLayout},
    {0, VK_ACCESS_UNIFORM_READ_BIT, noLayout},
    {0, VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
    {0, VK_ACCESS_SHADER_WRITE_BIT, VK_IMAGE_LAYOUT_GENERAL},
    {0, 0, VK_IMAGE_LAYOUT_GENERAL},
    {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL},
    {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL},
    {VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, VK_ACCESS_INDEX_READ_BIT, noLayout},
    {VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT, noLayout},
    {VK_PIPELINE_STAGE_DRAW_INDIRECT_BIT, VK_ACCESS_INDIRECT_COMMAND_READ_BIT, noLayout},
    {0x1000000, 0x2000000, noLayout},
    {0x2000000, 0x200000, noLayout},
    {VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0x180, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL},
    {0x300, 0x600, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL},
    {0x300, 0x200, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL},
    {VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR},
    {0, 0x50, VK_IMAGE_LAYOUT_GENERAL},
};

// Folds one row's layout into the result so far. The depth-stencil exception is tested in one
// direction only: shader read is bit 14 and depth-stencil read bit 26, so the ascending walk meets
// shader read first. Other mixtures give GENERAL, which no later row narrows again.
VkImageLayout accumulateLayout(VkImageLayout accumulated, VkImageLayout row, bool first) {
    if (row == noLayout || row == accumulated)
        return accumulated;
    if (first)
        return row;
    if (row == VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL &&
        accumulated == VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)
        return row;
    return VK_IMAGE_LAYOUT_GENERAL;
}

} // namespace

QVRVulkanStateUse translateState(QVRVulkanResourceState state) {
    const uint32_t uses = static_cast<uint32_t>(state) & ~static_cast<uint32_t>(queueKindStateBits);
    QVRVulkanStateUse use{0, 0, noLayout};
    bool first = true;
    // The table's size ends the walk, so bits 29-31 are ignored. Bits 8 and 14 together (0x4100)
    // give stages 0x80, shader read access and SHADER_READ_ONLY_OPTIMAL.
    for (uint32_t bit = 0; bit < std::size(stateRows); ++bit) {
        if (!(uses >> bit & 1))
            continue;
        const StateRow& row = stateRows[bit];
        use.stages |= row.stages;
        use.access |= row.access;
        if (row.layout != noLayout) {
            use.layout = accumulateLayout(use.layout, row.layout, first);
            first = false;
        }
    }
    return use;
}

uint32_t stateQueueKind(QVRVulkanResourceState state, uint32_t current) {
    const uint32_t kinds = static_cast<uint32_t>(state & queueKindStateBits);
    // Bit 1 gives kind 0, bit 2 kind 1, bit 3 kind 2. Zero is tested first because __builtin_ctz
    // is undefined for it.
    return kinds ? static_cast<uint32_t>(__builtin_ctz(kinds)) - 1 : current;
}

} // namespace korvalith::render::vulkan
