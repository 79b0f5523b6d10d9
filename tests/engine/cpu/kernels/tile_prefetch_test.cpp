// The tiles fetched ahead of a kernel: the band's next tile in the order
// bands run their tiles, and the input tiles a same-index kernel reads
// there, which must be exactly the tiles the dispatch hands the kernel when
// that tile's turn comes, and nothing outside an input; for a halving, the
// four source tiles of the next output tile, every line once over the
// parts, and half strip by half strip the lines that half strip reads.
#include "engine/cpu/kernels/tile_prefetch.h"
#include "engine/cpu/pixel_convert.h"

#include "tests/support/sampling_reference/test_image.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace korvalith::engine;

namespace {

TileCursor bandCursor(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t x, uint32_t y) {
    TileCursor cursor{};
    cursor.rangeX0 = x0;
    cursor.rangeY0 = y0;
    cursor.rangeX1 = x1;
    cursor.rangeY1 = y1;
    cursor.tileX = x;
    cursor.tileY = y;
    return cursor;
}

} // namespace

TEST(TilePrefetch, TheNextTileFollowsTheBandRowByRow) {
    struct Case {
        const char* name;
        TileCursor cursor;
        bool has;
        uint32_t x, y;
    };
    const Case cases[] = {
        {"along the row", bandCursor(0, 4, 8, 6, 3, 4), true, 4, 4},
        {"row end wraps to the band's first column", bandCursor(2, 0, 6, 8, 5, 1), true, 2, 2},
        {"band of one column", bandCursor(7, 0, 8, 4, 7, 2), true, 7, 3},
        {"band's last tile", bandCursor(0, 4, 8, 6, 7, 5), false, 0, 0},
        {"a cursor without a range (setup)", bandCursor(0, 0, 0, 0, 0, 0), false, 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t x = 99, y = 99;
        ASSERT_EQ(nextTileOfBand(c.cursor, x, y), c.has) << c.name;
        if (c.has) {
            EXPECT_EQ(x, c.x) << c.name;
            EXPECT_EQ(y, c.y) << c.name;
        }
    }
}

TEST(TilePrefetch, InputTilesAreTheOnesTheDispatchHandsTheKernel) {
    korvalith::test::OwnedImage output(7, 6, ImageFormat_Rgba16F), same(7, 6, ImageFormat_Rgba32F),
        narrow(7, 6, ImageFormat_L16), smaller(7, 5, ImageFormat_Rgba8);
    TiledImage withoutPixels = *same.get();
    withoutPixels.pixels = nullptr;
    ImageJob job{};
    initImageJob(job, kConvertFormatKernel, output.get(), same.get(), narrow.get(), smaller.get());
    TileCursor cursor{};
    cursor.job = &job;
    const uint32_t points[][2] = {{0, 0}, {5, 0}, {0, 1}, {7, 3}, {2, 1}};
    for (const auto& point : points) {
        cursor.tileX = point[0];
        cursor.tileY = point[1];
        computeTileAddresses(cursor);
        SCOPED_TRACE(testing::Message() << "tile " << point[0] << ", " << point[1]);
        // The tile's first pixel in the tiled layout, 16 bytes a pixel.
        EXPECT_EQ(inputTileAt(job, *same.get(), point[0], point[1]),
                  same.bytes() + 16 * tiledPixelIndex(16 * point[0], 16 * point[1], 7));
        EXPECT_EQ(inputTileAt(job, *same.get(), point[0], point[1]), cursor.inputTiles[0]);
        EXPECT_EQ(inputTileAt(job, *narrow.get(), point[0], point[1]), cursor.inputTiles[1]);
        // The smaller input holds tile rows 0 and 1 only.
        EXPECT_EQ(inputTileAt(job, *smaller.get(), point[0], point[1]),
                  point[1] < 2 ? cursor.inputTiles[2] : nullptr);
        EXPECT_EQ(inputTileAt(job, withoutPixels, point[0], point[1]), nullptr);
        EXPECT_EQ(inputTileAt(job, *emptyImage(), point[0], point[1]), nullptr);
    }
}

// visit(line) for the lines of every part of the four tiles in turn, with
// the part size of the kernels' tiles of tileBytes (L16, four-byte pixels,
// four floats).
template <class Visit> void forEachLineOfEveryPart(const HalvingSourceAhead& ahead, uint32_t tileBytes, Visit visit) {
    for (uint32_t tile = 0; tile < 4; ++tile) {
        for (uint32_t part = 0; part < HalvingSourceAhead::kPartsPerTile; ++part) {
            if (tileBytes == 512) ahead.forEachLineOfPart<512>(tile, part, visit);
            else if (tileBytes == 1024) ahead.forEachLineOfPart<1024>(tile, part, visit);
            else if (tileBytes == 4096) ahead.forEachLineOfPart<4096>(tile, part, visit);
            else ADD_FAILURE() << "no kernel reads tiles of " << tileBytes << " bytes";
        }
    }
}

// Halvings over output tiles whose next tile lies along the band's row, at
// the start of the next row, or nowhere, in every tile size, and one whose
// next tile's lower source tiles lie past a short source's end.
struct HalvingCase {
    const char* name;
    uint32_t format, log2Source; // source side 2^log2Source, output half of it
    TileCursor cursor;           // over output tiles
    uint32_t nextX, nextY;       // the next output tile; 99: none
    bool oneSourceTileRow;       // the source cut to its first tile row
};

std::vector<HalvingCase> halvingCases() {
    return {
        {"four-float, along the row", ImageFormat_Rgba32F, 7, bandCursor(0, 0, 4, 4, 1, 2), 2, 2, false},
        {"four-float, to the next row", ImageFormat_Rgba32F, 7, bandCursor(0, 0, 4, 4, 3, 0), 0, 1, false},
        {"RGBA8 (16 lines a tile)", ImageFormat_Rgba8, 6, bandCursor(0, 0, 2, 2, 0, 1), 1, 1, false},
        {"L16 (8 lines a tile)", ImageFormat_L16, 6, bandCursor(0, 0, 2, 2, 0, 0), 1, 0, false},
        {"the band's last tile", ImageFormat_Rgba32F, 7, bandCursor(0, 0, 4, 4, 3, 3), 99, 99, false},
        {"the lower two past a short source's end", ImageFormat_Rgba32F, 7, bandCursor(0, 0, 4, 4, 1, 0), 2, 0, true},
    };
}

// A halving job of the case over a source of its size (cut to its first
// tile row where the case says), with the case's cursor on it.
struct HalvingJob {
    explicit HalvingJob(const HalvingCase& c)
        : source(c.log2Source, c.log2Source, c.format), output(c.log2Source - 1, c.log2Source - 1, c.format),
          shortSource(*source.get()) {
        shortSource.log2Height = 4;
        input = c.oneSourceTileRow ? &shortSource : source.get();
        initImageJob(job, kConvertFormatKernel, output.get(), input, nullptr, nullptr);
        cursor = c.cursor;
        cursor.job = &job;
    }
    HalvingJob(const HalvingJob&) = delete;
    HalvingJob& operator=(const HalvingJob&) = delete;

    korvalith::test::OwnedImage source, output;
    TiledImage shortSource;
    TiledImage* input = nullptr;
    ImageJob job{};
    TileCursor cursor{};
};

TEST(TilePrefetch, AHalvingFetchesEachLineOfTheNextFourSourceTilesOnce) {
    for (const HalvingCase& c : halvingCases()) {
        SCOPED_TRACE(c.name);
        const HalvingJob halving(c);
        const TiledImage& input = *halving.input;
        std::map<const uint8_t*, int> fetched;
        const HalvingSourceAhead ahead(halving.cursor);
        forEachLineOfEveryPart(ahead, tileByteSize(input), [&](const uint8_t* line) { ++fetched[line]; });
        std::map<const uint8_t*, int> expected;
        if (c.nextX != 99) {
            const uint32_t tileBytes = tileByteSize(input);
            for (uint32_t d = 0; d < 4; ++d) {
                const uint32_t x = 2 * c.nextX + (d & 1), y = 2 * c.nextY + (d >> 1);
                if (y >= 1u << (input.log2Height - 4)) continue; // past the input's end
                const uint8_t* tile = halving.source.bytes() + tileByteOffset(input, input.log2Width, x, y);
                for (uint32_t at = 0; at < tileBytes; at += 64) expected[tile + at] = 1;
            }
        }
        EXPECT_EQ(fetched, expected);
    }
    // Without a cursor (a step that does not halve) nothing is fetched.
    const HalvingSourceAhead none;
    for (const uint32_t tileBytes : {512u, 1024u, 4096u})
        forEachLineOfEveryPart(none, tileBytes, [](const uint8_t*) { ADD_FAILURE() << "a line fetched"; });
}

// Half strip by half strip, the lines fetched are those the next tile's
// output rows there read, found from the source pixels (2X, 2Y) to
// (2X + 1, 2Y + 1) of each output pixel (X, Y): together every line of the
// four source tiles inside the source once.
TEST(TilePrefetch, EachHalfStripFetchesTheSourceLinesItsRowsReadOneTileOn) {
    for (const HalvingCase& c : halvingCases()) {
        SCOPED_TRACE(c.name);
        const HalvingJob halving(c);
        const uint32_t log2Height = halving.input->log2Height, tileBytes = tileByteSize(*halving.input);
        const HalvingSourceAhead ahead(halving.cursor);
        const uint32_t pixelBytes = 1u << log2BitsPerPixel(c.format) >> 3;
        std::map<const uint8_t*, int> everyLine, everyExpected;
        for (uint32_t strip = 0; strip < 4; ++strip) {
            for (uint32_t half = 0; half < 2; ++half) {
                std::map<const uint8_t*, int> fetched, expected;
                const auto count = [&](const uint8_t* line) {
                    ++fetched[line];
                    ++everyLine[line];
                };
                switch (tileBytes) {
                case 512: ahead.forEachLineOfHalfStrip<512>(strip, half, count); break;
                case 1024: ahead.forEachLineOfHalfStrip<1024>(strip, half, count); break;
                case 4096: ahead.forEachLineOfHalfStrip<4096>(strip, half, count); break;
                default: ADD_FAILURE() << "no kernel reads tiles of " << tileBytes << " bytes";
                }
                for (uint32_t row = 0; c.nextX != 99 && row < 8; ++row) {
                    for (uint32_t column = 0; column < 4; ++column) {
                        const uint32_t x = 16 * c.nextX + 4 * strip + column, y = 16 * c.nextY + 8 * half + row;
                        for (uint32_t d = 0; d < 4; ++d) {
                            const uint32_t sourceY = 2 * y + (d >> 1);
                            if (sourceY >= 1u << log2Height) continue; // past the input's end
                            const uint64_t at =
                                uint64_t(pixelBytes) * tiledPixelIndex(2 * x + (d & 1), sourceY, c.log2Source);
                            expected[halving.source.bytes() + at / 64 * 64] = 1;
                            everyExpected[halving.source.bytes() + at / 64 * 64] = 1;
                        }
                    }
                }
                EXPECT_EQ(fetched, expected) << "strip " << strip << " half " << half;
            }
        }
        // Over the half strips, each line once.
        EXPECT_EQ(everyLine, everyExpected);
    }
}

// A halving fetches four-float source tiles into the first-level cache and
// all others into the second, told apart by their size.
TEST(TilePrefetch, OnlyFourFloatTilesHaveTheSizeFetchedIntoTheFirstLevel) {
    for (const uint32_t format : {ImageFormat_L8, ImageFormat_L16, ImageFormat_Rgba8, ImageFormat_Rgba16,
                                  ImageFormat_L16F, ImageFormat_L32F, ImageFormat_Rgba16F, ImageFormat_Rgba32F}) {
        korvalith::test::OwnedImage image(5, 5, format);
        EXPECT_EQ(tileByteSize(*image.get()) == HalvingSourceAhead::kFourFloatTileBytes,
                  format == ImageFormat_Rgba32F)
            << "format " << format;
    }
}
