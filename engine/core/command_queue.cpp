/*
 * Turns host calls on a handle into queued records and replays them for the render loop. A push,
 * flush, label, stop or resource switch is checked and converted in the calling function, then
 * appended under the handle mutex; runQueuedCommands later pops the records in order and turns
 * them into jobs, loop state or new budgets. A synchronous stop or switch may park its caller on
 * doneCondition until signalWaiter clears the handle's single waiterKind slot. Finished outputs
 * bypass the queue and are fetched under a mutex of their own.
 */
#include "engine/core/command_queue.h"

#include "engine/core/backend_hooks.h"
#include "engine/core/binary_view.h"
#include "engine/core/compute_job.h"
#include "engine/core/handle.h"

#include <chrono>
#include <cstring>

using namespace korvalith;
using namespace korvalith::engine;

namespace korvalith::engine {

uint64_t steadyMicroseconds() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) / 1000;
}

void initCommandQueue(CommandQueue& queue, KorvalithContext_* context) {
    queue.context = context;
    queue.head = queue.tail = nullptr;
    queue.oldestInline = 0;
    queue.inlineInUse = 0;
}

namespace {

bool isInlineRecord(const CommandQueue& queue, const HandleCommand* record) {
    return record >= queue.inlineRecords && record < queue.inlineRecords + kInlineCommands;
}

// A zeroed record at the tail; null when an overflow record cannot be
// allocated (nothing is queued then).
HandleCommand* appendCommand(CommandQueue& queue, uint32_t kind) {
    HandleCommand* record;
    if (queue.inlineInUse < kInlineCommands) {
        // The free slot follows the newest one in use, wrapping round: with oldestInline 30 and 5
        // in use it is (30 + 5) % 32 = 3.
        record = &queue.inlineRecords[(queue.oldestInline + queue.inlineInUse) % kInlineCommands];
        ++queue.inlineInUse;
    } else {
        // Overflow starts only when all 32 slots are taken. Once a slot is free again the next
        // command goes inline, even behind overflow records; the links, not the storage, keep the
        // order.
        record = static_cast<HandleCommand*>(hostMalloc(*queue.context, sizeof(HandleCommand), 8));
        if (record == nullptr) return nullptr;
    }
    std::memset(static_cast<void*>(record), 0, sizeof(HandleCommand));
    record->kind = kind;
    // prevLink holds the address of the pointer that leads to this record, either the
    // predecessor's next or queue.head, so an empty queue needs no special case.
    record->prevLink = queue.tail != nullptr ? &queue.tail->next : &queue.head;
    *record->prevLink = record;
    queue.tail = record;
    return record;
}

// Unlinks the head record. Inline records leave in ring order because the
// queue is strictly FIFO; overflow records are freed.
void dropHead(CommandQueue& queue) {
    // The queue must not be empty. Whatever is still wanted from the record has to be copied out
    // first, since its slot can be reused, or its memory is freed, from here on.
    HandleCommand* record = queue.head;
    queue.head = record->next;
    if (queue.head != nullptr) queue.head->prevLink = &queue.head;
    else queue.tail = nullptr;
    if (isInlineRecord(queue, record)) {
        queue.oldestInline = (queue.oldestInline + 1) % kInlineCommands;
        --queue.inlineInUse;
    } else {
        hostFree(*queue.context, record);
    }
}

void wakeIdleLoop(KorvalithHandle_& handle, uint32_t stateMask) {
    if (handle.loop.stateWord & stateMask) handle.loop.workCondition.notify_all();
}

// Waits on the done condition as the given waiter; 21 when another
// synchronous caller already waits.
KorvalithErrorCode waitAsWaiter(KorvalithHandle_& handle, std::unique_lock<std::mutex>& lock, uint32_t kind) {
    // Called from the loop's own thread (a host callback), waiting would
    // wait for itself; called from a callback of another handle of the
    // context, it would hold the render lock that the loop needs to finish
    // its step. The command is queued and carried out in due course.
    if (runsRenderLoopOf(handle) || RenderLock::heldBy(*handle.context)) return KorvalithErrorCode_None;
    // There is one waiter slot per handle, so a second synchronous caller is refused only the
    // wait; a command it queued beforehand stays queued.
    if (handle.loop.waiterKind != Waiter_None) return KorvalithErrorCode_WaitPending;
    handle.loop.waiterKind = kind;
    // The wait gives up the handle mutex, which the loop needs to run the command, and takes it
    // again on wake-up. Testing waiterKind sends a spurious wake-up back to sleep.
    handle.loop.doneCondition.wait(lock, [&] { return handle.loop.waiterKind != kind; });
    return KorvalithErrorCode_None;
}

// The loop's side of a switch: the first block takes effect now, the second is only stored with
// its delay. Clearing the suspended bit means a switch also takes the handle out of suspension.
// The mutex is released midway, while the budgets are applied.
void handleSwitchHard(KorvalithHandle_& handle, const SwitchHardCommand& command,
                      std::unique_lock<std::mutex>& lock) {
    handle.resources.currentResources = command.now;
    handle.loop.deviceCheck = 1;
    handle.loop.stateWord &= ~HandleState_Suspended;
    if (command.delayMicroseconds != 0) {
        // A synchronous delayed switch still pending is overtaken: its
        // later block will never be applied, so its caller stops waiting.
        if (handle.resources.delaySeconds != 0 && handle.resources.delayedSync) {
            // delayedSync matters here: if the pending switch was asynchronous, a caller waiting
            // as Waiter_SwitchHardDelayed belongs to this or a later command and must go on
            // waiting.
            signalWaiter(handle, Waiter_SwitchHardDelayed);
        }
        // A non-zero delaySeconds marks a switch as pending; 250000 microseconds become 0.25. The
        // start is the time of the host's call, not the moment the loop reached the command.
        handle.resources.delaySeconds = static_cast<float>(command.delayMicroseconds * 1e-6);
        handle.resources.delayStartMicroseconds = command.timeMicroseconds;
        handle.resources.pendingResources = command.later;
        handle.resources.delayedSync = command.asynchronous == 0;
    }
    // New budgets may evict; the host hears of it through the switch
    // itself, not through BudgetExceeded.
    applyBudgetsUnlocked(handle, lock, command.now, true);
    // An immediate switch releases its caller once the budgets have been applied. The caller of a
    // delayed one stays parked until Waiter_SwitchHardDelayed is signalled.
    if (command.delayMicroseconds == 0 && command.asynchronous == 0) signalWaiter(handle, Waiter_SwitchHard);
}

void runCommand(KorvalithHandle_& handle, const HandleCommand& command) {
    switch (command.kind) {
    case CommandType_PushOutputs:
        appendOutputJob(handle, command.pushOutputs);
        break;
    case CommandType_PushSetInput:
        appendInputPush(handle, command.pushSetInput);
        break;
    case CommandType_Flush:
        flushJobs(handle);
        break;
    case CommandType_Stop:
        // The loop ends once this pass has decided (it may still apply a
        // delayed switch); its state word is cleared and a synchronous
        // caller released only then.
        handle.loop.stopPending = true;
        // The |= keeps an earlier synchronous stop on record when an asynchronous one is run after
        // it.
        handle.loop.stopWaited |= command.stopAsynchronous == 0;
        break;
    case CommandType_SyncLabel:
        // The label shows that the loop has got as far as this command. Pushes queued before it
        // have been handled by then, but their jobs may still be waiting to be computed.
        handle.loop.syncLabel.store(command.label, std::memory_order_relaxed);
        break;
    default:
        break;
    }
}

uint32_t outputTypeOf(const KorvalithHandle_& handle, uint64_t output) {
    return handle.graph.mainState.view.outputRecord(output).valueType;
}

} // namespace

