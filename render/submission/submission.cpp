// Locks: the submission lock guards the free list, the queue, the slots'
// arrays while they are filled or emptied, and the two counters; a slot's
// mutex guards its generation and state. No code holds both at once. The
// in-flight list belongs to the completion thread alone.
#include "render/submission/submission.h"

#include "render/commands/command_list.h"
#include "render/contexts/resource_context.h"
#include "render/renderer/device_registry.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace korvalith::render {
namespace {

// Ends the free list, and in completionThread also means that nothing was dequeued.
constexpr uint32_t endOfList = 0xFFFFFFFF;

struct SubmissionSlot {
    // Upper half of the submission id. It rises on completion, not on submit, so ids of finished
    // work stop matching their slot.
    uint32_t generation = 0;
    QVRSubmissionState state = QVRSubmissionState_Invalid;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<QVRResourceContext*> contexts;
    std::vector<QVRCommandList*> lists;
    uint32_t nextFree = endOfList;
};

struct Submissions {
    SubmissionSlot slots[QVRSubmissionSlotCount];
    std::mutex lock;
    std::condition_variable slotFreed;
    std::condition_variable work;
    std::condition_variable completed;
    uint32_t freeHead = endOfList;
    std::deque<uint32_t> queue;
    std::deque<uint32_t> inFlight; // completion thread only
    uint32_t submittedCount = 0;
    uint32_t completedCount = 0;
    bool running = false;
    std::thread thread;
};

Submissions& submissions() {
    // Never deleted, so no destructor runs at process exit; destroying a std::thread that is still
    // joinable would terminate the program.
    static auto* state = new Submissions();
    return *state;
}

void setState(SubmissionSlot& slot, QVRSubmissionState state) {
    // The state changes under the mutex that waiters hold while testing it, so none can miss the
    // wake-up between its test and its sleep.
    std::lock_guard lock(slot.mutex);
    slot.state = state;
    slot.changed.notify_all();
}

bool deviceFinished(uint32_t deviceSlot, uint32_t slot) {
    IQVRDeviceRenderer* device = deviceRendererAt(deviceSlot);
    // An empty device slot counts as finished; otherwise it would hold every submission in flight
    // forever.
    return !device || device->isSubmissionComplete(device->userData, slot) != 0;
}

void complete(Submissions& s, uint32_t index) {
    for (uint32_t d = 0; d < QVRMaxDevices; ++d)
        if (IQVRDeviceRenderer* device = deviceRendererAt(d))
            device->finishSubmission(device->userData, index);
    SubmissionSlot& slot = s.slots[index];
    {
        // The generation must rise before the slot joins the free list below. In the other order
        // submit could take the slot, read the old generation and hand out an id already in use.
        std::lock_guard lock(slot.mutex);
        ++slot.generation;
        slot.state = QVRSubmissionState_Complete;
        slot.changed.notify_all();
    }
    std::lock_guard lock(s.lock);
    slot.contexts.clear();
    slot.lists.clear();
    slot.nextFree = s.freeHead;
    s.freeHead = index;
    ++s.completedCount;
    // One freed slot can serve one submitter, so one is woken; waitIdle callers each have their
    // own target, so all of those are.
    s.slotFreed.notify_one();
    s.completed.notify_all();
}

// Later entries may complete before earlier ones.
void scanInFlight(Submissions& s) {
    for (auto it = s.inFlight.begin(); it != s.inFlight.end();) {
        bool finished = true;
        for (uint32_t d = 0; d < QVRMaxDevices && finished; ++d)
            finished = deviceFinished(d, *it);
        if (!finished) {
            ++it;
            continue;
        }
        const uint32_t index = *it;
        it = s.inFlight.erase(it);
        complete(s, index);
    }
}

// Devices record the work, then contexts and lists go back to their pools:
// a device copies during executeSubmission whatever it needs later.
void execute(Submissions& s, uint32_t index) {
    // The arrays are read without the submission lock: the slot is off both the queue and the free
    // list, so no submitter can refill them.
    SubmissionSlot& slot = s.slots[index];
    setState(slot, QVRSubmissionState_Executing);
    {
        std::lock_guard registryLock(deviceRegistryLock());
        for (uint32_t d = 0; d < QVRMaxDevices; ++d)
            if (IQVRDeviceRenderer* device = deviceRendererAt(d))
                device->executeSubmission(device->userData, index, slot.lists.size(), slot.lists.data(),
                                          slot.contexts.size(), slot.contexts.data());
        for (QVRCommandList* list : slot.lists)
            recycleCommandList(list);
        for (QVRResourceContext* context : slot.contexts)
            recycleResourceContext(context);
    }
    // By the time Executed is visible, the lists and contexts have been recycled. The slot still
    // holds their pointers until complete clears them, so they must not be used from here on.
    s.inFlight.push_back(index);
    setState(slot, QVRSubmissionState_Executed);
}

// Polls without sleeping while anything is in flight; after running is
// cleared it still drains the queue and the in-flight list.
void completionThread() {
    Submissions& s = submissions();
    for (;;) {
        scanInFlight(s);
        uint32_t next = endOfList;
        {
            std::unique_lock lock(s.lock);
            // The lock is dropped before execute, so submitters can queue more work while devices
            // record. One entry is taken per round, with a scan of the in-flight list in between.
            while (s.queue.empty() && s.inFlight.empty() && s.running)
                s.work.wait(lock);
            if (!s.queue.empty()) {
                next = s.queue.front();
                s.queue.pop_front();
            } else if (s.inFlight.empty()) {
                return;
            }
        }
        if (next != endOfList)
            execute(s, next);
        else
            std::this_thread::yield();
    }
}

// Drops null entries and keeps the order: {a, null, b} becomes {a, b}. With a count of 0 the
// source array is not touched and may be null.
template <typename T>
void copyPresent(std::vector<T*>& into, uint32_t count, T* const* from) {
    into.clear();
    for (uint32_t i = 0; i < count; ++i)
        if (from[i])
            into.push_back(from[i]);
}

} // namespace

