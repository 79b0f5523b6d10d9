// Time per output tile of every image kernel a piece of work runs, measured
// inside the engine's own dispatch: while a KernelTileTimer is alive, every
// kernel table entry that holds a kernel points at a wrapper that reads the
// time-stamp counter around the real kernel's tile (phase 4) and range
// (phase 2) calls and charges the ticks to the job's kernel id, with the
// tiles the call covered. Setup calls (phase 1) run on the submitting
// thread and are not counted: the inline threshold weighs the work that
// could spread. The wrapper's own cost a call, measured around an empty
// kernel when the timer starts, is taken off every call.
//
// Counting is not atomic: time work on one worker (BenchEngine::useWorkers(1))
// so every kernel call runs on the calling thread. One timer at a time; the
// tables are process-wide, and creating an engine context while a timer is
// alive rewrites them with the real kernels.
#pragma once

#include "engine/core/image_job.h"

#include <x86intrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>

namespace korvalith::bench {

class KernelTileTimer {
public:
    // Ticks and tiles of one kernel id over one run.
    struct Use {
        uint64_t ticks = 0, tiles = 0, calls = 0;
    };

    KernelTileTimer() {
        if (active_ != nullptr) std::abort();
        active_ = this;
        for (uint32_t kind = 0; kind < engine::ImageKernelKind_Count; ++kind) {
            for (uint32_t slot = 0; slot < engine::imageKernelSlotCount(kind); ++slot) {
                engine::ImageKernelEntry& entry = *engine::findImageKernel(engine::imageKernelId(kind, slot));
                const engine::ImageKernelFn kernel = entry.kernel.load();
                real_[kind][slot] = kernel;
                if (kernel != nullptr && kernel != engine::noopImageKernel) entry.kernel.store(timedKernel);
            }
        }
        callTicks_ = emptyCallTicks();
    }
    ~KernelTileTimer() {
        for (uint32_t kind = 0; kind < engine::ImageKernelKind_Count; ++kind)
            for (uint32_t slot = 0; slot < engine::imageKernelSlotCount(kind); ++slot)
                engine::findImageKernel(engine::imageKernelId(kind, slot))->kernel.store(real_[kind][slot]);
        active_ = nullptr;
    }
    KernelTileTimer(const KernelTileTimer&) = delete;
    KernelTileTimer& operator=(const KernelTileTimer&) = delete;

    // Runs `run` once and lowers each kernel id's entry in fastest to the
    // ticks a tile took in this run where that is fewer: over several calls,
    // the run least disturbed by the rest of the machine.
    void addFastestTicksPerTile(const std::function<void()>& run, std::map<engine::ImageKernelId, double>& fastest) {
        uses_ = {};
        run();
        for (uint32_t kind = 0; kind < engine::ImageKernelKind_Count; ++kind) {
            for (uint32_t slot = 0; slot < kMaxSlots; ++slot) {
                const Use& use = uses_[kind][slot];
                if (use.tiles == 0) continue;
                const double spent = std::max(double(use.ticks) - double(use.calls) * callTicks_, 0.0);
                const auto [entry, added] = fastest.emplace(engine::imageKernelId(kind, slot), spent / double(use.tiles));
                if (!added) entry->second = std::min(entry->second, spent / double(use.tiles));
            }
        }
    }

private:
    static void timedKernel(engine::TileCursor* cursor) {
        KernelTileTimer& timer = *active_;
        const engine::ImageKernelId id = cursor->job->kernelId;
        const engine::ImageKernelFn real = timer.real_[(id >> 8) & 0x7F][id & 0xFF];
        if (cursor->phase == engine::TilePhase_Setup) {
            real(cursor);
            return;
        }
        const uint64_t tiles = cursor->phase == engine::TilePhase_Tile
                                   ? 1
                                   : uint64_t(cursor->rangeX1 - cursor->rangeX0) * (cursor->rangeY1 - cursor->rangeY0);
        const uint64_t start = __rdtsc();
        real(cursor);
        const uint64_t ticks = __rdtsc() - start;
        Use& use = timer.uses_[(id >> 8) & 0x7F][id & 0xFF];
        use.ticks += ticks;
        use.tiles += tiles;
        ++use.calls;
    }

    // The fewest ticks the time-stamp reads around an empty call take.
    static double emptyCallTicks() {
        uint64_t fewest = UINT64_MAX;
        engine::ImageKernelFn volatile empty = engine::noopImageKernel;
        engine::TileCursor cursor{};
        for (int i = 0; i < 10000; ++i) {
            const uint64_t start = __rdtsc();
            empty(&cursor);
            fewest = std::min<uint64_t>(fewest, __rdtsc() - start);
        }
        return double(fewest);
    }

    static inline KernelTileTimer* active_ = nullptr;
    static constexpr uint32_t kMaxSlots = 52; // the largest kind's slot count
    std::array<std::array<engine::ImageKernelFn, kMaxSlots>, engine::ImageKernelKind_Count> real_{};
    std::array<std::array<Use, kMaxSlots>, engine::ImageKernelKind_Count> uses_{};
    double callTicks_ = 0;
};

} // namespace korvalith::bench
