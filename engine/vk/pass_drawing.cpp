// Pass drawing of the Vulkan device layer: a pass target becomes the
// recorded pass description, inputs are bound through a resource list made
// per draw, uniform blocks are uploaded into the one uniform buffer, and
// each draw is one triangle.
#include "engine/gpu/gpu_programs.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/vk/device_bindings.h"
#include "render/vulkan/resources/descriptor_writes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace korvalith::engine::gpu {

namespace {

using render::vulkan::QVRResourceListBindings;
using render::vulkan::QVRResourceListImageEntry;
using render::vulkan::QVRResourceListNode;
using render::vulkan::QVRResourceListSamplerEntry;

GpuDeviceState& deviceOf(const PassTarget& target) { return *target.backend->device; }

// Vulkan numbers a 1D image view 0 and a 2D view 1; a texture of any dimension other than 1 is
// viewed as 2D.
uint32_t viewTypeOf(const GpuTexture& texture) { return texture.desc.dimension == 1 ? 0u : 1u; }

// Records a transition of one level and remembers its new state.
void transitionLevel(GpuDeviceState& device, DeviceTexture& texture, uint32_t level, uint64_t after) {
    uint64_t& state = texture.levelStates[level];
    // A level already in the wanted state returns here, before endRenderPass, so rebinding an
    // input that is already sampled does not break up an open render pass.
    if (state == after || !texture.handle)
        return;
    // Barriers are recorded outside render passes; the next draw reopens.
    endRenderPass(device);
    if (auto* payload = static_cast<QVRTransitionTexturePayload*>(
            device.commands->transitionTexture(device.commands->userData, nextKey(device))))
        *payload = {texture.handle, level, 1, 0, 1, 0, state, after};
    state = after;
}

// Caps the level count at kTextureLevels, because the per-level states are indexed by the same
// numbers.
uint32_t levelsOf(const GpuTexture& texture) {
    return std::min<uint32_t>(textureLevelCount(texture.desc), kTextureLevels);
}

// Changes only the second value of a pair and raises statesChanged only when that value differs,
// so a draw that repeats the previous state marks nothing for rewriting.
void setStatePair(GpuDeviceState& device, uint32_t pair, uint32_t value) {
    if (device.statePairs[pair][1] != value) {
        device.statePairs[pair][1] = value;
        device.statesChanged = true;
    }
}

// Channel weights of a copy (in0m): a partial source spreads its highest
// channel; a full source into a full target copies, into a partial one
// gives the mean of R, G and B.
void copyWeights(uint32_t sourceMask, uint32_t targetMask, float (&weights)[4]) {
    // The parameter is a reference to an array, so sizeof gives all 16 bytes and not the size of a
    // pointer.
    std::memset(weights, 0, sizeof weights);
    if (sourceMask != 15)
        weights[highestChannelOf(sourceMask)] = 1.0f;
    else if (targetMask == 15)
        weights[3] = 1.0f;
    else
        weights[0] = weights[1] = weights[2] = 0.33333334f;
}

// One colour channel in the device's conversion with ties lowered: 0.5
// stores 127 in 8 bits.
float clearChannel(float value, GpuPixelFormat format) {
    // Float and block formats take the value as given, without clamping. Of the others, Unorm8
    // scales by 255 and every remaining type by 65535.
    const uint32_t type = componentTypeOf(format);
    if (type == ComponentType_Float || isBlockFormat(format))
        return value;
    const bool eightBit = type == ComponentType_Unorm8;
    const float scale = eightBit ? 255.0f : 65535.0f;
    const float inverse = eightBit ? 0.003921569f : 1.5259022e-05f;
    float v = std::clamp(value, 0.0f, 1.0f) * scale;
    // Only exact ties move: 0.5 * 255 = 127.5 becomes 127, while 0.25 * 255 = 63.75 stays as it
    // is. The result is scaled back to 0..1, since the clear value is passed normalised.
    if (v - std::floor(v) == 0.5f)
        v -= 0.5f;
    return v * inverse;
}

// Every channel the texture has leased is written by the target.
bool coversLeasedChannels(const PassTarget& target) {
    // A channelsInUse of 0 counts as every channel of the format. With leased 7 and a target mask
    // of 3, 3 & 7 is 3, so the target does not cover the texture; with leased 3 and mask 7 it
    // does.
    const uint32_t leased = target.texture->channelsInUse ? target.texture->channelsInUse
                                                          : fullChannelMask(channelCountOf(target.texture->desc.format));
    return (target.channelMask & leased) == leased;
}

} // namespace

