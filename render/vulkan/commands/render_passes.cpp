/*
 * Begins and ends Vulkan render passes from the command payloads. A begin uses two pass objects: a
 * compatible one, cached on the device by attachment formats and sample counts, which pipelines
 * are bound against, and its own one with the real attachment operations, which goes with the
 * frame. It then gathers views into a framebuffer, moves the attachments into their states, begins
 * the pass and stores it in context.renderPass. The end reads the payload through the pointer kept
 * there, so the payload must outlive the pass. A failed begin leaves a skipped mark instead, which
 * keeps its end from being logged as unmatched.
 */
#include "render/vulkan/commands/render_passes.h"

#include "render/vulkan/growable_array.h"
#include "render/vulkan/hash_map.h"
#include "render/vulkan/resources/attachments.h"
#include "render/vulkan/resources/barriers.h"
#include "render/vulkan/resources/resource_payloads.h"
#include "render/vulkan/resources/resource_views.h"
#include "render/vulkan/resources/texture_copies.h"

#include <atomic>
#include <cstring>

namespace korvalith::render::vulkan {

namespace {

std::atomic<bool> invalidPassLogged{false};
std::atomic<bool> endWithoutPassLogged{false};
std::atomic<bool> leftOpenLogged{false};

// The exchange lets one caller through even when several threads get here together; the others see
// true and stay quiet until the latch is reset.
void logOnce(std::atomic<bool>& logged, const char* message) {
    if (!logged.exchange(true))
        logVulkan(QVRLogLevel_Error, message);
}

// Colour attachments, their resolve attachments, and one depth attachment.
inline constexpr uint32_t maxPassAttachments = 2 * QVRMaxColourAttachments + 1;

bool isColourFormat(uint32_t format) { return backendServices().pixelFormats->isColorFormat(format) != 0; }

// Counts outside the list fall back to 1: 0, 3 and 32 all give 1.
uint32_t validSamples(uint32_t samples) {
    return samples == 1 || samples == 2 || samples == 4 || samples == 8 || samples == 16 ? samples : 1;
}

// Null (logged as an invalid handle) when the attachment's texture does not
// resolve.
const QVRVulkanTexture* attachmentTexture(const QVRVulkanDeviceState& state, const QVRRenderPassAttachment& record) {
    return findPayload<QVRVulkanTexture>(state, record.texture, QVRLayeredResourceType_Texture);
}

// Appends one format and sample count to the key. A record format of 0 means the texture's own
// format; any other value overrides it, as for a view in a different format.
bool addKeyPair(const QVRVulkanDeviceState& state, const QVRRenderPassAttachment& record,
                QVRVulkanRenderPassKey& key) {
    const QVRVulkanTexture* texture = attachmentTexture(state, record);
    if (!texture)
        return false;
    key.pairs[key.count][0] = record.format ? record.format : texture->format;
    key.pairs[key.count][1] = texture->samples;
    ++key.count;
    return true;
}

// Pairs are in colour order with depth last. Resolve attachments are left out, so passes that
// differ just in resolving share a key; Vulkan disregards resolve references when comparing passes
// of a single subpass. The caller must have bounded colourCount, since it indexes the payload's
// records here.
bool buildKey(const QVRVulkanDeviceState& state, const QVRBeginRenderPassPayload& pass, QVRVulkanRenderPassKey& key) {
    // The key is hashed as raw bytes, so unused pairs must be zero too: leftover stack contents
    // would give equal passes different hashes.
    std::memset(&key, 0, sizeof key);
    for (uint32_t i = 0; i < pass.colourCount; ++i)
        if (!addKeyPair(state, pass.colour[i], key))
            return false;
    return !pass.depth.texture || addKeyPair(state, pass.depth, key);
}

// One subpass and no explicit dependencies: ordering against work outside the pass comes from the
// transitions recorded before and after it.
VkRenderPass createRenderPass(const QVRVulkanDeviceState& state, const VkAttachmentDescription* descriptions,
                              uint32_t count, const VkSubpassDescription& subpass) {
    const VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, count, descriptions, 1,
                                      &subpass, 0, nullptr};
    VkRenderPass pass = VK_NULL_HANDLE;
    if (vkCreateRenderPass(state.device, &info, nullptr, &pass) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return pass;
}

// Every operation DONT_CARE; colour formats become colour references in
// order, any other format the depth reference.
VkRenderPass createCompatiblePass(const QVRVulkanDeviceState& state, const QVRVulkanRenderPassKey& key) {
    VkAttachmentDescription descriptions[maxPassAttachments]{};
    VkAttachmentReference colour[QVRMaxColourAttachments];
    // Starts as unused, so the subpass can point at it whether or not there is a depth attachment.
    VkAttachmentReference depth{VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_GENERAL};
    uint32_t colourCount = 0;
    for (uint32_t i = 0; i < key.count; ++i) {
        VkAttachmentDescription& description = descriptions[i];
        description.format = static_cast<VkFormat>(backendServices().pixelFormats->toVkFormat(key.pairs[i][0]));
        description.samples = attachmentSamples(key.pairs[i][1]);
        // Load and store operations and layouts play no part in render-pass compatibility, so
        // these fixed values serve whatever operations the real pass has.
        description.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        description.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        description.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        description.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        const bool colourFormat = isColourFormat(key.pairs[i][0]);
        const VkImageLayout layout =
            colourFormat ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        description.initialLayout = layout;
        description.finalLayout = layout;
        if (colourFormat) {
            if (colourCount == QVRMaxColourAttachments) // a colour format in the depth record
                return VK_NULL_HANDLE;
            colour[colourCount++] = {i, layout};
        } else {
            depth = {i, layout};
        }
    }
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = colourCount;
    subpass.pColorAttachments = colourCount ? colour : nullptr;
    subpass.pDepthStencilAttachment = &depth;
    return createRenderPass(state, descriptions, key.count, subpass);
}

// The pass's own render pass: each colour attachment, its resolve
// attachment after it when flag 0x40 is set, then the depth attachment.
// Resolve attachments are written as colour attachments at the end of the
// subpass, so they are in COLOR_ATTACHMENT_OPTIMAL like their colours.
VkRenderPass createOwnPass(const QVRVulkanDeviceState& state, const QVRBeginRenderPassPayload& pass) {
    VkAttachmentDescription descriptions[maxPassAttachments];
    VkAttachmentReference colour[QVRMaxColourAttachments];
    VkAttachmentReference resolve[QVRMaxColourAttachments];
    VkAttachmentReference depth{VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_GENERAL};
    // Also the index of the next attachment. With two colours of which the first resolves, and
    // depth, the order is colour 0, its resolve at 1, the second colour at 2 and depth at 3.
    // gatherViews must add its views in the same order, or the framebuffer would pair images with
    // the wrong descriptions.
    uint32_t count = 0;
    bool resolves = false;
    for (uint32_t i = 0; i < pass.colourCount; ++i) {
        if (!attachmentDescription(state, pass.colour[i], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, descriptions[count]))
            return VK_NULL_HANDLE;
        // The reference reuses the layout the attachment enters with, so the subpass itself needs
        // no layout change.
        colour[i] = {count, descriptions[count].initialLayout};
        ++count;
        // When a resolve array is given, Vulkan reads one entry per colour attachment, so a colour
        // that does not resolve still needs an unused entry.
        resolve[i] = {VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        if (pass.colour[i].flags & AttachmentFlag_Resolve) {
            if (!attachmentDescription(state, pass.resolve[i], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                       descriptions[count]))
                return VK_NULL_HANDLE;
            resolve[i] = {count, descriptions[count].initialLayout};
            ++count;
            resolves = true;
        }
    }
    if (pass.depth.texture) {
        if (!attachmentDescription(state, pass.depth, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                                   descriptions[count]))
            return VK_NULL_HANDLE;
        depth = {count, descriptions[count].initialLayout};
        ++count;
    }
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = pass.colourCount;
    subpass.pColorAttachments = pass.colourCount ? colour : nullptr;
    // Without a resolving colour the array is left out altogether.
    subpass.pResolveAttachments = resolves ? resolve : nullptr;
    subpass.pDepthStencilAttachment = &depth;
    return createRenderPass(state, descriptions, count, subpass);
}

// The image views in framebuffer order, the size the first attachment
// fixes, and the clear value of every attachment that clears (values are
// given up to the last one that clears).
struct Framebuffer {
    VkImageView views[maxPassAttachments];
    // Indexed by attachment number, like views; Vulkan ignores the entries of attachments that do
    // not clear.
    VkClearValue clearValues[maxPassAttachments];
    uint32_t count;
    uint32_t clearCount; // up to the last attachment that clears
    uint32_t width;
    uint32_t height;
    uint32_t layers;
    uint32_t samples;
    bool sized;
};

// A framebuffer attachment shows one mip.
VkImageView attachmentView(const QVRVulkanDeviceState& state, const QVRRenderPassAttachment& record) {
    const QVRVulkanTextureViewDesc key{{record.format, record.viewType, record.swizzle, record.baseMip, 1,
                                        record.baseLayer, record.layerCount}};
    return getTextureView(state, record.texture, key);
}

// Adds the next view, and its clear value when the record has one of clearFlags. The caller
// chooses which flags count: a resolve attachment passes 0 and so never supplies a value.
bool addView(const QVRVulkanDeviceState& state, const QVRRenderPassAttachment& record, uint32_t clearFlags,
             Framebuffer& framebuffer) {
    const QVRVulkanTexture* texture = attachmentTexture(state, record);
    if (!texture)
        return false;
    const VkImageView view = attachmentView(state, record);
    if (!view)
        return false;
    if (!framebuffer.sized) {
        // The first attachment alone sets the size, taken at the mip it shows. A layer count of ~0
        // means all that remain: with 6 layers and base layer 2, the framebuffer gets 4.
        const QVRVulkanMipExtent extent = mipExtent(*texture, record.baseMip);
        framebuffer.width = extent.width;
        framebuffer.height = extent.height;
        // The view resolved, so the base layer lies inside the texture.
        framebuffer.layers = record.layerCount == ~0u ? texture->layers - record.baseLayer : record.layerCount;
        // Ends up in context.renderPass, from where draws pass it on as the sample count of their
        // pipeline target.
        framebuffer.samples = validSamples(texture->samples);
        framebuffer.sized = true;
    }
    // The value goes in the slot of the attachment about to be added. If just attachment 1 of
    // three clears, clearCount becomes 2 and entry 0 stays zero as a filler.
    if (record.flags & clearFlags) {
        std::memcpy(&framebuffer.clearValues[framebuffer.count], record.clearValue, sizeof record.clearValue);
        framebuffer.clearCount = framebuffer.count + 1;
    }
    framebuffer.views[framebuffer.count++] = view;
    return true;
}

// Follows the attachment order of createOwnPass: each colour, its resolve if flagged, then depth.
// False at the first record whose texture or view cannot be had; the framebuffer is then partly
// filled and must not be used.
bool gatherViews(const QVRVulkanDeviceState& state, const QVRBeginRenderPassPayload& pass, Framebuffer& framebuffer) {
    // addView relies on this: count, clearCount and sized must start at zero.
    std::memset(&framebuffer, 0, sizeof framebuffer);
    for (uint32_t i = 0; i < pass.colourCount; ++i) {
        if (!addView(state, pass.colour[i], AttachmentFlag_Clear, framebuffer))
            return false;
        if ((pass.colour[i].flags & AttachmentFlag_Resolve) && !addView(state, pass.resolve[i], 0, framebuffer))
            return false;
    }
    // Clearing stencil alone also needs a value, since depth and stencil share one VkClearValue.
    return !pass.depth.texture ||
           addView(state, pass.depth, AttachmentFlag_Clear | AttachmentFlag_StencilClear, framebuffer);
}

QVRVulkanTransition attachmentTransition(const QVRRenderPassAttachment& record, QVRVulkanResourceState before,
                                         QVRVulkanResourceState after) {
    return {record.texture, record.baseMip, 1, record.baseLayer, record.layerCount, before, after};
}

// Into the attachment states before the pass (entering = true) or on to
// the records' after states behind it.
void transitionAttachments(QVRVulkanExecutionContext& context, const QVRBeginRenderPassPayload& pass, bool entering) {
    // The state inside the pass is the same both ways: entering goes from the record's before
    // state to it, leaving goes from it to the after state.
    auto move = [&context, entering](const QVRRenderPassAttachment& record, QVRVulkanResourceState inside) {
        transitionTexture(context, entering ? attachmentTransition(record, record.before, inside)
                                            : attachmentTransition(record, inside, record.after));
    };
    for (uint32_t i = 0; i < pass.colourCount; ++i) {
        move(pass.colour[i], QVRResourceState_ColorAttachment);
        if (pass.colour[i].flags & AttachmentFlag_Resolve)
            move(pass.resolve[i], QVRResourceState_ColorAttachment);
    }
    if (pass.depth.texture)
        move(pass.depth, QVRResourceState_DepthWrite);
}

void setDefaultViewports(VkCommandBuffer commandBuffer, uint32_t colourCount, uint32_t width, uint32_t height) {
    VkViewport viewports[QVRMaxColourAttachments];
    VkRect2D scissors[QVRMaxColourAttachments];
    // A pass with depth alone still needs one viewport and scissor to draw with. Otherwise there
    // is one of each per colour attachment, all covering the full framebuffer.
    const uint32_t count = colourCount ? colourCount : 1;
    const QVRViewport full{0, 0, static_cast<float>(width), static_cast<float>(height), 0, 1};
    for (uint32_t i = 0; i < count; ++i) {
        viewports[i] = deviceViewport(full);
        scissors[i] = {{0, 0}, {width, height}};
    }
    vkCmdSetViewport(commandBuffer, 0, count, viewports);
    vkCmdSetScissor(commandBuffer, 0, count, scissors);
}

// Clears what an earlier pass left and then sets the skipped mark, in that order, as the reset
// would wipe the mark. With no pass stored, currentTarget reports no render pass to the draws that
// follow.
void failPass(QVRVulkanExecutionContext& context) {
    logOnce(invalidPassLogged, "Invalid render pass");
    context.renderPass = {};
    context.renderPass.skipped = 1;
}

} // namespace

// Returns the cached pass for the key, creating it on first use, or null on failure. The map gives
// an index into the passes list, and the list owns the handles: callers must not destroy what they
// get.
VkRenderPass compatibleRenderPass(QVRVulkanDeviceState& state, const QVRVulkanRenderPassKey& key) {
    QVRVulkanRenderPasses& passes = state.renderPasses;
    const uint64_t hash = backendServices().hasher->hashBuffer64(&key, sizeof key);
    const uint64_t found = findInHashMap(passes.map, hash);
    if (found != notInHashMap)
        return passes.passes[found];
    const VkRenderPass pass = createCompatiblePass(state, key);
    if (!pass)
        return VK_NULL_HANDLE;
    // Taken before the append, so it is the position the new pass will have: with 5 passes in the
    // list, 5.
    const uint32_t index = arrayCount(passes.passes);
    if (!appendToArray(passes.passes, pass)) {
        // releaseRenderPasses walks the list, so a pass that did not get into it would never be
        // destroyed.
        vkDestroyRenderPass(state.device, pass, nullptr);
        return VK_NULL_HANDLE;
    }
    // A key the map cannot hold (memory, or the all-ones hash) is made
    // again next time; the list keeps every pass until the device goes.
    insertIntoHashMap(passes.map, hash, index);
    return pass;
}

void executeBeginRenderPass(QVRVulkanExecutionContext& context, const QVRBeginRenderPassPayload& pass) {
    QVRVulkanDeviceState& state = *context.state;
    // Vulkan does not allow nested render passes, so one still open is ended first, with its after
    // transitions.
    if (context.renderPass.pass)
        closeOpenRenderPass(context);
    QVRVulkanRenderPassKey key;
    // The order matters: colourCount is bounded before buildKey loops over it. A pass with neither
    // colour nor depth is refused, as it has no attachment to take a size from.
    if (pass.colourCount > QVRMaxColourAttachments || (!pass.colourCount && !pass.depth.texture) ||
        !buildKey(state, pass, key))
        return failPass(context);
    const VkRenderPass compatible = compatibleRenderPass(state, key);
    const VkRenderPass own = createOwnPass(state, pass);
    // Handed to the frame before the checks below, so that the failure paths need no cleanup of
    // their own.
    deferDestroy(context.frame, QVRVulkanDeferredKind_RenderPass, reinterpret_cast<uint64_t>(own));
    Framebuffer framebuffer;
    if (!compatible || !own || !gatherViews(state, pass, framebuffer))
        return failPass(context);
    const VkFramebufferCreateInfo info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO,
                                       nullptr,
                                       0,
                                       own,
                                       framebuffer.count,
                                       framebuffer.views,
                                       framebuffer.width,
                                       framebuffer.height,
                                       framebuffer.layers};
    VkFramebuffer handle = VK_NULL_HANDLE;
    if (vkCreateFramebuffer(state.device, &info, nullptr, &handle) != VK_SUCCESS || !handle)
        return failPass(context);
    deferDestroy(context.frame, QVRVulkanDeferredKind_Framebuffer, reinterpret_cast<uint64_t>(handle));
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    if (!commandBuffer)
        return failPass(context);
    // Barriers inside a pass would need a self-dependency: every
    // transition is recorded before it begins.
    transitionAttachments(context, pass, true);
    const VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
                                      nullptr,
                                      own,
                                      handle,
                                      {{0, 0}, {framebuffer.width, framebuffer.height}},
                                      framebuffer.clearCount,
                                      framebuffer.clearCount ? framebuffer.clearValues : nullptr};
    vkCmdBeginRenderPass(commandBuffer, &begin, VK_SUBPASS_CONTENTS_INLINE);
    // Gives draws a full-size viewport and scissor until a later command sets others.
    setDefaultViewports(commandBuffer, pass.colourCount, framebuffer.width, framebuffer.height);
    // Stored last, so the context shows an open pass only after it has begun. The payload is kept
    // by address and is read again at the end for its after states.
    context.renderPass = {&pass, own, compatible, framebuffer.samples, 0};
}

