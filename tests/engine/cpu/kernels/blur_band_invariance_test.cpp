// The column blurs own whole columns and the shears whole tiles: run inline
// and split in bands over one, two and all workers of a real CPU engine
// context they give the same bytes, the double-width frame of the sheared
// blur (whose written columns start inside some bands) included.
#include "engine/cpu/builders/blur_node.h"
#include "engine/cpu/kernels/blur_kernels.h"
#include "tests/support/band_invariance.h"

#include <gtest/gtest.h>

using namespace korvalith::engine;
using namespace korvalith::testing;
using korvalith::test::OwnedImage;

namespace {

const uint8_t kWorkingFormats[] = {ImageFormat_L16, ImageFormat_L32F, ImageFormat_Rgba8, ImageFormat_Rgba32F};

// A separate fixture type gives these tests their own suite name; the band comparison comes from
// the base class.
class BlurBandInvarianceTest : public BandInvarianceTest {};

std::vector<uint32_t> wordsOf(const BlurJobSetup& setup) { return {std::begin(setup.words), std::end(setup.words)}; }

} // namespace

TEST_F(BlurBandInvarianceTest, BoxBlurs) {
    for (uint8_t format : kWorkingFormats) {
        OwnedImage source(8, 5, format);
        source.fillRandom(format);
        // Radii are in 1/256 of a pixel: 100 is below one pixel, 700 is about 2.7 rows, and 40000
        // is 156.25 rows, far longer than the 32-row columns.
        for (uint32_t radius : {100u, 700u, 40000u}) {
            const BlurJobSetup blur = boxBlurJob(radius, formatVariant(format));
            KernelJobSetup setup(blur.kernel, {8, 5, format});
            setup.inputs[0] = &source;
            setup.words = wordsOf(blur);
            // Tiling word 2 clamps the columns at their ends and 0 wraps them, so the middle
            // radius covers the clamped case.
            setup.tilingWord = radius == 700 ? 2 : 0;
            EXPECT_TRUE(bandInvariant(setup)) << "format " << int(format) << " radius " << radius;
        }
    }
}

TEST_F(BlurBandInvarianceTest, ShearedBoxBlurs) {
    for (uint8_t format : kWorkingFormats) {
        OwnedImage source(7, 5, format);
        source.fillRandom(format + 40);
        for (uint32_t radius : {90u, 900u}) {
            for (int32_t shear : {70000, -150000}) {
                // The four values cover every combination of the two low tiling bits.
                for (uint32_t tiling = 0; tiling < 4; ++tiling) {
                    const BlurJobSetup blur = shearedBlurJob(radius, shear, formatVariant(format));
                    // From a radius of one pixel up, tiling bit 0 asks for a frame twice as wide:
                    // radius 900 with tiling 1 or 3 writes 256 columns from a source of 128.
                    // Radius 90 keeps the source width, so the output size must follow the same
                    // condition.
                    const bool doubleWidth = radius >= 256 && (tiling & 1) != 0;
                    KernelJobSetup setup(blur.kernel, {doubleWidth ? 8u : 7u, 5, format});
                    setup.inputs[0] = &source;
                    setup.words = wordsOf(blur);
                    setup.tilingWord = tiling;
                    EXPECT_TRUE(bandInvariant(setup))
                        << "format " << int(format) << " radius " << radius << " shear " << shear << " tiling "
                        << tiling;
                }
            }
        }
    }
}

TEST_F(BlurBandInvarianceTest, Shears) {
    for (uint8_t format : kWorkingFormats) {
        OwnedImage source(7, 5, format);
        source.fillRandom(format + 80);
        for (bool transposed : {false, true}) {
            // Transposing swaps the output sides: the 128 x 32 source is written to a 32 x 128
            // image.
            KernelJobSetup setup(kShearKernels + formatVariant(format), {transposed ? 5u : 7u, transposed ? 7u : 5u, format});
            setup.inputs[0] = &source;
            // Words are unsigned, so the negative shear is passed as its two's complement bits.
            // The second word selects the transposed form.
            setup.words = {uint32_t(-99000), transposed ? 1u : 0u};
            EXPECT_TRUE(bandInvariant(setup)) << "format " << int(format) << " transposed " << transposed;
        }
        // The diagonal shear is run for the two grey formats only, variants 0 and 1.
        if (formatVariant(format) > FormatVariant_L32F) continue;
        KernelJobSetup diagonal(kShearDiagonalKernels + formatVariant(format), {7, 5, format});
        diagonal.inputs[0] = &source;
        diagonal.words = {1};
        EXPECT_TRUE(bandInvariant(diagonal)) << "diagonal, format " << int(format);
    }
}
