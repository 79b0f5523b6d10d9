// libFuzzer target: whatever bytes arrive are an engine binary for the
// OpenGL engine, which draws them on llvmpipe under the test run's Xvfb.
// When a handle can be made from them, every output is rendered and taken,
// so node decoding, the GPU render functions (their pieces: JPEG streams,
// pattern trees, vector lists), the passes and the read-back all see the
// hostile binary. The seeds are binaries of the nodes whose pieces the
// engine parses; a new kind is covered by writing binaries of it into this
// target's seed directory. The host's allocator refuses blocks above 64
// MiB, as a host with little memory would, so hostile sizes meet failing
// allocations rather than the fuzzer's memory limit.
#include "korvalith/engine_api.h"
#include "tests/fuzz/fuzz_binary_input.h"
#include "tests/fuzz/fuzz_determinism.h"
#include "tests/support/gpu_harness/driver_environment.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint64_t kLargestBlock = 64u << 20;
constexpr uint32_t kMaxLog2Side = 8;

void* boundedMalloc(uint64_t size, uint64_t alignment) {
    if (size > kLargestBlock) return nullptr;
    void* memory = nullptr;
    return posix_memalign(&memory, alignment < 8 ? 8 : alignment, size) == 0 ? memory : nullptr;
}
void release(void* pointer) { std::free(pointer); }

// The one context of the run, made on the fuzzer's thread (the one the
// GL context is current on) once the driver settings and the display are
// in place; null without an X server.
KorvalithContext_* glContext() {
    static KorvalithContext_* context = [] {
        const bool deterministic = korvalith::fuzz::deterministicRun();
        if (deterministic) {
            // llvmpipe rasterises on the drawing thread, and every program
            // is compiled afresh rather than found in a cache that earlier
            // runs filled: both paths through the driver change what the
            // engine's code sees between runs (its allocations, its waits).
            setenv("LP_NUM_THREADS", "0", 1);
            setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        }
        korvalith::testing::gpu::useSoftwareDriverDefaults();
        if (!korvalith::testing::gpu::useTestXServer() && std::getenv("DISPLAY") == nullptr) return static_cast<KorvalithContext_*>(nullptr);
        static KorvalithDevice_ platform{};
        KorvalithContext_* created = nullptr;
        auto init = [&] { return korvalithContextInitImpl(&created, &platform, KorvalithApiVersion_Current, 0); };
        if ((deterministic ? korvalith::fuzz::onOneProcessor(init) : init()) != 0) return static_cast<KorvalithContext_*>(nullptr);
        korvalithContextSetCallback(created, KorvalithCallbackSlot_Malloc, reinterpret_cast<KorvalithCallbackFn>(boundedMalloc));
        korvalithContextSetCallback(created, KorvalithCallbackSlot_Free, reinterpret_cast<KorvalithCallbackFn>(release));
        return created;
    }();
    return context;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A run that cannot draw must fail, not pass having tried nothing.
    if (glContext() == nullptr) {
        std::fprintf(stderr, "fuzz_gl_engine_binary: no OpenGL engine context (is the run's Xvfb up?)\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    korvalith::fuzz::renderBinary(glContext(), data, size, kMaxLog2Side);
    return 0;
}
