// The GPU engines' budget policy: a handle's use counts together with the
// bytes the context holds in its reuse pools, which other handles' free room
// may cover before this handle gives up results.
#include "engine/core/backend_hooks.h"
#include "engine/core/handle.h"
#include "engine/gpu/gpu_context.h"

#include <algorithm>

namespace korvalith::engine {

namespace {

uint64_t pooledBytesOf(const MemoryBudget& budget, BudgetPool pool) {
    return gpuContextOf(*budget.handle->context).backend.pooledBytes[pool].load(std::memory_order_relaxed);
}

} // namespace

void reserveBudget(MemoryBudget& budget, BudgetPool pool, uint64_t bytes) {
    const KorvalithContext_& context = *budget.handle->context;
    const uint64_t use = budget.use[pool];
    const uint64_t limit = budget.limit[pool];
    const uint64_t pooled = pooledBytesOf(budget, pool);
    const uint64_t need = use + bytes;
    const bool over = need > limit || (need + pooled > limit && !roomInOtherHandles(context, pool, bytes + pooled));
    if (!over) return;
    evictToTarget(budget, pool, use - std::min(use, need - std::min(need, limit)));
}

void enforceBudgets(MemoryBudget& budget) {
    const KorvalithContext_& context = *budget.handle->context;
    for (BudgetPool pool : {BudgetPool_Cpu, BudgetPool_Gpu}) {
        const uint64_t pooled = pooledBytesOf(budget, pool);
        const uint64_t use = budget.use[pool];
        const uint64_t limit = budget.limit[pool];
        if (use > limit || (use + pooled > limit && !roomInOtherHandles(context, pool, pooled)))
            evictToTarget(budget, pool, limit);
    }
}

} // namespace korvalith::engine