// Turns the first textureCount entries of device.textures into two linked lists, one of images and
// one of samplers, and hands both to the device's resource list. With no textures, or when an
// allocation fails, the resource list is left as it was.
void writeBindings(GpuDeviceState& device) {
    QVRResourceContext& resources = *device.resources;
    using ImageNode = QVRResourceListNode<QVRResourceListImageEntry>;
    using SamplerNode = QVRResourceListNode<QVRResourceListSamplerEntry>;
    const uint32_t count = device.textureCount;
    if (!count)
        return;
    // The nodes are read when the frame executes: they live in its context.
    auto* images = static_cast<ImageNode*>(resources.allocate(resources.userData, sizeof(ImageNode) * count, 16));
    auto* samplers =
        static_cast<SamplerNode*>(resources.allocate(resources.userData, sizeof(SamplerNode) * count, 16));
    auto* bindings = static_cast<QVRResourceListBindings*>(
        resources.allocate(resources.userData, sizeof(QVRResourceListBindings), 16));
    if (!images || !samplers || !bindings)
        return;
    for (uint32_t i = 0; i < count; ++i) {
        const DeviceBinding& texture = device.textures[i];
        // The nodes lie side by side in one array but are read through their next pointers: with
        // three textures, 0 points to 1, 1 to 2, and 2 holds null to end the list.
        images[i] = ImageNode{i + 1 < count ? &images[i + 1] : nullptr, {}};
        // Image i and sampler i carry the same key, so both land on the same binding of the
        // layout.
        images[i].entry.key = bindingKey(i);
        images[i].entry.texture = texture.texture;
        images[i].entry.view = {{0, texture.viewType, 0, texture.baseLevel, texture.levelCount, 0, 1}};
        // This must agree with the state bindTexture moved the levels to; the entry itself
        // transitions nothing.
        images[i].entry.state = DeviceState_Sampled;
        samplers[i] = SamplerNode{i + 1 < count ? &samplers[i + 1] : nullptr, {bindingKey(i), 0, texture.sampler}};
    }
    *bindings = {images, nullptr, samplers, nullptr};
    resources.setResourceListBindings(resources.userData, device.resourceList, bindings);
}

// Makes the target's level the colour attachment of the device's pass description, and refreshes
// the scissor. It does not begin the render pass: clearTarget does so itself, and otherwise that
// is left to the draw. Calling it again on an open target that is still described changes only the
// scissor.
void prepareTarget(PassTarget& target) {
    GpuDeviceState& device = deviceOf(target);
    DeviceTexture& texture = deviceTexture(*target.texture);
    const uint32_t level = std::min<uint32_t>(target.level, kTextureLevels - 1);
    // A target marked open whose level is no longer the pass description's
    // (another target drew in between) is prepared again.
    const bool described = device.pass.colour[0].texture == texture.handle && device.pass.colour[0].baseMip == level;
    if (!(target.flags & PassFlag_Open) || !described) {
        // The description is overwritten below, so a pass begun from the old one has to be closed
        // first.
        endRenderPass(device);
        QVRRenderPassAttachment& colour = device.pass.colour[0];
        device.pass.colourCount = 1;
        colour = QVRRenderPassAttachment{};
        colour.texture = texture.handle;
        colour.viewType = viewTypeOf(texture);
        colour.baseMip = level;
        colour.mipCount = 1;
        colour.layerCount = 1;
        // Reads the level's state before transitionLevel below replaces it. A level still in its
        // initial state has no contents worth loading, so Keep is left out; in any other state the
        // earlier pixels are kept.
        device.passFlags = DevicePass_Store | (texture.levelStates[level] != DeviceState_Initial ? uint32_t(DevicePass_Keep) : 0u);
        colour.flags = device.passFlags;
        // Both states are the same because transitionLevel records the change of state separately;
        // the pass itself leaves the level as a render target.
        colour.before = DeviceState_RenderTarget;
        colour.after = DeviceState_RenderTarget;
        const uint32_t all = fullChannelMask(channelCountOf(texture.desc.format));
        // A mask that takes in every channel of the format is widened to 15, so a full target gets
        // the same value whatever its channel count. A partial one passes its own mask, which
        // protects the channels of other leases.
        setStatePair(device, 1, (target.channelMask & all) == all ? 15 : target.channelMask);
        transitionLevel(device, texture, level, DeviceState_RenderTarget);
        target.flags |= PassFlag_Open;
    }
    // Every draw takes the target's scissor as it is now: a pass left open
    // (a clear, then a cropped draw) may have set it since.
    if (target.y1 != 0)
        device.scissor = {target.x0, target.y0, uint32_t(target.x1 - target.x0), uint32_t(target.y1 - target.y0)};
    else
        device.scissor = {-1, -1, 0, 0};
}

