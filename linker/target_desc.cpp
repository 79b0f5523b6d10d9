/*
 * Turns an engine id and the caller's options into the facts the linker needs about its target:
 * engine class, shader form and native code settings. The constructor fixes the CPU target once,
 * consulting the host's CPUID only when the request does not settle it, and targetWord() later
 * packs the result. The engine queries depend on the engine id alone. The host feature mask is
 * computed on first use and then shared process-wide.
 */
#include "linker/target_desc.h"

#include "korvalith/linker_api.h"

#include <atomic>
#include <cpuid.h>

namespace korvalith::linker {

namespace {

// Shared by every context of the process; concurrent first uses compute the
// same value.
std::atomic<uint32_t> cachedCpuFeatures{0};

uint32_t detectCpuFeatures() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Bit 9 is set unconditionally, so the result is nonzero even when CPUID leaf 1 is
    // unavailable; cpuFeatureMask() relies on that, as it reads zero as "not computed yet".
    uint32_t mask = 1u << 9;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return mask;
    if (edx & (1u << 23)) mask |= 1u << 0;
    if (edx & (1u << 25)) mask |= 1u << 2;
    if (edx & (1u << 26)) mask |= 1u << 3;
    if (ecx & (1u << 0)) mask |= 1u << 4;
    if (ecx & (1u << 9)) mask |= 1u << 5;
    // CPUID reports SSE4.1 in ecx bit 19; here it moves to bit 6.
    if (ecx & (1u << 19)) mask |= 1u << 6;
    if (ecx & (1u << 29)) mask |= 1u << 10;
    return mask;
}

} // namespace

uint32_t cpuFeatureMask() {
    uint32_t mask = cachedCpuFeatures.load(std::memory_order_relaxed);
    if (mask == 0) {
        mask = detectCpuFeatures();
        // Relaxed order is enough because the mask is the whole message: no other data is
        // published with it.
        cachedCpuFeatures.store(mask, std::memory_order_relaxed);
    }
    return mask;
}

TargetDesc::TargetDesc(uint32_t engineId, const uint64_t* options, Callbacks* callbacks)
    : engineId(engineId), options(options), callbacks(callbacks) {
    const uint32_t requested = option(KorvalithLinkerContextOption_CpuTarget);
    // Leaves nativeCode and cpuTarget at their initial values.
    if (requested == kCpuTargetNoNativeCode || engineId == KorvalithEngineID_neon) return;
    nativeCode = 1;
    if (isArm64()) {
        cpuTarget = 1;
    } else if ((requested & ~kCpuTargetExplicitBits) == 0) {
        // A request within the explicit bits, zero included, is kept verbatim; a bit outside them
        // discards the request for a host-based choice.
        cpuTarget = requested;
    } else {
        cpuTarget = (cpuFeatureMask() & kCpuFeatureSse41) ? (kCpuTargetSse41 | 1) : 1;
    }
}

bool TargetDesc::isGpu() const {
    switch (engineId) {
    case KorvalithEngineID_stdc:
    case KorvalithEngineID_sse2:
    case KorvalithEngineID_neonm1:
    case KorvalithEngineID_neon:
        return false;
    // Unlisted ids count as GPU engines, yet shaderForm() gives None for ids it does not list.
    default:
        return true;
    }
}

bool TargetDesc::isOpenGl() const {
    return engineId == KorvalithEngineID_ogl3 || engineId == KorvalithEngineID_ogl3m1;
}

bool TargetDesc::isArm64() const {
    switch (engineId) {
    case KorvalithEngineID_int_vkm1:
    case KorvalithEngineID_mtlm1:
    case KorvalithEngineID_int_mtlm1:
    case KorvalithEngineID_ogl3m1:
    case KorvalithEngineID_neonm1:
    case KorvalithEngineID_vkm1:
        return true;
    default:
        return false;
    }
}

bool TargetDesc::isNativeCodeEngine() const {
    return engineId != KorvalithEngineID_neon;
}

ShaderForm TargetDesc::shaderForm() const {
    switch (engineId) {
    case KorvalithEngineID_d3d10pc:
    case KorvalithEngineID_d3d11pc:
        return ShaderForm::Dxbc;
    case KorvalithEngineID_ogl3:
    case KorvalithEngineID_ogl3m1:
        return ShaderForm::Glsl330;
    case KorvalithEngineID_int_vkm1:
    case KorvalithEngineID_mtl:
    case KorvalithEngineID_mtlm1:
    case KorvalithEngineID_int_mtl:
    case KorvalithEngineID_int_mtlm1:
    case KorvalithEngineID_vk:
    case KorvalithEngineID_vkm1:
    case KorvalithEngineID_int_vk:
        return ShaderForm::Glsl450;
    default:
        return ShaderForm::None;
    }
}

uint32_t TargetDesc::targetWord() const {
    // With nativeCode 1 and cpuTarget 0x0201 the word is 0x010201: the two cpuTarget bytes swap
    // places above nativeCode, and its bits above 15 are dropped.
    return (nativeCode & 0xFF) | (((cpuTarget >> 8) & 0xFF) << 8) | ((cpuTarget & 0xFF) << 16);
}

} // namespace korvalith::linker
