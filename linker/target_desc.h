// The target of one link: the engine id from the context, the native-code
// decision and the CPU/ABI word of generated code, and the predicates the
// translation and the function-graph compiler ask of the engine id.
#pragma once

#include "linker/link_message.h"

#include <cstdint>

namespace korvalith::linker {

class Callbacks;

// Bits of the CPU/ABI word `cpuTarget`.
inline constexpr uint32_t kCpuTargetAbiMask = 0x3;     // 0, 2: x86; 1: x86-64 System V; 3: x86-64 Windows
inline constexpr uint32_t kCpuTargetSse41 = 0x100;     // SSE4.1 instructions may be used
inline constexpr uint32_t kCpuTargetNoNativeCode = 0x1000; // option value: serialise function bytecode
inline constexpr uint32_t kCpuTargetExplicitBits = 0x1103; // option values within these bits are taken as given

// CPUID leaf 1 features as the linker caches them: bit 0 MMX, 2 SSE, 3 SSE2,
// 4 SSE3, 5 SSSE3, 6 SSE4.1, 10 F16C; bit 9 always set so that a computed
// mask is never 0; bit 7 (AVX) always clear.
inline constexpr uint32_t kCpuFeatureSse41 = 1u << 6;
uint32_t cpuFeatureMask();

enum class ShaderForm : uint8_t { None, Dxbc, Glsl330, Glsl450 };

struct TargetDesc {
    // The link's message queue; the translation appends, the link delivers.
    MessageQueue messages;
    uint32_t engineId;
    // The context's five option slots, read in place when an option is used.
    const uint64_t* options;
    Callbacks* callbacks;
    uint32_t nativeCode = 0;
    uint32_t cpuTarget = 0;

    TargetDesc(uint32_t engineId, const uint64_t* options, Callbacks* callbacks);

    uint32_t option(int index) const { return uint32_t(options[index]); }

    bool isGpu() const;
    bool isOpenGl() const;
    bool isArm64() const;
    bool isNativeCodeEngine() const;
    ShaderForm shaderForm() const;
    // The first word of the engine binary's directory: byte 0 nativeCode,
    // byte 1 bits 8-15 of cpuTarget, byte 2 its ABI byte, byte 3 zero.
    uint32_t targetWord() const;
};

} // namespace korvalith::linker