// Makes the program current for the next recordDraw. The bindings are marked for rewriting only
// when the layout changes, since a resource list is written for one layout.
void useProgram(GpuDeviceState& device, GpuProgram& program) {
    device.program = &program;
    device.pipeline = program.pipeline;
    if (device.resourceListLayout != program.layout) {
        device.resourceListLayout = program.layout;
        device.bindingsChanged = true;
    }
    device.uniformSizeBound = program.blockSize;
}

// Appends a texture and its sampler at the next free binding, so the order of calls decides the
// binding numbers. Once kBindingSlots are taken, further textures are ignored.
void bindTexture(GpuDeviceState& device, DeviceTexture& texture, uint32_t levelByte, uint32_t sampler) {
    if (device.textureCount >= kBindingSlots)
        return;
    const uint32_t levels = levelsOf(texture);
    // A single level is clamped to the last one: asking for level 9 of a texture with 5 levels
    // gives level 4. With kAllSamplerLevels the view starts at 0 and spans them all.
    const uint32_t base = levelByte == kAllSamplerLevels ? 0 : std::min(levelByte, levels - 1);
    const uint32_t count = levelByte == kAllSamplerLevels ? levels - base : 1;
    // Only the levels the view can see are moved, so another level of the same texture can stay a
    // render target; generateMipsGpu depends on this. A transition ends the open render pass, so
    // inputs are bound before the draw is recorded.
    for (uint32_t level = base; level < base + count; ++level)
        transitionLevel(device, texture, level, DeviceState_Sampled);
    DeviceBinding& binding = device.textures[device.textureCount];
    binding = {texture.handle, base, count, sampler, viewTypeOf(texture)};
    device.samplers[device.samplerCount] = binding;
    ++device.textureCount;
    ++device.samplerCount;
    device.bindingsChanged = true;
}

// Resets the counts only; the old entries stay in the arrays until bindTexture overwrites them.
void clearBindings(GpuDeviceState& device) {
    device.textureCount = 0;
    device.samplerCount = 0;
    device.bindingsChanged = true;
}

// Records a copy of the first blockSize bytes of device.uniformBytes to the start of the uniform
// buffer. An empty block, or one larger than the buffer, uploads nothing.
void uploadUniforms(GpuDeviceState& device, uint32_t blockSize) {
    if (!blockSize || blockSize > device.uniformBufferSize)
        return;
    // Vulkan does not allow buffer copies inside a render pass, so the upload comes before the
    // draw that reads it.
    endRenderPass(device);
    QVRResourceContext& resources = *device.resources;
    QVRStagingAllocation* staging = nullptr;
    void* bytes = resources.allocateStaging(resources.userData, blockSize, 0, &staging);
    if (!bytes)
        return;
    // The bytes are copied into staging memory now, so uniformBytes can be refilled for the next
    // draw before the commands execute.
    std::memcpy(bytes, device.uniformBytes, blockSize);
    if (auto* update = static_cast<QVRBufferUpdate*>(
            device.commands->uploadBuffer(device.commands->userData, nextKey(device))))
        *update = {device.uniformBuffer, 0, blockSize, DeviceState_UniformRead, DeviceState_UniformRead, staging, 0};
}