void signalWaiter(KorvalithHandle_& handle, uint32_t kind) {
    if (handle.loop.waiterKind != kind) return;
    handle.loop.waiterKind = Waiter_None;
    handle.loop.doneCondition.notify_all();
}

void applyBudgetsUnlocked(KorvalithHandle_& handle, std::unique_lock<std::mutex>& lock,
                          const KorvalithHardResources_& resources, bool holdNotice) {
    // Taking the render lock with the handle mutex held would reverse the lock order. Other
    // threads can queue commands or change the loop state meanwhile, so callers must read that
    // state afresh afterwards.
    lock.unlock();
    {
        const RenderLock shared(*handle.context);
        // Held back for this handle only: the context's callback table,
        // which other handles and the host use meanwhile, is left alone.
        handle.resources.budgetNoticeHeld = holdNotice;
        applyMemoryBudgets(handle.caches.budget, resources);
        handle.resources.budgetNoticeHeld = false;
    }
    lock.lock();
}

void runQueuedCommands(KorvalithHandle_& handle, std::unique_lock<std::mutex>& lock) {
    CommandQueue& queue = handle.loop.commands;
    // The head is read afresh each time round, because a resource switch releases the mutex: a
    // command queued during it is run in this same call.
    while (queue.head != nullptr) {
        // The handler may read the record (a copy keeps it simple: the
        // record is recycled as soon as it leaves the queue).
        HandleCommand command;
        std::memcpy(static_cast<void*>(&command), queue.head, sizeof(HandleCommand));
        dropHead(queue);
        if (command.kind == CommandType_SwitchHard) handleSwitchHard(handle, command.switchHard, lock);
        else runCommand(handle, command);
    }
}

