/*
 * Tracks readbacks that one or more devices complete, and passes each device's result to a
 * callback. createReadbackRequest yields a handle, getReadbackRequest gives a device its storage,
 * and completeReadback records the result and notifies. Each device's share is then disposed, at
 * once or later through disposeReadback, and the last disposal recycles the request under a new
 * generation. One mutex guards the state; notifications run outside it, release functions under
 * it.
 */
#include "render/renderer/readback_manager.h"

#include "render/memory/qvr_array.h"
#include "render/renderer/renderer_services.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace korvalith::render {
namespace {

constexpr const char* readbackCategory = "IQVRReadbackManager";
// A handle holds the index in its low 24 bits and the generation in the top 8: index 5 at
// generation 2 is 0x02000005.
constexpr uint32_t indexMask = 0xFFFFFF;

struct DeviceArea {
    QVRReadbackReleaseFn releaseFn;
    uint8_t result[QVRReadbackResultSize];
    alignas(16) uint8_t storage[QVRReadbackStorageSize];
};

// The masks have one bit per device slot. A disposed bit needs its completed bit, which in turn
// needs its expected bit.
struct ReadbackRequest {
    uint32_t expectedMask;
    uint32_t completedMask;
    uint32_t disposedMask;
    QVRReadbackNotification notification;
    DeviceArea areas[QVRMaxDevices];
};

// Guarded by mutex; index 0 of requests is a null entry.
struct ReadbackState {
    std::mutex mutex;
    // requests and generations run in parallel by index. freeHandles holds whole handles that
    // already carry their next generation.
    ReadbackRequest** requests = nullptr;
    uint8_t* generations = nullptr;
    uint32_t* freeHandles = nullptr;
};

ReadbackState& state() {
    static auto* readbacks = new ReadbackState();
    return *readbacks;
}

const QVRAllocator& heap() { return *rendererServices().memory->allocator; }

uint32_t countOf(const void* array) { return array ? arrayHeader(static_cast<const uint8_t*>(array)).count : 0; }

// Capacity grows 0, 1, 2, 4 and so on. When growth fails, the array and its count stay as they
// were.
template <typename T>
bool push(T*& array, T value) {
    const uint32_t count = countOf(array);
    const uint32_t capacity = array ? arrayHeader(array).capacity : 0;
    if (count == capacity && !resizeArray(heap(), array, std::max(capacity * 2, count + 1)))
        return false;
    array[count] = value;
    arrayHeader(array).count = count + 1;
    return true;
}

// The request a valid handle names; null (logged) otherwise. Caller holds
// the mutex.
ReadbackRequest* lookup(ReadbackState& s, uint32_t handle) {
    const uint32_t index = handle & indexMask;
    // Index 0 is refused first, so handle 0 can stand for failure. The generation test rejects a
    // handle whose request has since been recycled.
    if (index == 0 || index >= countOf(s.requests) || s.generations[index] != handle >> 24) {
        logError(readbackCategory, "Readback handle %x is invalid", handle);
        return nullptr;
    }
    return s.requests[index];
}

bool validSlot(uint32_t deviceSlot) {
    if (deviceSlot < QVRMaxDevices)
        return true;
    logError(readbackCategory, "Device slot %u is out of range", deviceSlot);
    return false;
}

void recycle(ReadbackState& s, uint32_t handle, ReadbackRequest& request) {
    const uint32_t index = handle & indexMask;
    std::memset(&request, 0, sizeof request);
    // Advancing the generation makes the old handle fail lookup: 0x02000005 returns to the free
    // list as 0x03000005. The byte wraps from 255 to 0.
    const uint8_t generation = ++s.generations[index];
    // If this push fails, the index is not reused, but the request stays in the array and is freed
    // by releaseReadbackRequests.
    if (!push(s.freeHandles, index | uint32_t{generation} << 24))
        logError(readbackCategory, "Out of memory recycling readback handle %x", handle);
}

// Caller holds the mutex.
void disposeLocked(ReadbackState& s, uint32_t handle, uint32_t deviceSlot) {
    ReadbackRequest* request = lookup(s, handle);
    if (!request)
        return;
    const uint32_t bit = 1u << deviceSlot;
    if ((request->completedMask & bit) == 0 || (request->disposedMask & bit) != 0) {
        logError(readbackCategory, "Trying to dispose a readback request that has not completed yet");
        return;
    }
    DeviceArea& area = request->areas[deviceSlot];
    // Runs before recycle, which zeroes the storage. The mutex is held, so the release function
    // must not call back into the readback manager.
    if (area.releaseFn)
        area.releaseFn(area.storage);
    request->disposedMask |= bit;
    // With an expected mask of 0b11, disposing slot 0 leaves 0b01 and the request lives on;
    // disposing slot 1 gives 0b11 and recycles it.
    if (request->disposedMask == request->expectedMask)
        recycle(s, handle, *request);
}

ReadbackRequest* newRequest(ReadbackState& s, uint32_t& handle) {
    if (countOf(s.freeHandles) > 0) {
        handle = s.freeHandles[--arrayHeader(s.freeHandles).count];
        return s.requests[handle & indexMask];
    }
    if (countOf(s.requests) == 0 && (!push(s.requests, static_cast<ReadbackRequest*>(nullptr)) ||
                                     !push(s.generations, uint8_t{0})))
        return nullptr;
    const uint32_t index = countOf(s.requests);
    // A larger index would spill into the generation bits of the handle.
    if (index > indexMask)
        return nullptr;
    auto* request = static_cast<ReadbackRequest*>(heap().alloc(heap().userData, sizeof(ReadbackRequest), 16));
    if (!request)
        return nullptr;
    if (!push(s.requests, request) || (countOf(s.generations) == index && !push(s.generations, uint8_t{0}))) {
        heap().free(heap().userData, request);
        // The request's push may have succeeded before the generation's failed; cutting the count
        // drops the pointer just freed.
        if (countOf(s.requests) > index)
            arrayHeader(s.requests).count = index;
        return nullptr;
    }
    handle = index;
    return request;
}

void* getReadbackRequest(uint32_t handle, uint32_t size, uint32_t deviceSlot) {
    if (size > QVRReadbackStorageSize || deviceSlot >= QVRMaxDevices)
        return nullptr;
    ReadbackState& s = state();
    std::lock_guard lock(s.mutex);
    ReadbackRequest* request = lookup(s, handle);
    // The pointer outlives the lock because each request is its own allocation: growing the array
    // moves pointers, not requests.
    return request ? request->areas[deviceSlot].storage : nullptr;
}

// The notification runs after the mutex is released, on a copy of the
// result, so it may call back into the readback manager.
void completeReadback(uint32_t handle, const void* result32, QVRReadbackReleaseFn releaseFn, uint32_t deviceSlot) {
    if (!validSlot(deviceSlot))
        return;
    ReadbackState& s = state();
    QVRReadbackNotification notification{};
    uint8_t result[QVRReadbackResultSize];
    {
        std::lock_guard lock(s.mutex);
        ReadbackRequest* request = lookup(s, handle);
        if (!request)
            return;
        const uint32_t bit = 1u << deviceSlot;
        if ((request->expectedMask & bit) == 0) {
            logError(readbackCategory, "Readback handle %x does not expect device %u", handle, deviceSlot);
            return;
        }
        if ((request->completedMask & bit) != 0) {
            logError(readbackCategory, "Readback handle %x was already completed by device %u", handle, deviceSlot);
            return;
        }
        DeviceArea& area = request->areas[deviceSlot];
        request->completedMask |= bit;
        std::memcpy(area.result, result32, sizeof area.result);
        area.releaseFn = releaseFn;
        // Copied under the mutex, because once it is released another thread may dispose the
        // request and have it recycled.
        notification = request->notification;
        std::memcpy(result, area.result, sizeof result);
    }
    // Without a callback the result waits for getReadbackResult, and the caller must dispose it.
    if (!notification.callback)
        return;
    // A callback that leaves keep at 0 has its share disposed here. One that disposes the share
    // itself must set keep, or the second disposal is logged as an error.
    uint32_t keep = 0;
    notification.callback(notification.userData, result, &keep);
    if (keep == 0)
        disposeReadback(handle, deviceSlot);
}

} // namespace