// Records one draw with the current program, taking the state, bindings and target set up by the
// calls before it. Without a program or its pipeline nothing is recorded.
void recordDraw(GpuDeviceState& device, uint32_t primitiveKind, uint32_t vertexCount, uint32_t instanceCount,
                uint32_t inputAssembly) {
    GpuProgram* program = device.program;
    if (!program || !program->pipeline)
        return;
    // Pending pass state goes in first, so that its commands take earlier keys than the draw.
    flushPassState(device, primitiveKind);
    const bool hasInput = program->layout || program->blockSize;
    void* bindings = nullptr;
    void* bytes = nullptr;
    auto* payload = static_cast<QVRDrawPayload*>(
        device.commands->draw(device.commands->userData, nextKey(device), hasInput ? 1 : 0, 0, &bindings, &bytes));
    if (!payload)
        return;
    *payload = {program->pipeline, device.stateBlock, inputAssembly, vertexCount, instanceCount, 0, 0,
                hasInput ? 1u : 0u};
    if (hasInput && bindings) {
        // The entry is a local, so it is copied into the storage the draw command returned. A
        // program without a uniform block passes 0 as its buffer.
        const QVRResourceListEntry entry{device.resourceList, program->blockSize ? device.uniformBuffer : 0, 0};
        std::memcpy(bindings, &entry, sizeof entry);
    }
}

void finishTarget(PassTarget& target) {
    GpuDeviceState& device = deviceOf(target);
    // KeepOpen holds for one call: it is cleared here and the pass stays open, so the next
    // finishTarget closes it. A target that is not open returns below, which makes a repeated call
    // do nothing.
    if (target.flags & PassFlag_KeepOpen) {
        target.flags &= uint16_t(~PassFlag_KeepOpen);
        return;
    }
    if (!(target.flags & PassFlag_Open))
        return;
    endRenderPass(device);
    DeviceTexture& texture = deviceTexture(*target.texture);
    // The finished level becomes readable by later passes, and by the mip chain below, which
    // samples it.
    transitionLevel(device, texture, std::min<uint32_t>(target.level, kTextureLevels - 1), DeviceState_Sampled);
    target.flags &= uint16_t(~PassFlag_Open);
    if (texture.desc.usage & GpuUsage_Mipmapped)
        generateMipsGpu(*target.backend, texture, uint8_t(target.channelMask));
}

uint32_t createSampler(GpuDeviceState& device, const SamplerState& state) {
    // The two axes have their own repeat bits but share the border bit: with RepeatU and Border
    // set, U repeats (0) and V clamps to the border (3).
    const auto address = [&](uint8_t repeatBit) -> uint32_t {
        if (state.addressFlags & repeatBit)
            return 0; // VK_SAMPLER_ADDRESS_MODE_REPEAT
        return state.addressFlags & SamplerAddress_Border ? 3u : 2u; // clamp to border, clamp to edge
    };
    // Each nibble of filters switches one filter between nearest (0) and linear (1), so 0x11 makes
    // both linear. Any nonzero mipMode becomes 1. The third address mode is fixed at clamp to
    // edge.
    const QVRSamplerDesc desc{(state.filters & 0xF0) ? 1u : 0u,
                              (state.filters & 0x0F) ? 1u : 0u,
                              state.mipMode ? 1u : 0u,
                              address(SamplerAddress_RepeatU),
                              address(SamplerAddress_RepeatV),
                              2,
                              0,
                              0,
                              1,
                              0.0f,
                              1000.0f,
                              0.0f};
    QVRResourceHandle sampler = 0;
    device.resources->createSampler(device.resources->userData, &desc, &sampler);
    return sampler;
}

void destroySampler(GpuDeviceState& device, uint32_t sampler) {
    // A handle of 0 means no sampler, so an input that never got one, or was already released,
    // passes through.
    if (sampler && device.resources)
        device.resources->destroySampler(device.resources->userData, sampler);
}

void prepareInputSampler(GpuBackendRecord& backend, PassInput& input) {
    // Overwrites the handle without destroying an earlier one, so each call needs its
    // releaseInputSampler before the next.
    input.deviceSampler = createSampler(*backend.device, input.sampler);
}

void releaseInputSampler(GpuBackendRecord& backend, PassInput& input) {
    destroySampler(*backend.device, input.deviceSampler);
    input.deviceSampler = 0;
}