void destroyCommandQueue(KorvalithHandle_& handle) {
    CommandQueue& queue = handle.loop.commands;
    while (queue.head != nullptr) {
        // The handlers are not run here, so a prepared job has no other owner. A list used in
        // place belongs to the caller and is left alone.
        if (queue.head->kind == CommandType_PushOutputs && queue.head->pushOutputs.prepared != nullptr)
            freeJob(handle, queue.head->pushOutputs.prepared);
        dropHead(queue);
    }
}

} // namespace korvalith::engine

namespace korvalith::engine {

// Settles the outputs in one of three forms before the mutex is taken: no list (only the number of
// all outputs is queued), a pointer to the caller's indices, or job storage with the indices
// already in it. UIDs take the last form, as they have to be translated. A refused argument leaves
// the queue untouched.
KorvalithErrorCode handlePushOutputs(KorvalithHandle_* handle, uint32_t flags,
                                                               const uint32_t* list, uint32_t count,
                                                               uint64_t userValue) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    const EngineBinaryView& view = handle->graph.mainState.view;
    PushOutputsCommand command{};
    command.flags = flags;
    command.userValue = userValue;
    if (list == nullptr) {
        command.count = view.outputCount;
    } else if (flags & KorvalithHandleFlag_ByUid) {
        if (count == 0) return KorvalithErrorCode_EmptyList;
        ComputeJob* job = allocateOutputJob(*handle, count);
        if (job == nullptr) return KorvalithErrorCode_InvalidArgument;
        for (uint32_t i = 0; i < count; ++i) {
            const std::optional<uint64_t> index = findOutputRecord(view, list[i]);
            if (!index) {
                freeJob(*handle, job);
                return KorvalithErrorCode_UnknownUID;
            }
            job->outputList[i] = static_cast<uint32_t>(*index);
        }
        command.count = count;
        command.prepared = job;
    } else {
        for (uint32_t i = 0; i < count; ++i)
            if (list[i] >= view.outputCount) return KorvalithErrorCode_IndexOutOfRange;
        if ((flags & (KorvalithHandleFlag_ListInPlace | KorvalithHandleFlag_ByUid)) ==
            KorvalithHandleFlag_ListInPlace) {
            // Only the address is queued, so the array must stay alive until the loop has run this
            // command.
            command.list = list;
            command.count = count;
        } else {
            // An empty list is refused when it has to be copied. Used in place it is accepted and
            // becomes a job without outputs, which runJobStep reports done at once.
            if (count == 0) return KorvalithErrorCode_EmptyList;
            ComputeJob* job = allocateOutputJob(*handle, count);
            if (job == nullptr) return KorvalithErrorCode_InvalidArgument;
            // The product is taken in 64 bits: 1073741824 indices need 4294967296 bytes, which
            // would wrap to 0 in 32 bits.
            std::memcpy(job->outputList, list, 4 * uint64_t(count));
            command.count = count;
            command.prepared = job;
        }
    }