// Ends the pass and then moves its attachments on. With none open it records nothing, and it logs
// unless the skipped mark shows that the begin had failed.
void executeEndRenderPass(QVRVulkanExecutionContext& context) {
    if (!context.renderPass.pass || !context.renderPass.payload) {
        if (!context.renderPass.skipped)
            logOnce(endWithoutPassLogged, "Calling EndRenderPass, but no active render pass available");
        // Also drops the skipped mark, so that it excuses a single end.
        context.renderPass = {};
        return;
    }
    const QVRBeginRenderPassPayload& pass = *context.renderPass.payload;
    if (VkCommandBuffer commandBuffer = currentCommandBuffer(context))
        vkCmdEndRenderPass(commandBuffer);
    // The reference above points at the payload, not into the context, so it survives this reset.
    // The transitions then run after the pass has ended and with none marked open.
    context.renderPass = {};
    transitionAttachments(context, pass, false);
}

// For callers that need the queue outside a pass, such as presentCommand. With no pass open it
// just clears the context, including a skipped mark.
void closeOpenRenderPass(QVRVulkanExecutionContext& context) {
    if (!context.renderPass.pass) {
        context.renderPass = {};
        return;
    }
    logOnce(leftOpenLogged, "Render pass left open: ended before its queue moved on");
    executeEndRenderPass(context);
}