// Leases a texture for the target, keeping clear of the textures in avoid. On failure it returns
// false after resetting the target, so no lease from an earlier use remains in it.
bool acquirePassTarget(PassTarget& target, GpuBackendRecord& backend, GpuTextureDesc desc,
                       GpuTextureRef* const* avoid, uint32_t count) {
    target = PassTarget{};
    target.backend = &backend;
    // Keeps the description as the caller asked for it, before usage and format are adjusted
    // below.
    target.requested = desc;
    // Counted from the requested format, before it is replaced by a supported one: a three-channel
    // request placed in a four-channel format still leases three channels.
    const uint32_t channels = channelCountOf(desc.format);
    desc.usage = uint8_t((desc.usage & ~(GpuUsage_CpuTexture | GpuUsage_CpuStaging)) | GpuUsage_RenderTarget);
    const GpuPixelFormat format = nearestSupportedFormat(backend.caps, desc.format, desc.usage);
    if (format == GpuFormat_None)
        return false;
    desc.format = format;
    GpuTextureRef* lease = acquireTexture(*backend.textures, desc, channels, avoid, count);
    if (!lease)
        return false;
    target.texture = lease->texture;
    target.lease = lease;
    // The lease may hold only some of the texture's channels; this mask keeps later draws within
    // them.
    target.channelMask = lease->channelMask;
    return true;
}

void clearTarget(PassTarget& target, const float (&colour)[4]) {
    GpuDeviceState& device = deviceOf(target);
    if (!target.texture || !device.renderer)
        return;
    const GpuPixelFormat format = target.texture->desc.format;
    float stored[4];
    for (uint32_t c = 0; c < 4; ++c)
        stored[c] = clearChannel(colour[c], format);
    // A clear on load covers every channel of the whole level: a partial
    // target or a scissored one is filled by a draw instead.
    if (coversLeasedChannels(target) && target.y1 == 0) {
        // Closing the pass and dropping Open makes prepareTarget build the description afresh, so
        // the clear starts a new pass instead of joining one already begun.
        if (target.flags & PassFlag_Open)
            endRenderPass(device);
        target.flags &= uint16_t(~PassFlag_Open);
        prepareTarget(target);
        // Clear takes the place of Keep: loading the old pixels and clearing them on load exclude
        // each other.
        device.passFlags = (device.passFlags & ~DevicePass_Keep) | DevicePass_Clear;
        device.pass.colour[0].flags = device.passFlags;
        std::memcpy(device.pass.colour[0].clearValue, stored, sizeof stored);
        // No draw follows to open the pass, and the clear happens when the pass begins, so it is
        // begun here.
        beginRenderPass(device);
    } else {
        prepareTarget(target);
        fillTargetByDraw(target, stored);
    }
    finishTarget(target);
}

// Fills the target's channels, within its scissor, by drawing with the colour as the uniform
// block. It leaves the target open; the caller has to finish it.
void fillTargetByDraw(PassTarget& target, const float (&colour)[4]) {
    GpuBackendRecord& backend = *target.backend;
    GpuDeviceState& device = *backend.device;
    GpuProgram* program = getProgram(*backend.programs, 0, BuiltinProgram_Fill);
    if (!program)
        return;
    prepareTarget(target);
    useProgram(device, *program);
    clearBindings(device);
    std::memcpy(device.uniformBytes, colour, sizeof colour);
    uploadUniforms(device, program->blockSize);
    setStatePair(device, 2, 0);
    recordDraw(device, DevicePrimitive_TriangleList, 3, 1, 0);
}

