// A thousand frames on one GPU engine context: each a new handle of a
// colour graph (uniform colour, grayscale, levels) rendered through the
// exported C interface and released, as a server renders request after
// request. Once the first frames have filled the engine's pools, further
// frames hold the process's resident size and the allocator's bytes in use
// flat: what the last 500 frames add is compared with what the 400 frames
// before them added, and both with a bound far below one frame's outputs
// per frame (the resident size only where no sanitizer's quarantine holds
// freed blocks). The counts are frames, not times.
#include "tests/e2e/gl_agreement_fixture.h"
#include "tests/e2e/gpu_soak.h"
#include "tests/support/sanitizer_build.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#ifdef KORVALITH_ADDRESS_SANITIZER
// The sanitizer runtime's count of bytes in use.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace korvalith::testing {
namespace {

// Resident bytes of the process.
uint64_t residentBytes() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE));
}

// Bytes the allocator has handed out and not had back.
uint64_t allocatedBytes() {
#ifdef KORVALITH_ADDRESS_SANITIZER
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

struct Sample {
    uint64_t resident;
    uint64_t allocated;
};

class GpuSoakTest : public GpuAgreementTest {};

TEST_P(GpuSoakTest, AThousandFramesKeepMemoryFlat) {
    ASSERT_NO_FATAL_FAILURE(gpuEngine->link(soakColourGraph()));
    // Each output is 64 x 64 pixels of at most 4 bytes: a frame delivers
    // 40 KiB. A leak of a frame's textures or of per-frame device records
    // passes the bound within a few hundred frames.
    constexpr uint64_t kBytesPerFrame = 1024;
    std::vector<Sample> samples;
    ASSERT_NO_FATAL_FAILURE(
        soakFrames(*gpuEngine, [&] { samples.push_back({residentBytes(), allocatedBytes()}); }));
    ASSERT_EQ(samples.size(), 3u);
    const auto growth = [&](uint64_t Sample::*field, uint32_t from, uint32_t to) {
        return samples[to].*field > samples[from].*field ? samples[to].*field - samples[from].*field : 0;
    };
    for (const auto& [field, what] : {std::pair{&Sample::resident, "resident bytes"},
                                      std::pair{&Sample::allocated, "allocated bytes"}}) {
#ifdef KORVALITH_ADDRESS_SANITIZER
        // The sanitizer's quarantine keeps freed blocks resident; its own
        // count of bytes in use stands for the allocator here.
        if (field == &Sample::resident) continue;
#endif
        const uint64_t middle = growth(field, 0, 1), late = growth(field, 1, 2);
        EXPECT_LE(middle, 400 * kBytesPerFrame) << what << " grew over frames 100-500";
        EXPECT_LE(late, 500 * kBytesPerFrame) << what << " grew over frames 500-1000";
    }
}

} // namespace

KORVALITH_GPU_AGREEMENT_SUITE(GpuSoakTest);

} // namespace korvalith::testing