// Flips vertically by default, since Vulkan's clip space has y pointing down: the origin moves to
// the bottom edge and the height turns negative. A y of 100 and height of 200 become 300 and -200.
// A non-zero setting behind disableViewportFlip passes the values unchanged; a null pointer counts
// as not disabled.
VkViewport deviceViewport(const QVRViewport& viewport) {
    const uint32_t* disableFlip = backendServices().disableViewportFlip;
    if (disableFlip && *disableFlip)
        return {viewport.x, viewport.y, viewport.width, viewport.height, viewport.minDepth, viewport.maxDepth};
    return {viewport.x,      viewport.y + viewport.height, viewport.width, -viewport.height, viewport.minDepth,
            viewport.maxDepth};
}

// Destroys the cached compatible passes, then frees the list and map, which happens even without a
// device. The passes made for single begins are not here: they were handed to their frames.
void releaseRenderPasses(QVRVulkanDeviceState& state) {
    QVRVulkanRenderPasses& passes = state.renderPasses;
    if (state.device)
        for (uint32_t i = 0; i < arrayCount(passes.passes); ++i)
            vkDestroyRenderPass(state.device, passes.passes[i], nullptr);
    releaseArray(passes.passes);
    releaseHashMap(passes.map);
}

// Lets each of the three messages be logged once more.
void resetRenderPassLogOnce() {
    invalidPassLogged = false;
    endWithoutPassLogged = false;
    leftOpenLogged = false;
}

} // namespace korvalith::render::vulkan
