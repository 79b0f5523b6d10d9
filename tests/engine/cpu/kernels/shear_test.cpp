// The kind 25 shears against their scalar reference, bit for bit, plain and
// transposed, for shifts of every sign and size (those whose products pass
// 32 bits included); and the relations between the interpolating and the
// whole-pixel shears that a reader can check by hand.
#include "engine/cpu/kernels/blur_kernels.h"
#include "tests/support/sampling_reference/blur_reference.h"
#include "tests/support/sampling_reference/test_image.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace korvalith::engine;
using namespace korvalith::test;

namespace {

// Runs the shear kernels on small random tiled images and checks the output pixels in two ways.
// Two tests go through sets of formats, sizes and shifts and compare the whole output with a
// scalar reference. The others work out the expected pixels from the source or from a second
// kernel, so they do not lean on that reference. The helpers pick the kernel from the source's
// format, so the output image must be created in the same format and, for a transposed run, with
// width and height exchanged.
const uint8_t kWorkingFormats[] = {ImageFormat_L16, ImageFormat_L32F, ImageFormat_Rgba8, ImageFormat_Rgba32F};

// The shift is in 1/65536 of a pixel per row: 65536 moves each row one pixel further than the row
// before, and -32768 half a pixel back. The cast keeps the bits of a negative shift. The
// transposed word is 7 rather than 1, so a kernel that compared it with 1 would fail the
// transposed cases.
void runShear(OwnedImage& output, OwnedImage& source, int32_t shift, bool transposed) {
    InlineJob(kShearKernels + formatVariant(source.image().format), output.get(), source.get())
        .word(ShearWord_Shift, uint32_t(shift))
        .word(ShearWord_Transposed, transposed ? 7 : 0)
        .tiling(3) // not read: a shear always wraps
        .run();
}

// Here the shift word holds a direction, 1 or 0, and not a distance: the step is one whole pixel
// per row.
void runDiagonal(OwnedImage& output, OwnedImage& source, bool forward) {
    InlineJob(kShearDiagonalKernels + formatVariant(source.image().format), output.get(), source.get())
        .word(ShearWord_Shift, forward ? 1 : 0)
        .run();
}

// L16 pixels within 15 bits, as tiled grey images hold them.
void keep15Bits(OwnedImage& image) {
    if (formatCode(image.image().format) != ImageFormat_L16) return;
    // The odd bytes are the high halves of the little-endian pixels, so this clears bit 15: 0xFFFF
    // becomes 0x7FFF.
    for (size_t i = 1; i < image.size(); i += 2) image.bytes()[i] &= 0x7F;
}

} // namespace

TEST(ShearKernels, MatchTheReferencePlainAndTransposed) {
    const int32_t shifts[] = {0,     1,       -1,          32768,      -32768,     65536,      -65536,
                              12345, -200000, 7 * 65536 + 3, 0x3FFFFFFF, -0x40000000, 0x7FFFFFFF, INT32_MIN};
    // Base-2 logarithms of width and height: {5, 4} is 32 x 16 pixels.
    const uint32_t sizes[][2] = {{4, 4}, {5, 4}, {4, 6}};
    for (uint8_t format : kWorkingFormats) {
        for (const auto& size : sizes) {
            OwnedImage source(size[0], size[1], format);
            source.fillRandom(size[0] * 7 + size[1] + format, true);
            for (int32_t shift : shifts) {
                for (bool transposed : {false, true}) {
                    // A transposed run of a 32 x 16 source writes a 16 x 32 output.
                    const uint32_t w = transposed ? size[1] : size[0], h = transposed ? size[0] : size[1];
                    OwnedImage actual(w, h, format), expected(w, h, format);
                    runShear(actual, source, shift, transposed);
                    referenceShear(*expected.get(), source.image(), shift, transposed);
                    EXPECT_EQ(firstDifference(actual, expected), -1)
                        << "format " << int(format) << " shift " << shift << " transposed " << transposed << " size "
                        << size[0] << "x" << size[1];
                }
            }
        }
    }
}

TEST(ShearKernels, DiagonalShearsMatchTheReference) {
    for (uint8_t format : {ImageFormat_L16, ImageFormat_L32F}) {
        for (const auto& size : {std::pair{4u, 4u}, std::pair{5u, 4u}, std::pair{4u, 5u}}) {
            OwnedImage source(size.first, size.second, format);
            source.fillRandom(9, true);
            for (bool forward : {false, true}) {
                OwnedImage actual(size.first, size.second, format), expected(size.first, size.second, format);
                runDiagonal(actual, source, forward);
                referenceShearDiagonal(*expected.get(), source.image(), forward);
                EXPECT_EQ(firstDifference(actual, expected), -1) << int(format) << " forward " << forward;
            }
        }
    }
}