uint32_t createReadbackRequest(const QVRReadbackNotification& notification, uint32_t expectedMask) {
    ReadbackState& s = state();
    std::lock_guard lock(s.mutex);
    uint32_t handle = 0;
    ReadbackRequest* request = newRequest(s, handle);
    if (!request) {
        logError(readbackCategory, "Unable to create a readback request");
        return 0;
    }
    std::memset(request, 0, sizeof *request);
    request->expectedMask = expectedMask;
    request->notification = notification;
    return handle;
}

// Recycles whatever the devices have done so far, running neither the notification nor any stored
// release function.
void abandonReadbackRequest(uint32_t handle) {
    ReadbackState& s = state();
    std::lock_guard lock(s.mutex);
    if (ReadbackRequest* request = lookup(s, handle))
        recycle(s, handle, *request);
}

// Reports failure as an all-zero result. keep is ignored, since there is no request to hold on to.
void failReadback(const QVRReadbackNotification& notification) {
    if (!notification.callback)
        return;
    const uint8_t result[QVRReadbackResultSize] = {};
    uint32_t keep = 0;
    notification.callback(notification.userData, result, &keep);
}

uint32_t getReadbackResult(uint32_t handle, uint32_t deviceSlot, void* result32) {
    if (!validSlot(deviceSlot))
        return 0;
    ReadbackState& s = state();
    std::lock_guard lock(s.mutex);
    const ReadbackRequest* request = lookup(s, handle);
    if (!request)
        return 0;
    // Copied even before completion, when the bytes are still zero from creation; the return value
    // tells the two apart. A completed mask of 0b10 returns 1 for slot 1 and 0 for slot 0.
    std::memcpy(result32, request->areas[deviceSlot].result, QVRReadbackResultSize);
    return request->completedMask >> deviceSlot & 1;
}

void disposeReadback(uint32_t handle, uint32_t deviceSlot) {
    if (!validSlot(deviceSlot))
        return;
    ReadbackState& s = state();
    std::lock_guard lock(s.mutex);
    disposeLocked(s, handle, deviceSlot);
}

const IQVRReadbackDeviceInterface readbackDeviceInterface = {getReadbackRequest, completeReadback};

void releaseReadbackRequests() {
    ReadbackState& s = state();
    std::lock_guard lock(s.mutex);
    // Starts past the null entry. Release functions of undisposed shares are not run, and the
    // arrays end up null, so the next request starts again at index 1.
    for (uint32_t i = 1; i < countOf(s.requests); ++i)
        heap().free(heap().userData, s.requests[i]);
    freeArray(heap(), s.requests);
    freeArray(heap(), s.generations);
    freeArray(heap(), s.freeHandles);
}

} // namespace korvalith::render
