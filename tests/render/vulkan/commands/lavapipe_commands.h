// Recording frames through the renderer on lavapipe, as the GPU engine
// does: resources in a resource context, commands in a command list, one
// submission waited for until complete, and readbacks delivered through
// their notification.
#pragma once

#include "korvalith/render/qvr_command_payloads.h"
#include "render/vulkan/resources/attachments.h"
#include "render/vulkan/resources/resource_states.h"
#include "vulkan/backend_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace korvalith::render::vulkan::test {

// What a readback delivered; empty bytes when it failed.
struct ReadBack {
    // Filled with result.size bytes inside the notification, so it outlives the memory the result
    // points to.
    std::vector<uint8_t> bytes;
    uint64_t rowPitch = 0;
    // Set on every notification, also a failed one: true with empty bytes means a failed readback,
    // false means the notification never ran.
    bool delivered = false;
};

inline constexpr uint64_t stateNone = QVRResourceState_None;
inline constexpr uint64_t stateCopySource = QVRResourceState_CopySource;
inline constexpr uint64_t stateShaderRead = QVRResourceState_ShaderRead | QVRResourceState_FragmentShader;
inline constexpr uint32_t usageSampledTarget = 0x5;

// A test creates resources in a context, records into a list, submits both and only then looks at
// its ReadBack, which is written through a pointer during the submission.
class LavapipeCommands : public LavapipeDeviceTest {
protected:
    uint32_t format(const char* name) const { return formats->formatFromName(name); }

    // The context has to be submitted before the list that uses the handle, or together with it.
    // The handle is also kept in the fixture's textures.
    QVRResourceHandle createTexture(QVRResourceContext* context, uint32_t pixelFormat, uint32_t width, uint32_t height,
                                    uint32_t samples = 1, uint32_t usage = usageSampledTarget) {
        const QVRTextureDesc desc{QVRTextureDimension_2D, width, height, 1, 1, 1, 0, samples, pixelFormat, usage,
                                  nullptr};
        QVRResourceHandle handle = 0;
        context->createTexture(context->userData, &desc, &handle);
        textures.push_back(handle);
        return handle;
    }

    QVRResourceHandle createBuffer(QVRResourceContext* context, uint64_t size) {
        const QVRBufferDesc desc{{0x8}, size, nullptr};
        QVRResourceHandle handle = 0;
        context->createBuffer(context->userData, &desc, &handle);
        buffers.push_back(handle);
        return handle;
    }

    // Room for one command of the list's kind, filled by the caller; sort
    // keys follow recording order.
    template <typename Payload>
    Payload& record(QVRCommandList* list, void* (*QVRCommandList::*operation)(void*, uint64_t)) {
        // The void pointer is cast unchecked, so Payload must be the type the operation allots.
        // The reference points into the list's storage and has to be filled before the list is
        // submitted.
        return *static_cast<Payload*>((list->*operation)(list->userData, nextKey++));
    }

    static void collect(void* userData, const void* result32, uint32_t*) {
        auto& out = *static_cast<ReadBack*>(userData);
        QVRReadbackResult result;
        // Copied instead of cast, so nothing is assumed about the alignment of the pointer.
        std::memcpy(&result, result32, sizeof result);
        out.delivered = true;
        out.rowPitch = result.rowPitch;
        if (result.data)
            out.bytes.assign(static_cast<const uint8_t*>(result.data),
                             static_cast<const uint8_t*>(result.data) + result.size);
    }

    // Stores the address of out in the notification, so out must stay alive until the submission
    // is over. The before state must be the one the previous command left the texture in.
    void readTexture(QVRCommandList* list, QVRResourceHandle texture, uint32_t width, uint32_t height,
                     uint64_t before, uint64_t after, ReadBack& out) {
        QVRTextureReadbackDesc desc{texture, 0, 0, 0, width, height, 1, 0, 0, before, after, {collect, &out}};
        list->readbackTexture(list->userData, nextKey++, &desc);
    }

    void readBuffer(QVRCommandList* list, QVRResourceHandle buffer, uint64_t offset, uint64_t size, ReadBack& out) {
        QVRBufferReadbackDesc desc{};
        const QVRBufferReadbackRegion region{buffer, 0, offset, size, QVRResourceState_CopyDest,
                                             QVRResourceState_CopyDest};
        // The region is written into the descriptor as raw bytes; the rest of desc stays zero.
        std::memcpy(desc.region, &region, sizeof region);
        desc.notification = {collect, &out};
        list->readbackBuffer(list->userData, nextKey++, &desc);
    }

    // Every field not set here stays zero, clearValue included; a caller that clears writes its
    // colour afterwards.
    static QVRRenderPassAttachment attachment(QVRResourceHandle texture, uint32_t flags, uint64_t before,
                                              uint64_t after) {
        QVRRenderPassAttachment record{};
        record.texture = texture;
        record.viewType = VK_IMAGE_VIEW_TYPE_2D;
        record.mipCount = 1;
        record.layerCount = 1;
        record.flags = flags;
        record.before = before;
        record.after = after;
        return record;
    }

    // Shared by all lists of one test, so keys keep rising from one list to the next and readbacks
    // sort after the commands recorded before them.
    uint64_t nextKey = 1;
};

} // namespace korvalith::render::vulkan::test
