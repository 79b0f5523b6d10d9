// The spin-lock and hasher services: stateless tables, registered at load
// and unregistered at unload.
#include "korvalith/render/qvr_services.h"
#include "render/registry/module_lifecycle.h"
#include "render/services/spin_lock.h"

#include <xxhash.h>

#include <cstring>

namespace korvalith::render {
namespace {

constexpr IQVRSpinLock spinLockTable = {initSpinLock, lockSpinLock, unlockSpinLock};

// XXH3 with seed 0 and the default secret; strings without their zero.
uint64_t hashBuffer64(const void* data, uint64_t size) { return XXH3_64bits(data, size); }
uint64_t hashString64(const char* text) { return XXH3_64bits(text, std::strlen(text)); }
QVRHash128 hashBuffer128(const void* data, uint64_t size) {
    const XXH128_hash_t hash = XXH3_128bits(data, size);
    return {hash.low64, hash.high64};
}
QVRHash128 hashString128(const char* text) { return hashBuffer128(text, std::strlen(text)); }

constexpr IQVRHasher hasherTable = {hashString64, hashBuffer64, hashString128, hashBuffer128};

} // namespace

void qvrSpinLockModuleEntry(const IQVRInterfaceRegistry* registry, QVRModuleReason reason) {
    registerOnLoad(registry, reason, "IQVRSpinLock", spinLockTable);
}

void qvrHasherModuleEntry(const IQVRInterfaceRegistry* registry, QVRModuleReason reason) {
    registerOnLoad(registry, reason, "IQVRHasher", hasherTable);
}

} // namespace korvalith::render