void drawCopyPass(GpuBackendRecord& backend, PassTarget& target, GpuTexture& source, uint8_t sourceMask,
                  const CopyTransform* transform, const SamplerState* sampler) {
    GpuDeviceState& device = *backend.device;
    // Equal masks without a transform need no uniforms and use the simpler program. Otherwise the
    // channels are weighted and the coordinates go through a matrix.
    const bool plain = sourceMask == target.channelMask && transform == nullptr;
    GpuProgram* program =
        getProgram(*backend.programs, 0, plain ? BuiltinProgram_Copy : BuiltinProgram_TransformedCopy);
    // The target is finished even when nothing can be drawn, so a pass opened earlier does not
    // stay open.
    if (!program || !device.renderer) {
        finishTarget(target);
        return;
    }
    prepareTarget(target);
    useProgram(device, *program);
    if (!plain) {
        float weights[4];
        copyWeights(sourceMask, target.channelMask, weights);
        std::memcpy(device.uniformBytes, weights, sizeof weights);
        static constexpr CopyTransform kIdentity{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
        const CopyTransform& matrix = transform ? *transform : kIdentity;
        // mat3 in std140: three columns of 16 bytes.
        for (uint32_t column = 0; column < 3; ++column)
            std::memcpy(device.uniformBytes + 16 + 16 * column, &matrix.m[3 * column], 3 * sizeof(float));
        // The block is now filled as four 16-byte rows: weights at 0, matrix columns at 16, 32 and
        // 48. Each column copies 12 bytes, and its last 4 are padding.
        uploadUniforms(device, program->blockSize);
    }
    SamplerState state{};
    if (sampler)
        state = *sampler;
    else
        state.filters = 0x11, state.mipMode = 2;
    const uint32_t deviceSampler = createSampler(device, state);
    clearBindings(device);
    bindTexture(device, deviceTexture(source), state.level, deviceSampler);
    setStatePair(device, 2, 0);
    recordDraw(device, DevicePrimitive_TriangleList, 3, 1, 0);
    destroySampler(device, deviceSampler);
    finishTarget(target);
}

// Draws one node's program into the target. The caller fills device.uniformBytes with the
// program's block and prepares the inputs' samplers beforehand, since both are used here as they
// stand.
void drawNodePass(PassTarget& target, GpuProgram& program, const PassInput* inputs, uint32_t inputCount) {
    GpuBackendRecord& backend = *target.backend;
    GpuDeviceState& device = *backend.device;
    if (!device.renderer)
        return;
    prepareTarget(target);
    useProgram(device, program);
    uploadUniforms(device, program.blockSize);
    clearBindings(device);
    // Inputs are bound in slot order: binding i of the layout is slot i.
    for (uint32_t slot = 0; slot < program.samplerCount; ++slot) {
        // The search runs to the end, so if two leased inputs name the same slot, the later one is
        // bound.
        const PassInput* bound = nullptr;
        for (uint32_t i = 0; i < inputCount; ++i)
            if (inputs[i].slot == slot && inputs[i].lease)
                bound = &inputs[i];
        if (!bound) {
            // A slot without an input samples the target's own first input
            // or nothing; bind the first input so the set is complete.
            for (uint32_t i = 0; i < inputCount && !bound; ++i)
                if (inputs[i].lease)
                    bound = &inputs[i];
        }
        // Reached only when no input has a lease at all, so the remaining slots would find nothing
        // either.
        if (!bound)
            break;
        bindTexture(device, deviceTexture(*bound->lease->texture), bound->sampler.level, bound->deviceSampler);
    }
    setStatePair(device, 2, 0);
    recordDraw(device, DevicePrimitive_TriangleList, 3, 1, 0);
    finishTarget(target);
}

// Prepares the target for a series of draws; closeTargetPass ends the series. Both do nothing
// without a renderer.
void openTargetPass(PassTarget& target) {
    if (!deviceOf(target).renderer)
        return;
    prepareTarget(target);
}

void closeTargetPass(PassTarget& target) {
    if (!target.texture || !deviceOf(target).renderer)
        return;
    finishTarget(target);
}

// Fills each level from the one above it with a filtered copy: with 4 levels, 0 to 1, 1 to 2, then
// 2 to 3. The order matters, because each copy reads what the previous one wrote. Level 0 must
// already be drawn.
void generateMipsGpu(GpuBackendRecord& backend, GpuTexture& texture, uint8_t channelMask) {
    const uint32_t levels = levelsOf(texture);
    if (levels < 2)
        return;
    const uint8_t usage = texture.desc.usage;
    // Each copy ends in finishTarget, which generates mips for any texture marked Mipmapped.
    // Without hiding the flag during the loop, this function would call itself again from its own
    // copies; it is restored at the end.
    texture.desc.usage = uint8_t(usage & ~GpuUsage_Mipmapped);
    for (uint32_t level = 1; level < levels; ++level) {
        PassTarget target;
        initPassTarget(target, backend, texture);
        target.level = uint16_t(level);
        // Only the mask's channels are written: the texture's other
        // channels may belong to other leases.
        target.channelMask = channelMask;
        SamplerState sampler{};
        sampler.filters = 0x11;
        sampler.mipMode = 2;
        sampler.level = uint8_t(level - 1);
        // The same mask on both sides and no transform select the plain copy, so no uniforms are
        // uploaded for a level.
        drawCopyPass(backend, target, texture, channelMask, nullptr, &sampler);
    }
    texture.desc.usage = usage;
}

} // namespace korvalith::engine::gpu
