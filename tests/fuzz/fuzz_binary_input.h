// What the engine-binary fuzzers do with an input, whichever engine they
// feed: the native code left out, then a handle made of the bytes and every
// output rendered and taken.
#pragma once

#include "korvalith/engine_api.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace korvalith::fuzz {

// Generated code in a binary is run as it stands: it is the linker's own
// output, not something the engine can check. Mutated code would only
// crash the fuzzer, so the copy given to the engine has none (directory
// words 3 and 4, the native code block's size and offset, become 0).
inline void dropNativeCode(uint8_t* binary, size_t size) {
    auto read = [&](size_t offset, size_t bytes) -> uint64_t {
        uint64_t value = 0;
        if (offset <= size && bytes <= size - offset) std::memcpy(&value, binary + offset, bytes);
        return value;
    };
    const uint64_t outputs = read(2, 2);
    const uint64_t nodes = read(4 + 12 * outputs, 4);
    const uint64_t directory = 8 + 12 * outputs + 4 * nodes;
    if (directory + 20 <= size) std::memset(binary + directory + 12, 0, 8);
}

// A handle of the binary (a 64-byte aligned copy without native code, kept
// until the handle is released) with every output rendered and taken, its
// values too, and every input's image description asked for. Node sides are
// held to 2^maxLog2Side so that hostile sizes stay within a test machine.
inline void renderBinary(KorvalithContext_* context, const uint8_t* data, size_t size, uint32_t maxLog2Side) {
    if (context == nullptr || size == 0) return;
    void* binary = nullptr;
    if (posix_memalign(&binary, 64, size) != 0) return;
    std::memcpy(binary, data, size);
    dropNativeCode(static_cast<uint8_t*>(binary), size);
    KorvalithHandle_* handle = nullptr;
    if (korvalithHandleInit(&handle, context, binary, size, nullptr) == 0) {
        korvalithHandleSetMaxNodeSize(handle, maxLog2Side, maxLog2Side);
        KorvalithHandleDesc desc{};
        korvalithHandleGetDesc(handle, &desc);
        if (korvalithHandlePushOutputs(handle, 0, nullptr, 0, 1) == 0 && korvalithHandleStart(handle, 0) == 0) {
            for (uint32_t output = 0; output < desc.outputCount; ++output) {
                KorvalithTexture_ texture{};
                if (korvalithHandleGetOutputs(handle, 0, output, 1, &texture) == 0)
                    korvalithContextTextureRelease(context, &texture);
                uint32_t values[4];
                korvalithHandleGetOutputs(handle, KorvalithHandleFlag_Values, output, 1, values);
            }
        }
        for (uint32_t input = 0; input < desc.inputCount; ++input) {
            KorvalithInputImageDesc image{};
            korvalithHandleGetInputImageDesc(handle, input, &image);
        }
        korvalithHandleRelease(handle);
    }
    free(binary);
}

} // namespace korvalith::fuzz
