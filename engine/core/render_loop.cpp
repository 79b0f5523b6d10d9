// A handle's render loop: a single-threaded state machine per handle. All
// command handling and job-list changes happen on the loop's thread under
// the handle mutex; node evaluation, output encoding and host callbacks run
// without it, so the host may queue commands from its callbacks or from
// other threads at any time.
#include "engine/core/render_loop.h"

#include "engine/core/backend_hooks.h"
#include "engine/core/compute_job.h"
#include "engine/core/cpu_features.h"
#include "engine/core/handle.h"

#include <chrono>
#include <xmmintrin.h>

using namespace korvalith::engine;

namespace korvalith::engine {

namespace {

// The handle whose render loop runs on this thread, if any.
thread_local const KorvalithHandle_* loopHandleOfThread = nullptr;

// Applies the later block of a delayed switch. BudgetExceeded is not held
// back here; a synchronous caller waiting for the block is released once
// its budgets are applied.
void applyDelayedSwitch(KorvalithHandle_& handle, std::unique_lock<std::mutex>& lock) {
    handle.resources.currentResources = handle.resources.pendingResources;
    handle.loop.deviceCheck = 1;
    handle.loop.stateWord &= ~HandleState_Suspended;
    handle.resources.delaySeconds = 0;
    const KorvalithHardResources_ applied = handle.resources.currentResources;
    applyBudgetsUnlocked(handle, lock, applied, false);
    if (handle.resources.delayedSync) signalWaiter(handle, Waiter_SwitchHardDelayed);
}

// A pending delayed switch is due when its delay has passed since the
// switch call, or at once when the loop is about to end.
bool delayedSwitchDue(const KorvalithHandle_& handle, bool ending) {
    const ResourceSwitch& resources = handle.resources;
    if (resources.delaySeconds == 0) return false;
    if (ending) return true;
    const float elapsed = static_cast<float>(steadyMicroseconds() - resources.delayStartMicroseconds) / 1000000.0f;
    return elapsed >= resources.delaySeconds;
}

// The loop ends: the state word is cleared (nothing of the loop touches the
// handle's shared parts after this, so the handle may be released) and a
// synchronous stop's caller released.
void endLoop(KorvalithHandle_& handle) {
    handle.loop.stateWord = 0;
    if (handle.loop.stopWaited) signalWaiter(handle, Waiter_Stop);
    handle.loop.stopPending = false;
    handle.loop.stopWaited = false;
}

// Waits on the work condition, but no longer than until a pending delayed
// switch is due, so an idle or suspended loop still applies it in time.
void waitForWork(KorvalithHandle_& handle, std::unique_lock<std::mutex>& lock) {
    if (handle.resources.delaySeconds == 0) {
        handle.loop.workCondition.wait(lock);
        return;
    }
    const ResourceSwitch& resources = handle.resources;
    const auto due = std::chrono::steady_clock::time_point(std::chrono::microseconds(
        resources.delayStartMicroseconds + static_cast<uint64_t>(double(resources.delaySeconds) * 1e6) + 1));
    handle.loop.workCondition.wait_until(lock, due);
}

// Takes the queued commands; with keep-alive and no job, waits for work and
// takes them again. A look-ahead job at the head is completed before the
// commands queued behind it are handled.
void takeCommands(KorvalithHandle_& handle, std::unique_lock<std::mutex>& lock) {
    if (handle.loop.jobs != nullptr && handle.loop.jobs->isLookAhead()) return;
    runQueuedCommands(handle, lock);
    const LoopControl& loop = handle.loop;
    if (loop.jobs != nullptr || loop.stopPending || (loop.stateWord & HandleState_KeepAlive) == 0) return;
    handle.loop.stateWord |= HandleState_IdleWaiting;
    waitForWork(handle, lock);
    handle.loop.stateWord &= ~HandleState_IdleWaiting;
    runQueuedCommands(handle, lock);
}

// The start of a pass, under the handle mutex (released only while a
// switch's budgets are applied): the size limits, the queued commands, a
// due resource switch, the end of the loop, and the render device's
// readiness. Returns whether the loop still runs.
bool takeCommandsAndDecide(KorvalithHandle_& handle, std::unique_lock<std::mutex>& lock) {
    for (NativeStateBlock* state : {&handle.graph.mainState, &handle.graph.prePassState}) {
        state->maxWidthLog2 = handle.graph.maxWidthLog2;
        state->maxHeightLog2 = handle.graph.maxHeightLog2;
    }
    takeCommands(handle, lock);
    for (;;) {
        const LoopControl& loop = handle.loop;
        const bool ending = loop.stopPending || (loop.jobs == nullptr && (loop.stateWord & HandleState_KeepAlive) == 0);
        if (delayedSwitchDue(handle, ending)) {
            applyDelayedSwitch(handle, lock);
            // Commands queued while its budgets were applied are taken in
            // this pass too, as if they had come before: a synchronous
            // caller must not wait for a loop that has ended.
            if (ending && !handle.loop.commands.empty()) {
                runQueuedCommands(handle, lock);
                continue;
            }
        }
        if (!ending) break;
        endLoop(handle);
        return false;
    }

    if ((handle.loop.stateWord & HandleState_Running) && handle.loop.deviceCheck) {
        if (renderDeviceReady(handle)) {
            handle.loop.deviceCheck = 0;
        } else {
            handle.loop.stateWord |= HandleState_Suspended;
            if (handle.loop.stateWord & HandleState_OwnThread) {
                waitForWork(handle, lock);
                handle.loop.stateWord &= ~HandleState_Suspended;
            } else {
                handle.loop.stateWord &= ~HandleState_Running;
            }
        }
    }
    return (handle.loop.stateWord & HandleState_Running) != 0;
}

void workOnHeadJob(KorvalithHandle_& handle) {
    ComputeJob* job = handle.loop.jobs;
    if (job == nullptr) return;
    const RenderLock shared(*handle.context);
    KorvalithContext_& context = *handle.context;
    if (job->isInputJob()) {
        if (!job->isLookAhead()) {
            applyInputs(*job);
        } else if (!handle.loop.prePassSynced) {
            std::lock_guard lock(handle.loop.commands.mutex);
            syncPushValues(handle);
            handle.loop.prePassSynced = true;
        }
        for (uint32_t i = 0; i < job->entryCount; ++i) notifyJobCompleted(context, &handle, job->entries[i].userValue);
    } else if (job->isLookAhead()) {
        notifyJobCompleted(context, &handle, job->userValue);
    } else {
        const uint64_t low = job->needed.low < job->needed.end ? job->needed.low : job->scanPosition;
        notifyRenderProgress(context, &handle, static_cast<uint32_t>(job->scanPosition - low),
                             static_cast<uint32_t>(job->needed.end > low ? job->needed.end - low : 0));
        bool done = false;
        runJobStep(*job, done);
        if (!done) return;
        notifyJobCompleted(context, &handle, job->userValue);
    }
    std::lock_guard lock(handle.loop.commands.mutex);
    releaseJob(*job);
}

} // namespace

bool runsRenderLoopOf(const KorvalithHandle_& handle) { return loopHandleOfThread == &handle; }

KorvalithErrorCode renderLoop(KorvalithHandle_& handle) {
    if (const KorvalithErrorCode code = beginRenderLoop(handle); code != KorvalithErrorCode_None) {
        // No command will be carried out: a synchronous caller waiting for
        // one stops waiting, as the loop has ended.
        std::lock_guard lock(handle.loop.commands.mutex);
        handle.loop.stateWord = 0;
        handle.loop.waiterKind = Waiter_None;
        handle.loop.doneCondition.notify_all();
        return code;
    }
    const uint32_t savedMxcsr = _mm_getcsr();
    _mm_setcsr(savedMxcsr | engineMxcsrBits());
    const KorvalithHandle_* outerLoop = loopHandleOfThread;
    loopHandleOfThread = &handle;
    handle.loop.deviceCheck = 1;
    handle.loop.prePassSynced = false;
    for (;;) {
        bool running;
        {
            std::unique_lock lock(handle.loop.commands.mutex);
            running = takeCommandsAndDecide(handle, lock);
        }
        if (!running) break;
        workOnHeadJob(handle);
    }
    loopHandleOfThread = outerLoop;
    _mm_setcsr(savedMxcsr);
    return KorvalithErrorCode_None;
}

} // namespace korvalith::engine

