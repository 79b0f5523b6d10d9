/*
 * Checks the kernels that transpose, shift and copy tiled images in the four working formats, by
 * reference results, a round trip, or tile positions worked out by hand. Image sizes are log2
 * values, and a tile is 16 x 16 pixels stored as 256 consecutive ones. Inline jobs run a kernel
 * over a whole image, while the last test drives two kernels tile by tile through a cursor and
 * passes each tile on in a scratch buffer.
 */
#include "engine/cpu/kernels/resample_kernels.h"

#include "tests/support/sampling_reference/resample_reference.h"
#include "tests/support/sampling_reference/test_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace korvalith::engine;
using namespace korvalith::test;

namespace {

const uint8_t kWorkingFormats[] = {ImageFormat_L16, ImageFormat_L32F, ImageFormat_Rgba8, ImageFormat_Rgba32F};

} // namespace

TEST(Transpose, SwapsTheAxesOfNonSquareImages) {
    const uint32_t sizes[][2] = {{4, 6}, {6, 4}, {5, 4}, {5, 5}};
    for (uint8_t format : kWorkingFormats) {
        for (const auto& size : sizes) {
            OwnedImage source(size[0], size[1], format), transposed(size[1], size[0], format),
                expected(size[1], size[0], format), back(size[0], size[1], format);
            source.fillRandom(size[0] * 5 + format, true);
            InlineJob(kTransposeKernels + formatVariant(format), transposed.get(), source.get()).run();
            referenceTranspose(*expected.get(), source.image());
            ASSERT_EQ(firstDifference(transposed, expected), -1) << int(format) << " " << size[0] << "x" << size[1];
            // Transposing back must restore the source byte for byte. The reference is still
            // needed, since a wrong shuffle that undoes itself would pass this check.
            InlineJob(kTransposeKernels + formatVariant(format), back.get(), transposed.get()).run();
            EXPECT_EQ(std::memcmp(back.bytes(), source.bytes(), source.size()), 0);
        }
    }
}

TEST(ShiftTiles, CopiesWholeTilesWithWrapAround) {
    // Offsets are in pixels, on a 64 x 32 image: -16 and 48 are the same shift across, and -64
    // across or 32 down goes all the way round to no shift.
    const int32_t offsets[][2] = {{-16, 0}, {16, 32}, {48, -16}, {0, 0}, {-64, 16}};
    for (uint8_t format : kWorkingFormats) {
        OwnedImage source(6, 5, format);
        source.fillRandom(format, true);
        for (const auto& offset : offsets) {
            OwnedImage actual(6, 5, format), expected(6, 5, format);
            // A negative offset travels as its two's complement: -16 is 0xFFFFFFF0, which modulo
            // the width of 64 is 48.
            InlineJob(kShiftTilesKernels + formatVariant(format), actual.get(), source.get())
                .word(kShiftOffsetXWord, uint32_t(offset[0]))
                .word(kShiftOffsetYWord, uint32_t(offset[1]))
                .run();
            referenceShiftPixels(*expected.get(), source.image(), offset[0], offset[1]);
            EXPECT_EQ(firstDifference(actual, expected), -1) << int(format) << " " << offset[0] << "," << offset[1];
        }
    }
}

