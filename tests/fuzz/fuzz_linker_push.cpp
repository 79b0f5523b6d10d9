// libFuzzer target: whatever bytes arrive are pushed into a linker handle
// from memory (a 7z package or an assembly, told apart by the linker) and,
// when accepted, linked for the CPU engine.
#include "korvalith/linker_api.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KorvalithLinkerContext_* context = nullptr;
    KorvalithLinkerHandle_* handle = nullptr;
    if (korvalithLinkerContextInit(&context, KorvalithLinkerApiVersion_Current, KorvalithEngineID_sse2) != 0) return 0;
    if (korvalithLinkerHandleInit(&handle, context) == 0) {
        // The linker keeps pushed bytes until the next link: give it a copy
        // that lives that long.
        std::vector<uint8_t> bytes(data, data + size);
        const KorvalithLinkerPushAssemblyDesc desc{KorvalithLinkerPushAssemblyType_Memory, bytes.data(), bytes.size(),
                                                   1};
        if (korvalithLinkerHandlePushAssemblyEx(handle, &desc) == 0) {
            const void* binary = nullptr;
            uint64_t binarySize = 0;
            korvalithLinkerHandleLink(handle, &binary, &binarySize);
        }
        korvalithLinkerHandleRelease(handle);
    }
    korvalithLinkerContextRelease(context);
    return 0;
}