namespace {

void* renderThreadEntry(void* argument) {
    auto& handle = *static_cast<KorvalithHandle_*>(argument);
    pthread_setname_np(pthread_self(), "KorvalithThread");
    renderLoop(handle);
    return nullptr;
}

} // namespace

namespace korvalith::engine {

KorvalithErrorCode handleStart(KorvalithHandle_* handle, uint32_t flags) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    if (handle->context->noDevice) return KorvalithErrorCode_NoDevice;
    const bool ownThread = (flags & KorvalithStartFlag_OwnThread) != 0;
    {
        std::lock_guard lock(handle->loop.commands.mutex);
        if (handle->loop.stateWord & HandleState_Running) {
            if ((flags & KorvalithStartFlag_KeepAlive) && (handle->loop.stateWord & HandleState_OwnThread))
                handle->loop.stateWord |= HandleState_KeepAlive;
            return KorvalithErrorCode_HandleRunning;
        }
        handle->loop.stateWord = HandleState_Running;
        if (ownThread) {
            handle->loop.stateWord |= HandleState_OwnThread;
            if (flags & KorvalithStartFlag_KeepAlive) handle->loop.stateWord |= HandleState_KeepAlive;
        }
    }
    if (!ownThread) return renderLoop(*handle);

    // The previous own-thread run has ended (the handle was not running);
    // join it so that only one thread is ever outstanding.
    if (handle->loop.threadStarted) {
        pthread_join(handle->loop.renderThread, nullptr);
        handle->loop.threadStarted = false;
    }
    if (pthread_create(&handle->loop.renderThread, nullptr, renderThreadEntry, handle) != 0) {
        std::lock_guard lock(handle->loop.commands.mutex);
        handle->loop.stateWord = 0;
        return KorvalithErrorCode_PlatformInitFailed;
    }
    handle->loop.threadStarted = true;
    return KorvalithErrorCode_None;
}

} // namespace korvalith::engine