TEST(ShiftTiles, OffsetOfMinusOneTileTakesTheLastTileColumn) {
    OwnedImage source(6, 4, ImageFormat_L32F), shifted(6, 4, ImageFormat_L32F), copied(6, 4, ImageFormat_L32F);
    source.fillRandom(2);
    InlineJob(kShiftTilesKernels + FormatVariant_L32F, shifted.get(), source.get()).word(kShiftOffsetXWord, uint32_t(-16)).run();
    // The image is one row of four tiles. Output tile 0 reads from pixel 0 - 16, which wraps to
    // 48, the start of tile 3; with 4-byte pixels that tile begins at byte 3 * 256 * 4 = 3072.
    EXPECT_EQ(std::memcmp(shifted.bytes(), source.bytes() + 3 * 256 * 4, 256 * 4), 0);
    EXPECT_EQ(std::memcmp(shifted.bytes() + 256 * 4, source.bytes(), 256 * 4), 0);
    // Offsets 0 and 0 are a copy.
    InlineJob(kShiftTilesKernels + FormatVariant_L32F, shifted.get(), source.get()).run();
    InlineJob(kCopyTileKernels + FormatVariant_L32F, copied.get(), source.get()).run();
    EXPECT_EQ(std::memcmp(shifted.bytes(), copied.bytes(), copied.size()), 0);
    EXPECT_EQ(std::memcmp(copied.bytes(), source.bytes(), source.size()), 0);
    // Offsets that are not whole tiles lose their low bits.
    InlineJob(kShiftTilesKernels + FormatVariant_L32F, shifted.get(), source.get()).word(kShiftOffsetXWord, 21).run();
    // 21 rounds down to 16, so output tile 0 is source tile 1.
    EXPECT_EQ(std::memcmp(shifted.bytes(), source.bytes() + 256 * 4, 256 * 4), 0);
}

TEST(CopyTile, CopiesEveryFormatByteForByte) {
    for (uint8_t format : kWorkingFormats) {
        OwnedImage source(5, 6, format), copy(5, 6, format);
        source.fillRandom(format * 3, true);
        InlineJob(kCopyTileKernels + formatVariant(format), copy.get(), source.get()).run();
        EXPECT_EQ(std::memcmp(copy.bytes(), source.bytes(), source.size()), 0) << int(format);
    }
}

// A fused chain hands copyTile the previous job's tile in a scratch buffer:
// here a transpose writes each tile into the scratch tile and the copy reads
// it from there, as a worker runs a chain.
TEST(CopyTile, ReadsTheTileItIsHandedInAFusedChain) {
    OwnedImage source(5, 5, ImageFormat_Rgba8), intermediate(5, 5, ImageFormat_Rgba8), result(5, 5, ImageFormat_Rgba8),
        expected(5, 5, ImageFormat_Rgba8);
    source.fillRandom(17);
    TiledImage scratchImage = *intermediate.get();
    scratchImage.pixels = nullptr; // a fused intermediate has no pixels of its own
    // This job is bound to the real intermediate so that the last check can tell whether its
    // pixels were written.
    InlineJob first(kTransposeKernels + FormatVariant_Rgba8, intermediate.get(), source.get());
    InlineJob second(kCopyTileKernels + FormatVariant_Rgba8, result.get(), &scratchImage);
    ASSERT_EQ(second.job().dispatchFlags, DispatchFlag_TileWise | DispatchFlag_Fusable);

    PieceCursor piece{};
    for (uint32_t ty = 0; ty < 2; ++ty) {
        for (uint32_t tx = 0; tx < 2; ++tx) {
            TileCursor& cursor = piece.cursor;
            cursor.phase = TilePhase_Tile;
            cursor.tileX = tx;
            cursor.tileY = ty;
            cursor.job = &first.job();
            computeTileAddresses(cursor);
            // Redirect the output only after computeTileAddresses, which sets the cursor's
            // addresses from the job and would undo an earlier change.
            cursor.outputTile = piece.scratch[0];
            first.job().kernel(&cursor);
            cursor.job = &second.job();
            computeTileAddresses(cursor);
            // Only the input is replaced; the output address stays as computed, inside result.
            cursor.inputTiles[0] = piece.scratch[0];
            second.job().kernel(&cursor);
        }
    }
    referenceTranspose(*expected.get(), source.image());
    EXPECT_EQ(firstDifference(result, expected), -1);
    // Remaining 0xCD bytes show that the tiles went through scratch alone.
    EXPECT_TRUE(std::all_of(intermediate.bytes(), intermediate.bytes() + intermediate.size(),
                            [](uint8_t b) { return b == 0xCD; }));
}
