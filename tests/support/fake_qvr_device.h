// A render-backend device for the renderer's tests: it records what each
// submission asked of it, answers readbacks when a submission finishes, and
// reports GPU completion only when the test says so (or at once, with auto
// completion on). Safe to drive from the test thread while the renderer's
// completion thread calls it.
#pragma once

#include "korvalith/render/qvr_renderer.h"

#include <time.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace korvalith::render::test {

class FakeQvrDevice {
public:
    struct Execution {
        uint32_t submissionSlot;
        uint64_t listCount;
        uint64_t contextCount;
        std::vector<uint64_t> sortKeys;         // sorted, this device's commands only
        std::vector<uint32_t> readbackHandles;  // in sorted order
        std::vector<QVRResourceHandle> createdBuffers; // in recording order, this device's only
        std::vector<QVRResourceHandle> destroyedBuffers;
    };

    // The renderer must be loaded: the device acquires its interfaces.
    explicit FakeQvrDevice(uint32_t resultTag = 0);
    ~FakeQvrDevice();
    FakeQvrDevice(const FakeQvrDevice&) = delete;
    FakeQvrDevice& operator=(const FakeQvrDevice&) = delete;

    QVRDevice* device() { return &device_; }

    void setAutoComplete(bool on);
    // While closed, executeSubmission waits at its start (the submission
    // stays in state 2).
    void setExecutionGate(bool open);
    // The GPU has finished the slot's work.
    void completeSubmission(uint32_t submissionSlot);

    std::vector<Execution> executions() const;
    std::vector<uint32_t> finishedSlots() const;
    // Waits (up to a generous deadline) until count executions are recorded.
    bool waitForExecutions(size_t count) const;
    int64_t attachedSlot() const;
    uint32_t liveStagingAllocations() const;
    // CPU-time clock of the thread that executes submissions (the
    // renderer's completion thread); false before the first execution.
    bool executingThreadClock(clockid_t& clock) const;

    // Counts readback storages released, with the tag written in them.
    static uint32_t releasedReadbacks();

    // The result record a device writes: its tag, its slot and the handle.
    struct ReadbackResult {
        uint32_t tag;
        uint32_t deviceSlot;
        uint32_t handle;
        uint8_t padding[QVRReadbackResultSize - 12];
    };

private:
    struct Frame;
    static FakeQvrDevice& self(void* userData) { return *static_cast<FakeQvrDevice*>(userData); }
    static void* queryDeviceInterface(void* userData, uint64_t id);
    static void attachDevice(void* userData, uint32_t slot);
    static void detachDevice(void* userData);
    static void executeSubmission(void* userData, uint32_t slot, uint64_t listCount, QVRCommandList* const* lists,
                                  uint64_t contextCount, QVRResourceContext* const* contexts);
    static uint32_t isSubmissionComplete(void* userData, uint32_t slot);
    static void waitSubmission(void* userData, uint32_t slot);
    static void finishSubmission(void* userData, uint32_t slot);
    static QVRStagingAllocator* createStagingAllocator(void* userData, const QVRAllocator* allocator);
    static QVRStagingAllocation* allocateStaging(void* userData, uint64_t size, uint32_t persistent);
    static void* stagingPointer(QVRStagingAllocation* allocation);

    void sortCommands(Execution& execution, uint64_t listCount, QVRCommandList* const* lists);

    QVRDevice device_{};
    IQVRDeviceRenderer renderer_{};
    const uint32_t resultTag_;
    const IQVRCommandSorter* sorter_;
    const IQVRResourceContextHelper* contexts_;
    const IQVRReadbackDeviceInterface* readbacks_;
    const IQVRLayeredResourceTable* resources_;

    std::mutex gateMutex_;
    std::condition_variable gateChanged_;
    bool gateOpen_ = true;

    mutable std::mutex mutex_;
    mutable std::condition_variable executed_;
    bool autoComplete_ = false;
    bool complete_[QVRSubmissionSlotCount] = {};
    int64_t slot_ = -1;
    bool hasClock_ = false;
    clockid_t clock_{};
    std::vector<Execution> executions_;
    std::vector<uint32_t> finished_;
    // Staging made since the last execution, then held per submission slot
    // until it finishes: the GPU reads it until then.
    std::unique_ptr<Frame> pending_;
    std::unique_ptr<Frame> frames_[QVRSubmissionSlotCount];
    std::vector<std::unique_ptr<QVRStagingAllocation>> persistent_;
    std::vector<uint32_t> readbacksOf_[QVRSubmissionSlotCount];
};

} // namespace korvalith::render::test
