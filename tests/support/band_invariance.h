// Band invariance of image kernels: one job set-up run on the calling thread
// (runImageJobInline) and through a real CPU engine context split in bands
// over 1, 2 and all of its workers must give the same output bytes. A kernel
// that depends on where a band starts, on the order of tiles or bands, on
// state shared between workers, or that writes outside its own tiles, shows
// up as a difference.
//
// A set-up names the kernel by its ImageKernelId (which also decides the
// dispatch flags and so the band split: tile-wise kinds along the longer
// axis, whole-image kinds by their split bit), the output's shape and
// format byte (tiled or ImageFormat_Linear, any code), up to three input
// images, the parameter words and the tiling word. Every run starts from
// fresh copies of the inputs and an output filled with 0xCD, so a kernel
// that writes into an input or skips output bytes cannot hide a difference.
//
//   class CopyKernelTest : public BandInvarianceTest {};
//   TEST_F(CopyKernelTest, BandsGiveTheSameBytes) {
//       OwnedImage source(9, 8, ImageFormat_Rgba8);
//       source.fillRandom(1);
//       KernelJobSetup setup(kCopyTileKernels + FormatVariant_Rgba8, {9, 8, ImageFormat_Rgba8});
//       setup.inputs[0] = &source;
//       setup.words = {...};      // parameter words 0, 1, ...
//       setup.tilingWord = ~0u;   // clamp both axes
//       EXPECT_TRUE(bandInvariant(setup));
//   }
//
// runKernelJobInline also serves a kernel test's comparison with its scalar
// reference: set kernelOverride to the reference and compare the bytes.
#pragma once

#include "engine/core/image_job.h"
#include "tests/engine/cpu/cpu_engine_fixture.h"
#include "tests/support/sampling_reference/test_image.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace korvalith::testing {

struct JobImageShape {
    uint32_t log2Width = 4;
    uint32_t log2Height = 4;
    uint8_t format = engine::ImageFormat_L16; // format byte: code, optionally ImageFormat_Linear
};

struct KernelJobSetup {
    KernelJobSetup(engine::ImageKernelId kernelId, const JobImageShape& outputShape)
        : kernel(kernelId), output(outputShape) {}

    engine::ImageKernelId kernel = 0;
    JobImageShape output;
    // Job inputs 1 to 3; null gives the shared empty image. The images are
    // copied for every run and never written.
    std::array<const test::OwnedImage*, 3> inputs{};
    std::vector<uint32_t> words; // parameter words from word 0; the rest are 0
    uint32_t tilingWord = 0;     // the job's word after the parameter block
    // Runs in place of the table's kernel; the id still decides the
    // dispatch flags. For scalar references and for tests of the harness.
    engine::ImageKernelFn kernelOverride = nullptr;
};

// The output bytes of one run on the calling thread. The kernel tables are
// filled first (once per process) when the set-up has no override.
std::vector<uint8_t> runKernelJobInline(const KernelJobSetup& setup);
// The same run's output image, for callers that compare large outputs in
// place.
std::unique_ptr<test::OwnedImage> runKernelJobInlineImage(const KernelJobSetup& setup);

// Worker counts a band-invariance check compares: 1, 2 and every worker
// of the context (fewer when the context has fewer).
std::vector<uint32_t> bandWorkerCounts(uint32_t contextWorkers);

class JobImages;

class BandInvarianceTest : public CpuEngineTest {
protected:
    // The output bytes of one run queued on the fixture's handle with the
    // first `workers` workers enabled, after every job has finished.
    std::vector<uint8_t> runKernelJobInBands(const KernelJobSetup& setup, uint32_t workers);
    // Inline and banded runs over every count of bandWorkerCounts give the
    // same bytes; the failure names the worker count and the first
    // differing byte.
    ::testing::AssertionResult bandInvariant(const KernelJobSetup& setup);
    // The same against the set-up's inline output, already run.
    ::testing::AssertionResult bandInvariant(const KernelJobSetup& setup, std::span<const uint8_t> expected);

private:
    // One banded run into the images' output.
    void runInBands(const KernelJobSetup& setup, uint32_t workers, JobImages& images);
};

} // namespace korvalith::testing