    std::lock_guard lock(handle->loop.commands.mutex);
    HandleCommand* record = appendCommand(handle->loop.commands, CommandType_PushOutputs);
    if (record == nullptr) {
        // No record took the job over, so it is still this function's to free.
        if (command.prepared != nullptr) freeJob(*handle, command.prepared);
        return KorvalithErrorCode_InvalidArgument;
    }
    record->pushOutputs = command;
    // A suspended loop is not woken for an output push, unlike for a stop or a resource switch.
    wakeIdleLoop(*handle, HandleState_IdleWaiting);
    return KorvalithErrorCode_None;
}

// Packs the value into at most four words according to its type. What a null value means depends
// on the flags: with LookAhead it names the input without giving a value, otherwise it is accepted
// only for an image. Nothing is queued on a type mismatch.
KorvalithErrorCode handlePushSetInput(KorvalithHandle_* handle, uint32_t flags,
                                                                uint32_t input, uint32_t type, const void* value,
                                                                void* userValue) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    if (input >= handle->graph.mainState.view.inputCount) return KorvalithErrorCode_IndexOutOfRange;
    const uint32_t inputType = binary::inputRecordType(inputRecordOf(*handle, input).head);

    PushSetInputCommand command{};
    command.flags = flags;
    command.input = input;
    command.userValue = reinterpret_cast<uint64_t>(userValue);
    const uint8_t* fontBytes = nullptr;
    uint32_t fontLength = 0;
    uint32_t fontFace = 0;
    if (value != nullptr) {
        if (type != inputType) return KorvalithErrorCode_TypeMismatch;
        if (type > KorvalithIOType_Last) return KorvalithErrorCode_InputValueRejected;
        command.wordCount = binary::valueWordsOfType(type);
        if (type == KorvalithIOType_Image || type == KorvalithIOType_String) {
            const uint64_t pointer = reinterpret_cast<uint64_t>(value);
            // The words hold the address itself, so what it points to is not copied at the push.
            std::memcpy(command.words, &pointer, 8);
        } else if (type == KorvalithIOType_Font) {
            struct FontValue {
                const uint8_t* bytes;
                uint32_t length;
                uint32_t index;
            } font;
            std::memcpy(&font, value, sizeof(font));
            fontBytes = font.bytes;
            fontLength = font.length;
            command.words[0] = fontBytes != nullptr ? murmurHash3(fontBytes, fontLength, 0) : 0;
            command.words[1] = font.index;
            fontFace = font.index;
        } else {
            std::memcpy(command.words, value, 4 * command.wordCount);
        }
    } else if (flags & KorvalithHandleFlag_LookAhead) {
        // wordCount stays 0 in this branch, so writeJobInputs will copy nothing for it, while
        // addInputEntry still marks the nodes that depend on the input.
        if (type == KorvalithIOType_Image && inputType != KorvalithIOType_Image)
            return KorvalithErrorCode_TypeMismatch;
    } else {
        if (type != KorvalithIOType_Image) return KorvalithErrorCode_InvalidArgument;
        if (inputType != KorvalithIOType_Image) return KorvalithErrorCode_TypeMismatch;
        command.wordCount = 2; // a null image clears the input
    }

    std::lock_guard lock(handle->loop.commands.mutex);
    KorvalithErrorCode result = KorvalithErrorCode_None;
    if (inputType == KorvalithIOType_Font && value != nullptr) {
        // The input names the font by the key the cache gave it: its hash,
        // unless another font's bytes already have that hash.
        const FontCacheEntry* font = pushFontLocked(*handle, fontBytes, fontLength, command.words[0], fontFace);
        if (font != nullptr) command.words[0] = font->key;
        else result = KorvalithErrorCode_InputValueRejected; // queued all the same
    }
    HandleCommand* record = appendCommand(handle->loop.commands, CommandType_PushSetInput);
    if (record == nullptr) return KorvalithErrorCode_InvalidArgument;
    record->pushSetInput = command;
    return result;
}

