// What the processor running the tests offers, asked here apart from the
// engine's own checks: a test of a 256-bit or 512-bit kernel form skips
// only where the processor lacks what the form needs, and fails where the
// processor has it but the form is missing.
#pragma once

#include <cpuid.h>

namespace korvalith::testing {

inline bool processorHasAvx2() { return __builtin_cpu_supports("avx2") != 0; }

inline bool processorHasAvx512f() { return __builtin_cpu_supports("avx512f") != 0; }

// CPUID leaf 1, ECX bit 29: Clang's __builtin_cpu_supports knows no F16C.
inline bool processorHasF16c() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}

} // namespace korvalith::testing