// The grey results fit a blend without the + 1 that the Rgba8 blend adds to each channel. With the
// full weight of 65535, 300 x 65535 >> 16 is 299, while 0 stays 0. With the + 1, 301 x 65535 >> 16
// gives back 300.
TEST(ShearKernels, ZeroShiftCopiesExceptTheUnbiasedGreyBlend) {
    for (uint8_t format : kWorkingFormats) {
        OwnedImage source(5, 4, format), output(5, 4, format);
        source.fillRandom(4);
        keep15Bits(source);
        runShear(output, source, 0, false);
        if (format != ImageFormat_L16) {
            EXPECT_EQ(firstDifference(output, source), -1) << int(format);
            // The loops below read 16-bit pixels, so the other formats must not reach them.
            continue;
        }
        for (uint32_t y = 0; y < 16; ++y) {
            for (uint32_t x = 0; x < 32; ++x) {
                const uint16_t value = pixelOf<uint16_t>(source, x, y);
                ASSERT_EQ(pixelOf<uint16_t>(output, x, y), value == 0 ? 0 : value - 1) << x << "," << y;
            }
        }
    }
}

// At 65536 per row the position has no fraction, so the interpolating shear reads whole pixels.
// Floats then match the diagonal shear exactly, while L16 comes out one lower wherever the pixel
// is not 0.
TEST(ShearKernels, OnePixelPerRowIsTheDiagonalShear) {
    OwnedImage floats(4, 4, ImageFormat_L32F), sheared(4, 4, ImageFormat_L32F), diagonal(4, 4, ImageFormat_L32F);
    floats.fillRandom(5);
    runShear(sheared, floats, 65536, false);
    runDiagonal(diagonal, floats, true);
    EXPECT_EQ(firstDifference(sheared, diagonal), -1);

    OwnedImage grey(4, 4, ImageFormat_L16), greySheared(4, 4, ImageFormat_L16), greyDiagonal(4, 4, ImageFormat_L16);
    grey.fillRandom(6);
    keep15Bits(grey);
    runShear(greySheared, grey, 65536, false);
    runDiagonal(greyDiagonal, grey, true);
    for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            const uint16_t whole = pixelOf<uint16_t>(greyDiagonal, x, y);
            ASSERT_EQ(pixelOf<uint16_t>(greySheared, x, y), whole == 0 ? 0 : whole - 1) << x << "," << y;
        }
    }
    // Row 15 of the whole-pixel shear is the source row rotated left by 15.
    for (uint32_t x = 0; x < 16; ++x) EXPECT_EQ(pixelOf<float>(sheared, x, 15), pixelOf<float>(floats, (x + 15) & 15, 15));
}

TEST(ShearKernels, HalfAPixelBackBlendsTheColumnToTheLeft) {
    OwnedImage source(4, 4, ImageFormat_Rgba8), output(4, 4, ImageFormat_Rgba8);
    source.fillRandom(8);
    runShear(output, source, -32768, false);
    // Row 1 reads position X - 0.5: columns X - 1 and X at weight 32768,
    // ((a + 1) 32767 >> 16) + ((b + 1) 32768 >> 16) per channel; column 0
    // wraps to column 15.
    for (uint32_t x = 0; x < 16; ++x) {
        const uint32_t a = pixelOf<uint32_t>(source, (x + 15) & 15, 1), b = pixelOf<uint32_t>(source, x, 1);
        uint32_t expected = 0;
        for (int c = 0; c < 4; ++c) {
            const uint32_t ca = (a >> (8 * c)) & 255, cb = (b >> (8 * c)) & 255;
            // The weights add up to 65535, and the + 1 makes up for the missing unit: two channels
            // of 255 give 127 + 128 = 255. A sum therefore stays within its 8 bits and cannot
            // spill into the next channel.
            expected |= ((((ca + 1) * 32767) >> 16) + (((cb + 1) * 32768) >> 16)) << (8 * c);
        }
        EXPECT_EQ(pixelOf<uint32_t>(output, x, 1), expected) << x;
    }
}

TEST(ShearKernels, TransposedWithoutShiftIsATranspose) {
    // The log2 sizes are exchanged: 32 x 16 in, 16 x 32 out, so the output's row number runs over
    // the source's columns.
    OwnedImage source(5, 4, ImageFormat_L32F), output(4, 5, ImageFormat_L32F);
    source.fillRandom(10);
    runShear(output, source, 0, true);
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 16; ++x) ASSERT_EQ(pixelOf<float>(output, x, y), pixelOf<float>(source, y, x));
}

// s x row passes 32 bits from row 2 on; positions are exact, so a shift of
// 16384 whole pixels per row on a 64-wide image is no shift at all.
TEST(ShearKernels, ShiftsWhoseRowProductsPass32BitsStayExact) {
    OwnedImage source(6, 6, ImageFormat_L32F), output(6, 6, ImageFormat_L32F);
    source.fillRandom(12);
    // 0x40000000 is 16384 x 65536, and 16384 is 256 x 64, so each row moves by whole turns of the
    // image. L32F suits the exact comparison, since L16 would come back one lower even without a
    // shift.
    runShear(output, source, 0x40000000, false);
    EXPECT_EQ(firstDifference(output, source), -1);
}