// A flush takes its place in the queue like any other command, so it drops the jobs of pushes made
// before it and leaves those made after it alone.
KorvalithErrorCode handleFlush(KorvalithHandle_* handle) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    std::lock_guard lock(handle->loop.commands.mutex);
    if (appendCommand(handle->loop.commands, CommandType_Flush) == nullptr) return KorvalithErrorCode_InvalidArgument;
    return KorvalithErrorCode_None;
}

KorvalithErrorCode handleSyncSetLabel(KorvalithHandle_* handle, uint64_t label) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    std::lock_guard lock(handle->loop.commands.mutex);
    HandleCommand* record = appendCommand(handle->loop.commands, CommandType_SyncLabel);
    if (record == nullptr) return KorvalithErrorCode_InvalidArgument;
    record->label = label;
    return KorvalithErrorCode_None;
}

KorvalithErrorCode handleSyncGetLabel(KorvalithHandle_* handle, uint64_t* out) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    if (out == nullptr) return KorvalithErrorCode_InvalidArgument;
    *out = handle->loop.syncLabel.load(std::memory_order_relaxed);
    return KorvalithErrorCode_None;
}

KorvalithErrorCode handleStop(KorvalithHandle_* handle, uint32_t asynchronous) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    std::unique_lock lock(handle->loop.commands.mutex);
    // A loop that is not running gets no stop record, so none is left behind for a later run.
    if (handle->loop.stateWord & HandleState_Running) {
        HandleCommand* record = appendCommand(handle->loop.commands, CommandType_Stop);
        if (record == nullptr) return KorvalithErrorCode_InvalidArgument;
        record->stopAsynchronous = asynchronous;
    }
    if (handle->loop.stateWord & HandleState_OwnThread) {
        // A suspended loop has to be woken too, so that it can get to the stop record.
        wakeIdleLoop(*handle, HandleState_IdleWaiting | HandleState_Suspended);
        if (asynchronous == 0) return waitAsWaiter(*handle, lock, Waiter_Stop);
    }
    return KorvalithErrorCode_None;
}

KorvalithErrorCode handleSwitchHard(KorvalithHandle_* handle, uint32_t asynchronous,
                                                              const KorvalithHardResources_* now,
                                                              const KorvalithHardResources_* later,
                                                              uint32_t delayMicroseconds) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    if (handle->context->noDevice) return KorvalithErrorCode_NoDevice;
    std::unique_lock lock(handle->loop.commands.mutex);
    HandleCommand* record = appendCommand(handle->loop.commands, CommandType_SwitchHard);
    if (record == nullptr) return KorvalithErrorCode_InvalidArgument;
    // The queued record is filled in place. The mutex is held until its fields are set, so the
    // loop cannot see it half written.
    SwitchHardCommand& command = record->switchHard;
    command.asynchronous = asynchronous;
    command.delayMicroseconds = delayMicroseconds;
    // A missing block stands for the handle's initial resources, not for those in force now.
    command.now = now != nullptr ? *now : handle->resources.initialResources;
    if (delayMicroseconds != 0) {
        command.later = later != nullptr ? *later : handle->resources.initialResources;
        command.timeMicroseconds = steadyMicroseconds();
    }
    if (handle->loop.stateWord & HandleState_OwnThread) {
        wakeIdleLoop(*handle, HandleState_IdleWaiting | HandleState_Suspended);
        // The waiter kind follows the delay, so a caller with a delayed block is not released when
        // only the first block has been applied.
        if (asynchronous == 0)
            return waitAsWaiter(*handle, lock, delayMicroseconds != 0 ? Waiter_SwitchHardDelayed : Waiter_SwitchHard);
    }
    return KorvalithErrorCode_None;
}

