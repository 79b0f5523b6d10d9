// The per-handle memory budget: bytes charged to two pools (0 CPU memory,
// 1 GPU memory) against limits taken from the handle's resource block. The
// budget is a target, not a limit: eviction makes room where it can and an
// allocation that still does not fit goes ahead after BudgetExceeded.
#pragma once

#include <cstdint>

struct KorvalithContext_;
struct KorvalithHandle_;

namespace korvalith::engine {

enum BudgetPool : uint32_t {
    BudgetPool_Cpu = 0,
    BudgetPool_Gpu = 1,
};

// Pool codes of the BudgetExceeded callback.
constexpr uint32_t budgetPoolCode(uint32_t pool) { return pool == BudgetPool_Cpu ? 0 : 16; }

constexpr uint64_t kUnlimitedBudget = ~uint64_t(0);

struct MemoryBudget {
    KorvalithHandle_* handle = nullptr;
    uint64_t limit[2] = {kUnlimitedBudget, kUnlimitedBudget};
    uint64_t use[2] = {0, 0};
};

inline void chargeBudget(MemoryBudget& budget, uint32_t pool, uint64_t bytes) { budget.use[pool] += bytes; }
inline void releaseBudget(MemoryBudget& budget, uint32_t pool, uint64_t bytes) {
    budget.use[pool] -= bytes < budget.use[pool] ? bytes : budget.use[pool];
}

// Brings the pool's use down to target bytes: cached memory first, then
// cached results in eviction order, then (with a CacheEvict callback) by
// handing results to the host. BudgetExceeded when the target is missed.
void evictToTarget(MemoryBudget& budget, BudgetPool pool, uint64_t target);

// True when the free room of the context's handles, summed in list order,
// reaches bytes.
bool roomInOtherHandles(const KorvalithContext_& context, BudgetPool pool, uint64_t bytes);

// The plain policy over the handle's own use: before `bytes` of the pool
// are charged, evict down to what leaves them room within the limit; after
// new limits, evict each pool down to its limit. The backends' reserveBudget
// and enforceBudgets build on these.
void reserveWithinLimit(MemoryBudget& budget, BudgetPool pool, uint64_t bytes);
void enforceLimits(MemoryBudget& budget);

} // namespace korvalith::engine