void startSubmissions() {
    Submissions& s = submissions();
    {
        std::lock_guard lock(s.lock);
        // Chains each slot to the next, 0 to 1 to 2 and so on, with the last ending the list.
        // Generations are left alone, so ids from before a restart still read as complete.
        for (uint32_t i = 0; i < QVRSubmissionSlotCount; ++i)
            s.slots[i].nextFree = i + 1 < QVRSubmissionSlotCount ? i + 1 : endOfList;
        s.freeHead = 0;
        // Set before the thread starts, which would otherwise find nothing to do and return at
        // once.
        s.running = true;
    }
    s.thread = std::thread(completionThread);
}

void stopSubmissions() {
    Submissions& s = submissions();
    {
        std::lock_guard lock(s.lock);
        s.running = false;
        s.work.notify_all();
    }
    if (s.thread.joinable())
        s.thread.join();
}

QVRSubmissionId submit(uint32_t contextCount, QVRResourceContext* const* contexts, uint32_t listCount,
                       QVRCommandList* const* lists) {
    Submissions& s = submissions();
    std::unique_lock lock(s.lock);
    // Blocks while all slots are taken, until the completion thread frees one. Calling this on
    // that thread could therefore deadlock.
    s.slotFreed.wait(lock, [&] { return s.freeHead != endOfList; });
    const uint32_t index = s.freeHead;
    SubmissionSlot& slot = s.slots[index];
    uint32_t generation;
    {
        // The slot is free, so the completion thread no longer touches its
        // generation; the slot mutex keeps readers of it ordered.
        std::lock_guard slotLock(slot.mutex);
        // The slot mutex is taken inside the submission lock here. Code holding a slot mutex must
        // not take the submission lock, or the two orders could deadlock.
        generation = slot.generation;
        slot.state = QVRSubmissionState_Queued;
    }
    copyPresent(slot.contexts, contextCount, contexts);
    copyPresent(slot.lists, listCount, lists);
    s.queue.push_back(index);
    s.freeHead = slot.nextFree;
    ++s.submittedCount;
    s.work.notify_all();
    // Generation 3 in slot 1 gives 0x300000001. The very first id is 0, so 0 cannot serve as a "no
    // submission" value.
    return uint64_t{generation} << 32 | index;
}

void submitAndWait(uint32_t contextCount, QVRResourceContext* const* contexts, uint32_t listCount,
                   QVRCommandList* const* lists) {
    // Returns once the devices have recorded the work, which they may not have finished. On the
    // completion thread it would wait for itself.
    waitSubmission(submit(contextCount, contexts, listCount, lists), QVRSubmissionState_Executed);
}

void prepareSubmit() {}

void waitIdle() {
    Submissions& s = submissions();
    std::unique_lock lock(s.lock);
    const uint32_t target = s.submittedCount;
    // The signed difference survives wrap-around of the counters: with target 2 and completedCount
    // 0xFFFFFFFF it is -3, so the wait goes on; at 2 it is 0 and ends.
    s.completed.wait(lock, [&] { return static_cast<int32_t>(s.completedCount - target) >= 0; });
}

QVRSubmissionState getSubmissionState(QVRSubmissionId id) {
    const uint32_t index = static_cast<uint32_t>(id);
    if (index >= QVRSubmissionSlotCount)
        return QVRSubmissionState_Invalid;
    const uint32_t generation = static_cast<uint32_t>(id >> 32);
    SubmissionSlot& slot = submissions().slots[index];
    std::lock_guard lock(slot.mutex);
    // A generation ahead of the slot's has not been handed out yet; one behind it belongs to
    // finished work, even if the slot is now busy with a later submission.
    if (slot.generation < generation)
        return QVRSubmissionState_Invalid;
    if (slot.generation > generation)
        return QVRSubmissionState_Complete;
    return slot.state;
}

// Completion raises the generation, so any minState up to 4 ends there.
void waitSubmission(QVRSubmissionId id, int32_t minState) {
    const uint32_t index = static_cast<uint32_t>(id);
    if (index >= QVRSubmissionSlotCount)
        return;
    const uint32_t generation = static_cast<uint32_t>(id >> 32);
    SubmissionSlot& slot = submissions().slots[index];
    std::unique_lock lock(slot.mutex);
    // The generation is tested as well because the slot may be reused before this thread wakes,
    // and its state would then describe another submission.
    slot.changed.wait(lock, [&] {
        return slot.generation != generation || static_cast<int32_t>(slot.state) >= minState;
    });
}

} // namespace korvalith::render