KorvalithErrorCode handleGetState(KorvalithHandle_* handle, uint64_t* jobUserValue,
                                                            uint32_t* state) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    std::lock_guard lock(handle->loop.commands.mutex);
    const uint32_t word = handle->loop.stateWord;
    uint32_t reported = word & (HandleState_Running | HandleState_OwnThread);
    if (word & HandleState_Suspended) reported |= KorvalithHandleState_Suspended;
    if (word & HandleState_KeepAlive) reported |= KorvalithHandleState_KeepAlive;
    // Idle speaks of jobs only. Right after a push to an idle handle both Idle and CommandsQueued
    // are reported, as the loop has yet to turn the command into a job.
    if (handle->loop.jobs == nullptr) reported |= KorvalithHandleState_Idle;
    if (!handle->loop.commands.empty()) reported |= KorvalithHandleState_CommandsQueued;
    if (state != nullptr) *state = reported;
    const ComputeJob* head = handle->loop.jobs;
    if (jobUserValue != nullptr) *jobUserValue = head != nullptr && !head->isInputJob() ? head->userValue : 0;
    return KorvalithErrorCode_None;
}

KorvalithErrorCode handleGetOutputs(KorvalithHandle_* handle, uint32_t flags,
                                                              uint32_t first, uint32_t count, void* out) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    const EngineBinaryView& view = handle->graph.mainState.view;
    if (flags & KorvalithHandleFlag_Values) count = 1;
    uint64_t firstIndex = first;
    if (flags & KorvalithHandleFlag_ByUid) {
        const std::optional<uint64_t> index = findOutputRecord(view, first);
        if (!index) return KorvalithErrorCode_UnknownUID;
        firstIndex = *index;
        count = 1;
    } else if (uint64_t(first) + count > view.outputCount) {
        return KorvalithErrorCode_IndexOutOfRange;
    }
    if (out == nullptr || count == 0) return KorvalithErrorCode_InvalidArgument;

    std::lock_guard lock(handle->outputs.mutex);
    if (flags & KorvalithHandleFlag_Values) {
        const uint32_t words = outputTypeOf(*handle, firstIndex) == KorvalithIOType_Image
                                   ? 0
                                   : binary::valueWordsOfType(outputTypeOf(*handle, firstIndex));
        const uint32_t type = outputTypeOf(*handle, firstIndex);
        if (words == 0 || type == KorvalithIOType_String || type == KorvalithIOType_Font)
            return KorvalithErrorCode_TypeMismatch;
        // Reading a value leaves the slot's state as it is, so it can be read repeatedly, unlike a
        // texture.
        std::memcpy(out, handle->outputs.slots[firstIndex].value, 4 * words);
        return KorvalithErrorCode_None;
    }
    auto* textures = static_cast<uint8_t*>(out);
    // Slots are handed over one at a time: when the second of three is not ready, the first
    // texture has already been written to out and marked taken.
    for (uint32_t i = 0; i < count; ++i) {
        OutputSlot& slot = handle->outputs.slots[firstIndex + i];
        if (outputTypeOf(*handle, firstIndex + i) != KorvalithIOType_Image) return KorvalithErrorCode_TypeMismatch;
        if (slot.state != OutputState_Computed) return KorvalithErrorCode_OutputNotReady;
        // Textures are packed 16 bytes apart, so the third one starts at byte 32.
        std::memcpy(textures + 16 * uint64_t(i), &slot.texture, sizeof(KorvalithTexture_));
        // From now on the pixel buffer is the host's: runJobStep frees an old buffer only while
        // the slot is still in the Computed state.
        slot.state = OutputState_Taken;
    }
    return KorvalithErrorCode_None;
}

} // namespace korvalith::engine
