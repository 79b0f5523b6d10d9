// Frames and render passes of the Vulkan device layer: one resource
// context and one command list per frame, render passes opened lazily by a
// pass's first draw, and the per-draw resource list and state block.
#include "engine/vk/device_state.h"
#include "engine/vk/device_bindings.h"

#include <cstring>

namespace korvalith::engine::gpu {

namespace {

GpuDeviceState deviceState;

// The command list gives no room when its memory or its chunks run out;
// the backend then closes the pass at the end of the list. Either way the
// next pass keeps what this one drew.
void closeRenderPass(GpuDeviceState& device) {
    device.passOpen = 0;
    if (void* room = device.commands->endRenderPass(device.commands->userData, nextKey(device)))
        *static_cast<uint32_t*>(room) = 0;
    device.passFlags = (device.passFlags & ~DevicePass_Clear) | DevicePass_Keep;
    device.pass.colour[0].flags = device.passFlags;
}

} // namespace

GpuDeviceState& gpuDeviceState() { return deviceState; }

const GpuBackendTraits& gpuBackendTraits() {
    static constexpr GpuBackendTraits traits{200, TexturePoolRules_Vulkan, ChannelOrder_RGBA, false, ChannelOrder_RGBA};
    return traits;
}

void beginFrame(GpuDeviceState& device) {
    device.renderer->createResourceContexts(1, &device.resources);
    device.renderer->createCommandLists(1, &device.commands);
    device.commands->setCommandTarget(device.commands->userData, 1, 0, 0);
    device.nextSortKey = 1;
}

void flushFrame(GpuDeviceState& device) {
    if (!device.resources)
        return;
    // A frame never ends inside a pass: the next draw reopens it.
    if (device.passOpen)
        closeRenderPass(device);
    // The last draw's resource list goes once the frame has executed.
    if (device.resourceList)
        device.resources->destroyResourceList(device.resources->userData, device.resourceList);
    device.renderer->prepareSubmit();
    device.renderer->submitAndWait(1, &device.resources, 1, &device.commands);
    device.resources = nullptr;
    device.commands = nullptr;
    device.pipeline = 0;
    device.lastPrimitive = UINT32_MAX;
    device.statesChanged = true;
    device.bindingsChanged = true;
    // The resource list of the last draw belongs to the submitted frame.
    device.resourceList = 0;
    device.instanceDraws = 0;
    device.closedPasses = 0;
    ++device.frameCount;
}

void waitGpuIdle(GpuDeviceState& device) {
    if (!device.renderer)
        return;
    flushFrame(device);
    beginFrame(device);
}

void waitDeviceIdle(GpuDeviceState& device) {
    if (!device.renderer)
        return;
    waitGpuIdle(device);
    device.renderer->waitIdle();
}

void releaseDeviceState(GpuDeviceState& device) {
    if (!device.renderer)
        return;
    if (device.resources) {
        QVRResourceContext& resources = *device.resources;
        if (device.uniformBuffer)
            resources.destroyBuffer(resources.userData, device.uniformBuffer);
    }
    device.uniformBuffer = 0;
    flushFrame(device);
    device.renderer->waitIdle();
    device.renderer = nullptr;
}

uint32_t maxTextureLog2Size(const GpuDeviceState&, uint32_t dimension) { return dimension == 2 ? 13 : 0; }
int64_t deviceMemoryLimit(const GpuDeviceState&) { return -1; }

void beginRenderPass(GpuDeviceState& device) {
    if (device.passOpen)
        return;
    device.passOpen = 1;
    void* room = device.commands->beginRenderPass(device.commands->userData, nextKey(device));
    if (room)
        std::memcpy(room, &device.pass, sizeof device.pass);
}

void endRenderPass(GpuDeviceState& device) {
    if (!device.passOpen)
        return;
    closeRenderPass(device);
    if (++device.closedPasses >= kPassesPerFrame) {
        flushFrame(device);
        beginFrame(device);
    }
}

void flushPassState(GpuDeviceState& device, uint32_t primitiveKind) {
    if (device.bindingsChanged) {
        QVRResourceContext& resources = *device.resources;
        if (device.resourceList)
            resources.destroyResourceList(resources.userData, device.resourceList);
        device.resourceList = 0;
        if (device.resourceListLayout) {
            resources.createResourceList(resources.userData, &device.resourceListLayout, &device.resourceList);
            if (device.resourceList)
                writeBindings(device);
        }
        device.bindingsChanged = false;
    }
    if (primitiveKind != device.lastPrimitive || device.statesChanged) {
        device.statePairs[0][1] = primitiveKind;
        const bool blending = device.statePairs[2][1] != 0;
        const uint32_t shaderTopology = device.program && device.program->vertex ? device.program->vertex->topology
                                                                                 : DevicePrimitive_TriangleList;
        if (primitiveKind == shaderTopology && device.statePairs[1][1] == 15 && !blending) {
            device.stateBlock = 0;
        } else {
            const QVRRenderStatePairs pairs{blending ? kDrawStatePairs : 2, &device.statePairs[0][0]};
            device.stateBlock = device.renderer->internRenderStateBlock(&pairs);
        }
        device.lastPrimitive = primitiveKind;
        device.statesChanged = false;
    }
    beginRenderPass(device);
    if (device.scissor.height) {
        if (auto* room = static_cast<QVRScissorsPayload*>(
                device.commands->setScissors(device.commands->userData, nextKey(device)))) {
            *room = QVRScissorsPayload{};
            room->first = 0;
            room->count = 1;
            room->scissors[0] = device.scissor;
        }
    }
}

} // namespace korvalith::engine::gpu
