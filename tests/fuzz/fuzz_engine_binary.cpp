// libFuzzer target: whatever bytes arrive are given to the CPU engine as an
// engine binary. When a handle can be made from them, every output is
// rendered and taken, so node decoding, scheduling, the builders and the
// output encoders all see the hostile binary.
#include "korvalith/engine_api.h"
#include "tests/fuzz/fuzz_engine_context.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Generated code in a binary is run as it stands: it is the linker's own
// output, not something the engine can check. Mutated code would only
// crash the fuzzer, so the copy given to the engine has none (directory
// words 3 and 4, the native code block's size and offset, become 0).
void dropNativeCode(uint8_t* binary, size_t size) {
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KorvalithContext_* context = korvalith::fuzz::engineContext();
    if (context == nullptr || size == 0) return 0;
    // The engine wants a 16-byte aligned binary that outlives the handle.
    void* binary = nullptr;
    if (posix_memalign(&binary, 64, size) != 0) return 0;
    std::memcpy(binary, data, size);
    dropNativeCode(static_cast<uint8_t*>(binary), size);
    KorvalithHandle_* handle = nullptr;
    if (korvalithHandleInit(&handle, context, binary, size, nullptr) == 0) {
        // Keep hostile sizes within what a test machine can render.
        korvalithHandleSetMaxNodeSize(handle, 8, 8);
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
    return 0;
}
