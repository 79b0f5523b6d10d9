/*
 * Plugs a scripted device into the renderer through tables of static callbacks, each finding its
 * object again through userData. Staging gathers in pending_ until executeSubmission sorts the
 * lists, stamps readback storage, records an Execution and parks the staging under its submission
 * slot; finishSubmission then frees that staging and answers the readbacks. Tests steer completion
 * and read the records under mutex_, while the execution gate has a mutex of its own. attachDevice
 * must run before executeSubmission, which turns the attached slot into a device mask bit.
 */
#include "fake_qvr_device.h"

#include "korvalith/render/qvr_registry.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

// allocateStaging sizes the vector once, so the address from stagingPointer holds for as long as
// the allocation lives.
struct QVRStagingAllocation {
    std::vector<uint8_t> bytes;
};

namespace korvalith::render::test {
namespace {

// The cast is unchecked, so the name must belong to Table; a lookup that writes nothing yields
// null.
template <typename Table>
const Table* acquire(const char* name) {
    void* block = nullptr;
    qvrGetInterfaceRegistry()->acquireInterface(name, sizeof(Table), &block);
    return static_cast<const Table*>(block);
}

// Shared by all devices in the process and never reset, so a test has to compare values taken
// before and after.
std::atomic<uint32_t> releasedCount{0};

constexpr uint32_t storageMagic = 0x5EADBAC4;

// Counts a storage only if its first four bytes still hold the stamp sortCommands wrote; memcpy
// makes no demand on alignment.
void releaseStorage(void* storage) {
    uint32_t magic = 0;
    std::memcpy(&magic, storage, 4);
    if (magic == storageMagic)
        releasedCount.fetch_add(1);
}

void collectBuffer(void* userData, const void*, QVRResourceHandle handle) {
    static_cast<std::vector<QVRResourceHandle>*>(userData)->push_back(handle);
}

} // namespace

// Raw pointers to these objects are handed out, so each sits behind a unique_ptr and keeps its
// address when the vectors grow.
struct FakeQvrDevice::Frame {
    std::vector<std::unique_ptr<QVRStagingAllocator>> allocators;
    std::vector<std::unique_ptr<QVRStagingAllocation>> allocations;
};

FakeQvrDevice::FakeQvrDevice(uint32_t resultTag)
    : resultTag_(resultTag),
      sorter_(acquire<IQVRCommandSorter>("IQVRCommandSorter")),
      contexts_(acquire<IQVRResourceContextHelper>("IQVRResourceContextHelper")),
      readbacks_(acquire<IQVRReadbackDeviceInterface>("IQVRReadbackDeviceInterface")),
      resources_(acquire<IQVRLayeredResourceTable>("IQVRLayeredResourceTable")),
      pending_(std::make_unique<Frame>()) {
    // Both tables carry this as userData, so the device must stay at one address while the
    // renderer uses it.
    device_.queryDeviceInterface = queryDeviceInterface;
    device_.userData = this;
    renderer_ = {attachDevice,         detachDevice,     executeSubmission,      isSubmissionComplete,
                 waitSubmission,       finishSubmission, createStagingAllocator, this};
}

// Defaulted here because destroying a unique_ptr<Frame> needs the full Frame, which the header
// only declares.
FakeQvrDevice::~FakeQvrDevice() = default;

void* FakeQvrDevice::queryDeviceInterface(void* userData, uint64_t id) {
    return id == QVR_DEVICE_RENDERER_INTERFACE_ID ? &self(userData).renderer_ : nullptr;
}

void FakeQvrDevice::attachDevice(void* userData, uint32_t slot) {
    FakeQvrDevice& d = self(userData);
    const QVRLayerPayloadSize sizes[] = {{0, 80}, {1, 112}, {2, 8},  {3, 104}, {4, 96},
                                         {5, 96}, {6, 224}, {7, 16}, {8, 112}, {9, 112}};
    // The count must match the entries in sizes. slot_ is set only after this call, so
    // attachedSlot never reports a slot before its layer call has returned.
    d.resources_->attachLayer(slot, 10, sizes);
    std::lock_guard lock(d.mutex_);
    d.slot_ = slot;
}

void FakeQvrDevice::detachDevice(void* userData) {
    FakeQvrDevice& d = self(userData);
    std::lock_guard lock(d.mutex_);
    // A slot of -1 means detached, so a repeated detach leaves the resource table alone.
    if (d.slot_ >= 0)
        d.resources_->detachLayer(static_cast<uint32_t>(d.slot_));
    d.slot_ = -1;
}

void FakeQvrDevice::sortCommands(Execution& execution, uint64_t listCount, QVRCommandList* const* lists) {
    uint32_t sizes[2] = {};
    // First pass of two: sizes[0] then bounds the sorted entries and sizes[1] is the scratch space
    // in bytes.
    sorter_->getSortScratchSize(static_cast<uint32_t>(listCount), lists, sizes);
    std::vector<uint8_t> scratch(sizes[1]);
    const QVRCommandEntry* sorted =
        sorter_->sortCommands(static_cast<uint32_t>(listCount), lists, sizes[1], scratch.data());
    // Needs an attached slot from 0 to 31. Slot 2 gives bit 4, so a target mask of 5 is kept and a
    // mask of 3 is skipped.
    const uint32_t bit = 1u << slot_;
    for (uint32_t i = 0; sorted && i < sizes[0]; ++i) {
        if ((qvrTargetDeviceMask(sorted[i].target) & bit) == 0)
            continue;
        execution.sortKeys.push_back(sorted[i].sortKey);
        if (sorted[i].kind != QVRCommandKind_Readback)
            continue;
        const auto* payload = static_cast<const QVRReadbackPayload*>(sorted[i].payload);
        // Recorded even if no storage comes back below, so finishSubmission still answers the
        // handle.
        execution.readbackHandles.push_back(payload->handle);
        if (void* storage = readbacks_->getReadbackRequest(payload->handle, 4, static_cast<uint32_t>(slot_)))
            std::memcpy(storage, &storageMagic, 4);
    }
}

void FakeQvrDevice::executeSubmission(void* userData, uint32_t slot, uint64_t listCount, QVRCommandList* const* lists,
                                      uint64_t contextCount, QVRResourceContext* const* contexts) {
    FakeQvrDevice& d = self(userData);
    {
        // Waits before taking mutex_, so the test can still query the device and open the gate
        // while a submission is held here.
        std::unique_lock gate(d.gateMutex_);
        d.gateChanged_.wait(gate, [&] { return d.gateOpen_; });
    }
    std::lock_guard lock(d.mutex_);
    if (!d.hasClock_)
        d.hasClock_ = pthread_getcpuclockid(pthread_self(), &d.clock_) == 0;
    Execution execution{slot, listCount, contextCount, {}, {}, {}, {}};
    d.sortCommands(execution, listCount, lists);
    const auto count = static_cast<uint32_t>(contextCount);
    d.contexts_->forEachResourceOperation(count, contexts, QVRResourceOpKind_CreateBuffer, 1u << d.slot_,
                                        &execution.createdBuffers, collectBuffer);
    d.contexts_->forEachResourceOperation(count, contexts, QVRResourceOpKind_DestroyBuffer, 1u << d.slot_,
                                        &execution.destroyedBuffers, collectBuffer);
    // Must be copied before the execution is moved into executions_ below.
    d.readbacksOf_[slot] = execution.readbackHandles;
    // Staging made since the last execution now belongs to this slot; pending_ is refilled at once
    // because the staging callbacks dereference it.
    d.frames_[slot] = std::move(d.pending_);
    d.pending_ = std::make_unique<Frame>();
    d.executions_.push_back(std::move(execution));
    d.executed_.notify_all();
}

uint32_t FakeQvrDevice::isSubmissionComplete(void* userData, uint32_t slot) {
    FakeQvrDevice& d = self(userData);
    std::lock_guard lock(d.mutex_);
    return d.autoComplete_ || d.complete_[slot];
}

void FakeQvrDevice::waitSubmission(void*, uint32_t) {}

// Answers the slot's readbacks outside the device's lock: a notification
// may call back into the test.
void FakeQvrDevice::finishSubmission(void* userData, uint32_t slot) {
    FakeQvrDevice& d = self(userData);
    std::vector<uint32_t> handles;
    uint32_t deviceSlot;
    {
        std::lock_guard lock(d.mutex_);
        // The swap empties the slot's list, so a handle is answered once per execution.
        handles.swap(d.readbacksOf_[slot]);
        deviceSlot = static_cast<uint32_t>(d.slot_);
        // Cleared so that the slot's next submission starts out incomplete.
        d.complete_[slot] = false;
        d.frames_[slot].reset();
        d.finished_.push_back(slot);
    }
    for (uint32_t handle : handles) {
        const ReadbackResult result{d.resultTag_, deviceSlot, handle, {}};
        d.readbacks_->completeReadback(handle, &result, releaseStorage, deviceSlot);
    }
}

QVRStagingAllocator* FakeQvrDevice::createStagingAllocator(void* userData, const QVRAllocator*) {
    FakeQvrDevice& d = self(userData);
    std::lock_guard lock(d.mutex_);
    // The allocator carries the device as userData, which allocateStaging needs; it lives until
    // the submission it ends up in finishes.
    auto allocator = std::make_unique<QVRStagingAllocator>(QVRStagingAllocator{allocateStaging, stagingPointer, &d});
    d.pending_->allocators.push_back(std::move(allocator));
    return d.pending_->allocators.back().get();
}

QVRStagingAllocation* FakeQvrDevice::allocateStaging(void* userData, uint64_t size, uint32_t persistent) {
    FakeQvrDevice& d = self(userData);
    std::lock_guard lock(d.mutex_);
    auto allocation = std::make_unique<QVRStagingAllocation>();
    allocation->bytes.resize(size);
    // Persistent allocations last as long as the device; others join whichever frame is pending
    // now, even if their allocator came from an earlier one.
    auto& owner = persistent ? d.persistent_ : d.pending_->allocations;
    owner.push_back(std::move(allocation));
    return owner.back().get();
}

void* FakeQvrDevice::stagingPointer(QVRStagingAllocation* allocation) { return allocation->bytes.data(); }

void FakeQvrDevice::setAutoComplete(bool on) {
    std::lock_guard lock(mutex_);
    autoComplete_ = on;
}

void FakeQvrDevice::setExecutionGate(bool open) {
    std::lock_guard lock(gateMutex_);
    gateOpen_ = open;
    gateChanged_.notify_all();
}

void FakeQvrDevice::completeSubmission(uint32_t submissionSlot) {
    std::lock_guard lock(mutex_);
    // The modulo accepts running submission numbers: QVRSubmissionSlotCount itself marks slot 0.
    complete_[submissionSlot % QVRSubmissionSlotCount] = true;
}

std::vector<FakeQvrDevice::Execution> FakeQvrDevice::executions() const {
    std::lock_guard lock(mutex_);
    return executions_;
}

std::vector<uint32_t> FakeQvrDevice::finishedSlots() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

bool FakeQvrDevice::waitForExecutions(size_t count) const {
    std::unique_lock lock(mutex_);
    // Returns false if 60 seconds pass first; more executions than asked for also satisfy it.
    return executed_.wait_for(lock, std::chrono::seconds(60), [&] { return executions_.size() >= count; });
}

int64_t FakeQvrDevice::attachedSlot() const {
    std::lock_guard lock(mutex_);
    return slot_;
}

uint32_t FakeQvrDevice::liveStagingAllocations() const {
    std::lock_guard lock(mutex_);
    // Adds persistent, pending and unfinished allocations: 1, 2 and 3 give 6. Allocators are not
    // counted.
    size_t live = persistent_.size() + pending_->allocations.size();
    for (const auto& frame : frames_)
        if (frame)
            live += frame->allocations.size();
    return static_cast<uint32_t>(live);
}

bool FakeQvrDevice::executingThreadClock(clockid_t& clock) const {
    std::lock_guard lock(mutex_);
    clock = clock_;
    return hasClock_;
}

uint32_t FakeQvrDevice::releasedReadbacks() { return releasedCount.load(); }

} // namespace korvalith::render::test
