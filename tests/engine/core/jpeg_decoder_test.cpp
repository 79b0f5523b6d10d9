// The baseline JPEG decoder: stream parsing and its refusals, the bit
// reader, block decoding bounds, the inverse DCT against its scalar form,
// whole images against libjpeg-turbo, and pieces of tile rows decoded from
// their restart segments against the whole decode.
//
// Oracle tolerance: libjpeg-turbo's accurate IDCT is the LL&M factorisation
// and its colour conversion uses 16-bit tables, the engine's the Chen-Wang
// form and 8.8 fixed point; up-sampling is replication in both. Colour
// samples may differ by at most 3 per channel, grey ones by 1, and by less
// than 0.12 on average.
#include "engine/core/jpeg/jpeg_decode_kernel.h"
#include "engine/core/jpeg/jpeg_entropy.h"
#include "engine/core/jpeg/jpeg_idct.h"
#include "engine/core/jpeg/jpeg_mcu_rows.h"
#include "tests/engine/core/jpeg_test_support.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/synthetic_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

using namespace korvalith::engine;
using namespace korvalith::engine::jpeg;
using namespace korvalith::testing;
using korvalith::test::OwnedImage;

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t log2Ceil(uint32_t value) {
    uint32_t log2 = 4;
    while ((1u << log2) < value) ++log2;
    return log2;
}

Bytes testStream(uint32_t width, uint32_t height, const JpegEncoding& encoding, uint32_t seed = 1) {
    return encodeJpeg(dropAlpha(syntheticRgba(width, height, seed), encoding.components), width, height, encoding);
}

// The stream decoded into a linear output of its power-of-two size: RGBA8
// for colour, 16-bit grey for one component.
OwnedImage decodeLinear(const Bytes& stream, uint32_t width, uint32_t height, bool grey) {
    OwnedImage image(log2Ceil(width), log2Ceil(height),
                     uint8_t((grey ? ImageFormat_L16 : ImageFormat_Rgba8) | ImageFormat_Linear));
    JpegDecodeRun(*image.get(), stream).runWhole();
    return image;
}

struct Agreement {
    uint32_t largest = 0;
    double mean = 0;
};

// Channel differences from the oracle over the frame's pixels.
Agreement compareWithOracle(const OwnedImage& image, const DecodedJpeg& oracle) {
    Agreement agreement;
    uint64_t sum = 0, count = 0;
    const uint32_t stride = image.width();
    for (uint32_t y = 0; y < oracle.height; ++y) {
        for (uint32_t x = 0; x < oracle.width; ++x) {
            for (uint32_t c = 0; c < oracle.components; ++c) {
                const uint8_t expected = oracle.pixels[(size_t(y) * oracle.width + x) * oracle.components + c];
                uint32_t actual;
                if (oracle.components == 1) {
                    uint16_t value;
                    std::memcpy(&value, image.bytes() + 2 * (size_t(y) * stride + x), 2);
                    actual = value >> 8;
                } else {
                    actual = image.bytes()[4 * (size_t(y) * stride + x) + c];
                }
                const uint32_t delta = uint32_t(std::abs(int(actual) - int(expected)));
                agreement.largest = std::max(agreement.largest, delta);
                sum += delta;
                ++count;
            }
        }
    }
    agreement.mean = double(sum) / double(count);
    return agreement;
}

size_t findMarker(const Bytes& stream, uint8_t marker) {
    for (size_t i = 0; i + 1 < stream.size(); ++i)
        if (stream[i] == 0xFF && stream[i + 1] == marker) return i;
    return stream.size();
}

JpegStatus parseStatus(const Bytes& stream) {
    std::vector<uint16_t> huffman(kHuffmanSlots * kHuffmanEntries);
    std::vector<uint32_t> quant(kQuantTables * 64);
    std::vector<uint32_t> fast(kHuffmanSlots * kFastHuffmanEntries);
    JpegTables tables{huffman.data(), quant.data(), fast.data()};
    JpegFrame frame;
    return parseJpegStream(stream, frame, &tables);
}

struct OracleCase {
    const char* name;
    uint32_t width, height;
    JpegEncoding encoding;
};

const OracleCase kOracleCases[] = {
    {"grey", 203, 97, {.components = 1, .lumaH = 1, .lumaV = 1}},
    {"grey with 2x2 factors", 64, 40, {.components = 1, .lumaH = 2, .lumaV = 2}},
    {"4:4:4", 150, 66, {.lumaH = 1, .lumaV = 1}},
    {"4:2:2", 131, 64, {.lumaH = 2, .lumaV = 1}},
    {"4:2:0", 100, 100, {.lumaH = 2, .lumaV = 2}},
    {"4:4:4 coded with 2x1 factors", 96, 80, {.lumaH = 2, .lumaV = 1, .chromaH = 2, .chromaV = 1}},
    {"4:4:4 coded with 1x2 factors", 72, 50, {.lumaH = 1, .lumaV = 2, .chromaH = 1, .chromaV = 2}},
    {"4:4:0", 70, 90, {.lumaH = 1, .lumaV = 2}},
    {"restart every MCU row", 160, 128, {.restartRows = 1}},
    {"restart every 3 MCUs", 200, 120, {.lumaH = 1, .lumaV = 1, .restartMcus = 3}},
    {"restart every 7 MCUs, grey", 256, 64, {.components = 1, .lumaH = 1, .lumaV = 1, .restartMcus = 7}},
    {"quality 100", 64, 64, {.quality = 100}},
    {"quality 5", 64, 64, {.lumaH = 1, .lumaV = 1, .quality = 5}},
    {"optimised tables", 90, 110, {.restartMcus = 5, .optimizeTables = true}},
};

} // namespace

TEST(JpegDecoder, WholeImagesAgreeWithLibjpeg) {
    for (const OracleCase& c : kOracleCases) {
        const Bytes stream = testStream(c.width, c.height, c.encoding);
        ASSERT_FALSE(stream.empty()) << c.name;
        const DecodedJpeg oracle = decodeJpegWithLibjpeg(stream);
        ASSERT_EQ(oracle.components, c.encoding.components) << c.name;
        const Agreement agreement = compareWithOracle(decodeLinear(stream, c.width, c.height, c.encoding.components == 1), oracle);
        EXPECT_LE(agreement.largest, c.encoding.components == 1 ? 1u : 3u) << c.name;
        EXPECT_LT(agreement.mean, 0.12) << c.name;
    }
}

// The decoder composed of its scalar parts: the block decode in natural
// order, the scalar inverse DCT and colour formula, and every pixel placed
// by its own index. Pixels of the MCU grid inside the image go to `pixels`
// as the target holds them (RGBA8 colour, 16-bit grey, or the alpha byte);
// the rest is left as it was. The frame goes to `frame`.
void decodeWithScalarParts(const Bytes& stream, const TiledImage& image, JpegTarget target, uint8_t* pixels,
                           JpegFrame& frame) {
    std::vector<uint16_t> huffman(kHuffmanSlots * kHuffmanEntries);
    std::vector<uint32_t> quant(kQuantTables * 64), fast(kHuffmanSlots * kFastHuffmanEntries);
    JpegTables tables{huffman.data(), quant.data(), fast.data()};
    ASSERT_EQ(parseJpegStream(stream, frame, &tables), JpegStatus::Ok);
    const uint32_t width = 1u << image.log2Width, height = 1u << image.log2Height;
    const bool linear = isLinear(image.format);
    const uint32_t codedRows = std::min(frame.mcuRows, (height + frame.mcuHeight - 1) / frame.mcuHeight);
    const auto table = [&](uint32_t slot) {
        return HuffmanTable{tables.fastHuffman + slot * kFastHuffmanEntries, tables.huffman + slot * kHuffmanEntries};
    };
    BitReader reader(stream.data() + frame.scanOffset, stream.data() + stream.size());
    int32_t predictors[kMaxComponents] = {};
    uint8_t planes[kMaxComponents][256];
    const uint64_t mcus = uint64_t(codedRows) * frame.mcusPerRow;
    for (uint64_t mcu = 0; mcu < mcus; ++mcu) {
        if (frame.restartInterval != 0 && mcu != 0 && mcu % frame.restartInterval == 0) {
            reader.restart();
            std::fill(predictors, predictors + kMaxComponents, 0);
        }
        for (uint32_t c = 0; c < frame.componentCount; ++c) {
            const JpegComponent& component = frame.components[c];
            const uint32_t h = frame.componentCount == 1 ? 1 : component.h, v = frame.componentCount == 1 ? 1 : component.v;
            for (uint32_t by = 0; by < v; ++by) {
                for (uint32_t bx = 0; bx < h; ++bx) {
                    int16_t coefficients[64] = {};
                    decodeJpegBlock(reader, table(component.dcSlot), table(component.acSlot),
                                    tables.quant + 64 * component.quantTable, predictors[c], coefficients);
                    inverseDctBlockReference(coefficients, planes[c] + 8 * by * 16 + 8 * bx, 16);
                }
            }
        }
        const uint32_t originX = uint32_t(mcu % frame.mcusPerRow) * frame.mcuWidth;
        const uint32_t originY = uint32_t(mcu / frame.mcusPerRow) * frame.mcuHeight;
        for (uint32_t y = 0; y < frame.mcuHeight; ++y) {
            for (uint32_t x = 0; x < frame.mcuWidth; ++x) {
                if (originX + x >= width || originY + y >= height) continue;
                const uint64_t index = linear ? uint64_t(originY + y) * width + originX + x
                                              : tiledPixelIndex(originX + x, originY + y, image.log2Width);
                const uint8_t luma = planes[0][y * 16 + x];
                if (target == JpegTarget::Grey) {
                    const uint16_t grey = linear ? uint16_t(luma * 257) : uint16_t(luma << 7 | luma);
                    std::memcpy(pixels + 2 * index, &grey, 2);
                } else if (target == JpegTarget::Alpha) {
                    pixels[4 * index + 3] = luma;
                } else if (frame.componentCount == 1) {
                    const uint32_t rgba = luma * 0x010101u | 0xFF000000u;
                    std::memcpy(pixels + 4 * index, &rgba, 4);
                } else {
                    // Chroma at 1 / (hMax / h) of the luma position per axis.
                    const auto chroma = [&](uint32_t c) {
                        const uint32_t cx = x * frame.components[c].h / frame.components[0].h;
                        const uint32_t cy = y * frame.components[c].v / frame.components[0].v;
                        return planes[c][cy * 16 + cx];
                    };
                    const uint32_t rgba = ycbcrToRgbaReference(luma, chroma(1), chroma(2));
                    std::memcpy(pixels + 4 * index, &rgba, 4);
                }
            }
        }
    }
}

// A stream and the output it decodes into, for the tests against the
// scalar parts.
struct ScalarPartsCase {
    const char* name;
    uint32_t width, height;
    JpegEncoding encoding;
    uint32_t log2Width, log2Height; // of the output
};

// Every output target and layout holds, inside the MCU grid, exactly what
// the scalar parts give: odd frame sizes whose last MCUs are partly outside
// the frame, frames larger than their image, grey and colour with and
// without restart markers.
TEST(JpegDecoder, EveryTargetEqualsTheScalarPartsBitForBit) {
    const ScalarPartsCase cases[] = {
        {"grey, odd size", 203, 97, {.components = 1, .lumaH = 1, .lumaV = 1}, 8, 7},
        {"grey, restart every 7 MCUs", 131, 70, {.components = 1, .lumaH = 1, .lumaV = 1, .restartMcus = 7}, 8, 7},
        {"grey, restart every MCU row", 77, 45, {.components = 1, .lumaH = 1, .lumaV = 1, .restartRows = 1}, 7, 6},
        {"grey, larger than its image", 150, 90, {.components = 1, .lumaH = 1, .lumaV = 1, .restartMcus = 5}, 6, 5},
        {"grey at quality 100", 40, 24, {.components = 1, .lumaH = 1, .lumaV = 1, .quality = 100}, 6, 5},
        {"4:4:4 without restart markers, odd size", 150, 66, {.lumaH = 1, .lumaV = 1}, 8, 7},
        {"4:4:4, restart every 3 MCUs", 99, 41, {.lumaH = 1, .lumaV = 1, .restartMcus = 3}, 7, 6},
        {"4:4:4, larger than its image", 90, 70, {.lumaH = 1, .lumaV = 1}, 6, 5},
        {"4:4:4 at quality 3", 64, 40, {.lumaH = 1, .lumaV = 1, .quality = 3}, 6, 6},
        {"4:2:0, odd size", 100, 100, {}, 7, 7},
        {"4:2:2, restart every MCU row", 131, 64, {.lumaH = 2, .lumaV = 1, .restartRows = 1}, 8, 6},
        {"4:4:0", 70, 90, {.lumaH = 1, .lumaV = 2}, 7, 7},
    };
    for (const ScalarPartsCase& c : cases) {
        const Bytes stream = testStream(c.width, c.height, c.encoding, 4);
        for (const JpegTarget target : {JpegTarget::Colour, JpegTarget::Grey, JpegTarget::Alpha}) {
            for (const bool linear : {false, true}) {
                const uint8_t format = uint8_t((target == JpegTarget::Grey ? ImageFormat_L16 : ImageFormat_Rgba8) |
                                               (linear ? ImageFormat_Linear : 0));
                OwnedImage decoded(c.log2Width, c.log2Height, format);
                decoded.fillRandom(7);
                std::vector<uint8_t> expected(decoded.bytes(), decoded.bytes() + decoded.size());
                JpegDecodeRun(*decoded.get(), stream, target == JpegTarget::Alpha ? JpegStream_Alpha : JpegStream_Colour)
                    .runWhole();
                JpegFrame grid;
                decodeWithScalarParts(stream, decoded.image(), target, expected.data(), grid);
                // Compare the MCU grid; pixels beyond it are cleared (tested apart).
                const uint32_t pixelBytes = target == JpegTarget::Grey ? 2 : 4;
                uint32_t differing = 0;
                for (uint32_t y = 0; y < std::min(decoded.height(), grid.mcuRows * grid.mcuHeight); ++y) {
                    for (uint32_t x = 0; x < std::min(decoded.width(), grid.mcusPerRow * grid.mcuWidth); ++x) {
                        const uint64_t index = linear ? uint64_t(y) * decoded.width() + x
                                                      : tiledPixelIndex(x, y, c.log2Width);
                        differing += std::memcmp(decoded.bytes() + pixelBytes * index, expected.data() + pixelBytes * index,
                                                 pixelBytes) != 0;
                    }
                }
                EXPECT_EQ(differing, 0u) << c.name << ", target " << uint32_t(target) << (linear ? ", linear" : ", tiled");
            }
        }
    }
}

// The decoder's own MCU loop with each inverse DCT form (one block at a
// time in 128-bit vectors, two at a time in 256-bit ones where the
// processor has AVX2) against the scalar parts: rows of an odd number of
// MCUs leave a block without a partner, quality 100 and 3 give blocks whose
// row outputs saturate, runs of zeros and blocks of their DC value alone.
TEST(JpegDecoder, EachTransformFormEqualsTheScalarPartsBitForBit) {
    const ScalarPartsCase cases[] = {
        {"grey, odd MCU count", 200, 97, {.components = 1, .lumaH = 1, .lumaV = 1}, 8, 7},
        {"grey at quality 100, restart every 3 MCUs", 72, 40, {.components = 1, .lumaH = 1, .lumaV = 1, .quality = 100, .restartMcus = 3}, 7, 6},
        {"4:4:4 at quality 3", 88, 40, {.lumaH = 1, .lumaV = 1, .quality = 3}, 7, 6},
        {"4:4:4, restart every MCU row", 120, 56, {.lumaH = 1, .lumaV = 1, .restartRows = 1}, 7, 6},
        {"4:2:0 at quality 100", 80, 64, {.quality = 100}, 7, 6},
        {"4:2:2, larger than its image", 144, 72, {.lumaH = 2, .lumaV = 1}, 7, 6},
    };
    std::vector<JpegTransform> transforms = {JpegTransform::Sse2};
    if (fastestJpegTransform() == JpegTransform::Avx2) transforms.push_back(JpegTransform::Avx2);
    else std::printf("the processor has no AVX2: the 256-bit transform is not tested\n");
    std::vector<uint16_t> huffman(kHuffmanSlots * kHuffmanEntries);
    std::vector<uint32_t> quant(kQuantTables * 64), fast(kHuffmanSlots * kFastHuffmanEntries);
    for (const ScalarPartsCase& c : cases) {
        const Bytes stream = testStream(c.width, c.height, c.encoding, 6);
        JpegTables tables{huffman.data(), quant.data(), fast.data()};
        JpegFrame frame;
        ASSERT_EQ(parseJpegStream(stream, frame, &tables), JpegStatus::Ok) << c.name;
        for (const JpegTarget target : {JpegTarget::Colour, JpegTarget::Grey, JpegTarget::Alpha}) {
            for (const bool linear : {false, true}) {
                const uint8_t format = uint8_t((target == JpegTarget::Grey ? ImageFormat_L16 : ImageFormat_Rgba8) |
                                               (linear ? ImageFormat_Linear : 0));
                OwnedImage start(c.log2Width, c.log2Height, format);
                start.fillRandom(11);
                std::vector<uint8_t> expected(start.bytes(), start.bytes() + start.size());
                JpegFrame grid;
                decodeWithScalarParts(stream, start.image(), target, expected.data(), grid);
                for (const JpegTransform transform : transforms) {
                    std::vector<uint8_t> decoded(start.bytes(), start.bytes() + start.size());
                    JpegOutput output;
                    output.pixels = decoded.data();
                    output.log2Width = c.log2Width;
                    output.log2Height = c.log2Height;
                    output.linear = linear;
                    output.target = target;
                    output.transform = transform;
                    const uint32_t rows = std::min(frame.mcuRows, ((1u << c.log2Height) + frame.mcuHeight - 1) / frame.mcuHeight);
                    BitReader reader(stream.data() + frame.scanOffset, stream.data() + stream.size());
                    decodeJpegMcuRows(frame, tables, reader, 0, 0, rows, output);
                    // Only the MCU grid is written: compare every byte.
                    EXPECT_EQ(std::memcmp(decoded.data(), expected.data(), decoded.size()), 0)
                        << c.name << ", target " << uint32_t(target) << (linear ? ", linear" : ", tiled") << ", "
                        << (transform == JpegTransform::Avx2 ? "256-bit" : "128-bit");
                }
            }
        }
    }
}

TEST(JpegDecoder, PiecesFromTheirRestartSegmentsEqualTheWholeDecode) {
    std::mt19937 random(5);
    for (const OracleCase& c : kOracleCases) {
        const Bytes stream = testStream(c.width, c.height, c.encoding, 2);
        for (const bool grey : {false, true}) {
            const uint8_t format = grey ? ImageFormat_L16 : ImageFormat_Rgba8;
            OwnedImage whole(log2Ceil(c.width), log2Ceil(c.height), format);
            OwnedImage pieces(log2Ceil(c.width), log2Ceil(c.height), format);
            JpegDecodeRun(*whole.get(), stream).runWhole();
            const uint32_t tileRows = pieces.height() / 16;
            std::vector<uint32_t> bounds = {0};
            while (bounds.back() < tileRows) bounds.push_back(std::min(tileRows, bounds.back() + 1 + uint32_t(random() % 3)));
            std::vector<uint32_t> order(bounds.size() - 1);
            for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
            std::shuffle(order.begin(), order.end(), random);
            JpegDecodeRun(*pieces.get(), stream).runPieces(bounds, order);
            EXPECT_EQ(std::memcmp(whole.bytes(), pieces.bytes(), whole.size()), 0) << c.name << (grey ? " grey" : "");
        }
    }
}

// Without restart markers, pieces resume where the entropy pass found
// their MCU rows: one point per tile row when the piece table holds them,
// one per group of tile rows (the piece skipping to its first row) when it
// holds fewer, none when it holds one, whatever order the pieces run in.
TEST(JpegDecoder, PiecesWithoutRestartMarkersEqualTheWholeDecode) {
    struct Case {
        const char* name;
        uint32_t width, height;
        JpegEncoding encoding;
    };
    const Case cases[] = {
        {"4:2:0", 200, 256, {}},
        {"4:4:4", 96, 250, {.lumaH = 1, .lumaV = 1}},
        {"grey", 64, 256, {.components = 1, .lumaH = 1, .lumaV = 1}},
        {"4:2:2, frame shorter than its image", 80, 150, {.lumaH = 2, .lumaV = 1}},
    };
    std::mt19937 random(9);
    for (const Case& c : cases) {
        const Bytes stream = testStream(c.width, c.height, c.encoding, 3);
        const uint8_t format = c.encoding.components == 1 ? ImageFormat_L16 : ImageFormat_Rgba8;
        OwnedImage whole(log2Ceil(c.width), 8, format);
        JpegDecodeRun(*whole.get(), stream).runWhole();
        // 8 KiB: a point per tile row; 512 bytes: one per two; 128 bytes: none.
        for (const uint32_t log2PiecesSide : {6u, 4u, 3u}) {
            for (uint32_t trial = 0; trial < 3; ++trial) {
                std::vector<uint32_t> bounds = {0};
                while (bounds.back() < 16) bounds.push_back(std::min(16u, bounds.back() + 1 + uint32_t(random() % 4)));
                std::vector<uint32_t> order(bounds.size() - 1);
                for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
                std::shuffle(order.begin(), order.end(), random);
                OwnedImage pieces(log2Ceil(c.width), 8, format);
                std::memset(pieces.bytes(), 0x5A, pieces.size());
                JpegDecodeRun(*pieces.get(), stream, 0, false, log2PiecesSide).runPieces(bounds, order);
                ASSERT_EQ(std::memcmp(whole.bytes(), pieces.bytes(), whole.size()), 0)
                    << c.name << ", piece table side 2^" << log2PiecesSide << ", trial " << trial;
            }
        }
    }
}

TEST(JpegDecoder, TiledOutputHoldsTheLinearPixels) {
    const Bytes stream = testStream(120, 90, {.lumaH = 2, .lumaV = 1});
    const OwnedImage linear = decodeLinear(stream, 120, 90, false);
    OwnedImage tiled(7, 7, ImageFormat_Rgba8);
    JpegDecodeRun(*tiled.get(), stream).runWhole();
    for (uint32_t y = 0; y < 128; ++y)
        for (uint32_t x = 0; x < 128; ++x)
            ASSERT_EQ(std::memcmp(linear.bytes() + 4 * (y * 128 + x), tiled.bytes() + 4 * tiledPixelIndex(x, y, 7), 4), 0)
                << x << "," << y;
    // Swapped red and blue for the OpenGL engine's byte order.
    OwnedImage swapped(7, 7, ImageFormat_Rgba8 | ImageFormat_Linear);
    JpegDecodeRun(*swapped.get(), stream, 0, true).runWhole();
    for (uint32_t i = 0; i < 128 * 90; ++i) {
        EXPECT_EQ(swapped.bytes()[4 * i], linear.bytes()[4 * i + 2]);
        EXPECT_EQ(swapped.bytes()[4 * i + 2], linear.bytes()[4 * i]);
    }
}

TEST(JpegDecoder, PixelsBeyondTheMcuGridAreClearedAndPartialMcusKept) {
    // 100x100 at 4:2:0: MCUs of 16 pixels cover 112x112 of the 128x128 image.
    const Bytes stream = testStream(100, 100, {.lumaH = 2, .lumaV = 2});
    OwnedImage image(7, 7, ImageFormat_Rgba8);
    std::memset(image.bytes(), 0xAB, image.size());
    JpegDecodeRun(*image.get(), stream).runWhole();
    for (uint32_t y = 0; y < 128; ++y) {
        for (uint32_t x = 0; x < 128; ++x) {
            const uint32_t pixel = korvalith::test::pixelOf<uint32_t>(image, x, y);
            if (x >= 112 || y >= 112) EXPECT_EQ(pixel, 0u) << x << "," << y;
            else EXPECT_EQ(pixel >> 24, 255u) << x << "," << y;
        }
    }
}

TEST(JpegDecoder, AFrameLargerThanItsImageIsClipped) {
    const Bytes stream = testStream(300, 200, {.restartRows = 2});
    const DecodedJpeg oracle = decodeJpegWithLibjpeg(stream);
    OwnedImage image(6, 5, ImageFormat_Rgba8 | ImageFormat_Linear); // 64x32; ASan checks the bounds
    JpegDecodeRun run(*image.get(), stream);
    run.runPieces({0, 1, 2}, {1, 0});
    DecodedJpeg corner = oracle;
    corner.width = 64;
    corner.height = 32;
    corner.pixels.clear();
    for (uint32_t y = 0; y < 32; ++y)
        corner.pixels.insert(corner.pixels.end(), &oracle.pixels[size_t(y) * 300 * 3], &oracle.pixels[size_t(y) * 300 * 3 + 64 * 3]);
    EXPECT_LE(compareWithOracle(image, corner).largest, 3u);
}

TEST(JpegDecoder, GreyAndAlphaStreams) {
    const Bytes white = encodeJpeg(Bytes(32 * 32, 255), 32, 32, {.components = 1, .lumaH = 1, .lumaV = 1, .quality = 100});
    OwnedImage linear(5, 5, ImageFormat_L16 | ImageFormat_Linear);
    JpegDecodeRun(*linear.get(), white).runWhole();
    OwnedImage tiled(5, 5, ImageFormat_L16);
    JpegDecodeRun(*tiled.get(), white).runWhole();
    for (uint32_t i = 0; i < 32 * 32; ++i) {
        uint16_t full, fifteen;
        std::memcpy(&full, linear.bytes() + 2 * i, 2);
        std::memcpy(&fifteen, tiled.bytes() + 2 * i, 2);
        ASSERT_EQ(full, 65535) << i;
        ASSERT_EQ(fifteen, 32767) << i;
    }
    // A grey stream as alpha keeps the colour bytes; as colour it is grey.
    const Bytes greyStream = testStream(64, 48, {.components = 1, .lumaH = 1, .lumaV = 1});
    const DecodedJpeg greyOracle = decodeJpegWithLibjpeg(greyStream);
    OwnedImage rgba(6, 6, ImageFormat_Rgba8 | ImageFormat_Linear);
    for (size_t i = 0; i < rgba.size(); i += 4) std::memcpy(rgba.bytes() + i, "\x11\x22\x33\x44", 4);
    JpegDecodeRun(*rgba.get(), greyStream, JpegStream_Alpha).runWhole();
    OwnedImage asColour(6, 6, ImageFormat_Rgba8 | ImageFormat_Linear);
    JpegDecodeRun(*asColour.get(), greyStream).runWhole();
    uint32_t largest = 0;
    for (uint32_t y = 0; y < 48; ++y) {
        for (uint32_t x = 0; x < 64; ++x) {
            const uint8_t* pixel = rgba.bytes() + 4 * (y * 64 + x);
            const uint8_t* grey = asColour.bytes() + 4 * (y * 64 + x);
            ASSERT_EQ(std::memcmp(pixel, "\x11\x22\x33", 3), 0);
            EXPECT_EQ(pixel[3], grey[0]);
            EXPECT_TRUE(grey[0] == grey[1] && grey[1] == grey[2] && grey[3] == 255);
            largest = std::max<uint32_t>(largest, uint32_t(std::abs(int(grey[0]) - int(greyOracle.pixels[y * 64 + x]))));
        }
    }
    EXPECT_LE(largest, 3u);
    // A colour stream as alpha gives its luma.
    const Bytes colour = testStream(64, 48, {.lumaH = 2, .lumaV = 2});
    JpegDecodeRun(*rgba.get(), colour, JpegStream_Alpha).runWhole();
    EXPECT_EQ(std::memcmp(rgba.bytes(), "\x11\x22\x33", 3), 0);
}

TEST(JpegStream, FrameHeaderComesFromTheSegmentWalkNotAThumbnail) {
    const Bytes main = testStream(200, 100, {});
    const Bytes thumbnail = testStream(16, 24, {});
    // An APP1 segment holding a whole JPEG, right after SOI.
    Bytes withThumbnail = {0xFF, 0xD8, 0xFF, 0xE1};
    const uint32_t length = uint32_t(thumbnail.size()) + 2 + 6;
    withThumbnail.push_back(uint8_t(length >> 8));
    withThumbnail.push_back(uint8_t(length));
    withThumbnail.insert(withThumbnail.end(), {'E', 'x', 'i', 'f', 0, 0});
    withThumbnail.insert(withThumbnail.end(), thumbnail.begin(), thumbnail.end());
    withThumbnail.insert(withThumbnail.end(), main.begin() + 2, main.end());
    uint32_t width = 0, height = 0, components = 0;
    ASSERT_TRUE(readJpegFrameHeader(withThumbnail, width, height, components));
    EXPECT_EQ(width, 200u);
    EXPECT_EQ(height, 100u);
    EXPECT_EQ(components, 3u);
    EXPECT_EQ(decodeJpegWithLibjpeg(withThumbnail).width, 200u);
    const Agreement agreement =
        compareWithOracle(decodeLinear(withThumbnail, 200, 100, false), decodeJpegWithLibjpeg(withThumbnail));
    EXPECT_LE(agreement.largest, 3u);
}

TEST(JpegStream, RefusesWhatIsNotBaselineAndMalformedTables) {
    const Bytes baseline = testStream(40, 30, {.restartMcus = 2});
    EXPECT_EQ(parseStatus(baseline), JpegStatus::Ok);
    EXPECT_EQ(parseStatus(testStream(40, 30, {.progressive = true})), JpegStatus::Unsupported);
    EXPECT_EQ(parseStatus(Bytes{0x89, 'P', 'N', 'G'}), JpegStatus::NotJpeg);
    EXPECT_EQ(parseStatus(Bytes{}), JpegStatus::NotJpeg);

    struct Patch {
        const char* name;
        uint8_t marker;
        size_t offset; // from the marker
        uint8_t value;
        JpegStatus expected;
    };
    const Patch patches[] = {
        {"12-bit samples", 0xC0, 4, 12, JpegStatus::Unsupported},
        {"two components", 0xC0, 9, 2, JpegStatus::Unsupported},
        {"sampling factor 4", 0xC0, 11, 0x41, JpegStatus::Unsupported},
        {"quantisation table 5", 0xC0, 12, 5, JpegStatus::Malformed},
        {"height 0 (DNL)", 0xC0, 5, 0, JpegStatus::Unsupported},
        {"16-bit quantisation table", 0xDB, 4, 0x10, JpegStatus::Unsupported},
        {"Huffman class 2", 0xC4, 4, 0x20, JpegStatus::Malformed},
        {"Huffman table id 3", 0xC4, 4, 0x03, JpegStatus::Malformed},
        {"over-subscribed code lengths", 0xC4, 5, 3, JpegStatus::Malformed},
        {"scan of an unknown component", 0xDA, 5, 9, JpegStatus::Malformed},
        {"scan of an undefined AC table", 0xDA, 6, 0x03, JpegStatus::Malformed},
        {"spectral selection", 0xDA, 12, 1, JpegStatus::Unsupported},
        {"segment longer than the stream", 0xDB, 2, 0xFF, JpegStatus::Malformed},
    };
    for (const Patch& patch : patches) {
        Bytes stream = baseline;
        const size_t at = findMarker(stream, patch.marker);
        ASSERT_LT(at + patch.offset, stream.size()) << patch.name;
        stream[at + patch.offset] = patch.value;
        if (patch.marker == 0xC0 && patch.offset == 5) stream[at + 6] = 0; // both height bytes
        EXPECT_EQ(parseStatus(stream), patch.expected) << patch.name;
        // Whatever the status, decoding stays inside the image.
        OwnedImage image(6, 5, ImageFormat_Rgba8);
        JpegDecodeRun(*image.get(), stream).runWhole();
        if (patch.expected != JpegStatus::Ok) {
            for (size_t i = 0; i < image.size(); ++i) ASSERT_EQ(image.bytes()[i], 0) << patch.name;
        }
    }
}

TEST(JpegStream, TheEndIsJustPastTheFirstEndOfImageMarker) {
    struct Case {
        const char* name;
        Bytes data;
        uint64_t expected;
    };
    // The largest stream whose end can be found, and the same with the
    // marker one byte later, past the last searched position.
    Bytes largest(0x2000002, 0x00), tooLong(0x2000003, 0x00);
    largest[0x2000000] = tooLong[0x2000001] = 0xFF;
    largest[0x2000001] = tooLong[0x2000002] = 0xD9;
    const std::vector<Case> cases = {
        {"SOI then EOI", {0xFF, 0xD8, 0xFF, 0xD9}, 4},
        {"EOI at the start", {0xFF, 0xD9, 0xFF, 0xD9}, 2},
        {"bytes after the end are not part of it", {0xFF, 0xD8, 0xFF, 0xD9, 0xFF, 0xD9, 0x00}, 4},
        {"missing EOI", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0xAA, 0xBB}, 0},
        {"EOI cut in half", {0xFF, 0xD8, 0xFF}, 0},
        {"empty data", {}, 0},
        {"stuffed byte: FF 00 D9 is data",
         {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x12, 0xFF, 0x00, 0xD9, 0x34, 0xFF, 0xD9}, 13},
        {"restart markers inside the entropy data",
         {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x11, 0xFF, 0xD0, 0x22, 0xFF, 0xD7, 0x33, 0xFF, 0xD9}, 15},
        {"fill bytes before a segment marker",
         {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xE0, 0x00, 0x02, 0xFF, 0xFF, 0xD9}, 11},
        {"fill bytes before EOI in the entropy data",
         {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x55, 0xFF, 0xFF, 0xFF, 0xD9}, 11},
        {"EOI inside an APP1 thumbnail is not the end",
         {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x06, 0xFF, 0xD8, 0xFF, 0xD9, 0xFF, 0xD9}, 12},
        {"FF D9 among quantisation values is not the end",
         {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x05, 0x00, 0xFF, 0xD9, 0xFF, 0xD9}, 11},
        {"a segment running past the data", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0xFF, 0xD9}, 0},
        {"a segment length below 2", {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x01, 0xFF, 0xD9}, 0},
        {"bytes before SOI are searched", {0x12, 0x34, 0xFF, 0xD8, 0xFF, 0xD9}, 6},
        {"EOI starting at the last searched position", largest, 0x2000002},
        {"EOI starting one byte later", tooLong, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(findJpegEnd(c.data), c.expected) << c.name;
    // A whole stream of the encoder, with restart markers, ends at its EOI.
    Bytes stream = testStream(48, 40, {.restartMcus = 2});
    const size_t length = stream.size();
    ASSERT_EQ(stream[length - 2], 0xFF);
    ASSERT_EQ(stream[length - 1], 0xD9);
    stream.insert(stream.end(), {0xFF, 0xD9, 0x00});
    EXPECT_EQ(findJpegEnd(stream), length);
}

TEST(JpegDecoder, SizeOnlyReportsTheFrameAndWritesNoPixel) {
    struct Case {
        const char* name;
        Bytes stream;
        uint32_t width, height;
    };
    const Bytes colour = testStream(100, 60, {});
    Bytes headerOnly(colour.begin(), colour.begin() + findMarker(colour, 0xDA)); // up to the scan
    const Case cases[] = {
        {"colour", colour, 100, 60},
        {"grey", testStream(203, 97, {.components = 1, .lumaH = 1, .lumaV = 1}), 203, 97},
        {"the stream up to its scan", headerOnly, 100, 60},
        {"no frame", Bytes{0xFF, 0xD8, 0xFF, 0xD9}, 0, 0},
        {"progressive", testStream(40, 30, {.progressive = true}), 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t width = 0xDEAD, height = 0xBEEF;
        ImageJob job{};
        writeJpegDecodeRequest(job, {.data = c.stream.data(), .length = c.stream.size(), .sizeOnly = 1,
                                     .widthOut = &width, .heightOut = &height});
        // No output and no scratch: the kernel must touch neither.
        TileCursor cursor{};
        cursor.job = &job;
        cursor.phase = TilePhase_Setup | TilePhase_Range;
        cursor.rangeY1 = 4;
        jpegDecodeKernel(&cursor);
        EXPECT_EQ(width, c.width) << c.name;
        EXPECT_EQ(height, c.height) << c.name;
    }
    // With an output: the size is reported and the pixels stay as they were.
    OwnedImage image(7, 6, uint8_t(ImageFormat_Rgba8 | ImageFormat_Linear));
    std::memset(image.bytes(), 0x5A, image.size());
    uint32_t width = 0, height = 0;
    JpegDecodeRun run(*image.get(), colour);
    writeJpegDecodeRequest(run.job(), {.data = colour.data(), .length = colour.size(), .sizeOnly = 1,
                                       .widthOut = &width, .heightOut = &height});
    run.runPieces({0, 2, 4}, {0, 1});
    EXPECT_EQ(width, 100u);
    EXPECT_EQ(height, 60u);
    for (size_t i = 0; i < image.size(); ++i) ASSERT_EQ(image.bytes()[i], 0x5A) << i;
    // A full decode reports the size too.
    width = height = 0;
    writeJpegDecodeRequest(run.job(), {.data = colour.data(), .length = colour.size(), .widthOut = &width,
                                       .heightOut = &height});
    run.runPieces({0, 4}, {0});
    EXPECT_EQ(width, 100u);
    EXPECT_EQ(height, 60u);
    EXPECT_LE(compareWithOracle(image, decodeJpegWithLibjpeg(colour)).largest, 3u);
}

// A restart marker after every MCU puts each MCU's entropy-coded bytes
// between two markers, so the MCUs complete before a cut are known from the
// stream's bytes: each decodes exactly as in the whole stream. MCU rows
// whose restart segment starts past the cut, and everything outside the
// MCU grid, are cleared; a cut inside the headers clears the whole image.
TEST(JpegStream, EveryTruncationAndCorruptionDecodesInsideItsImage) {
    const Bytes stream = testStream(48, 40, {.restartMcus = 1});
    constexpr uint32_t kMcu = 16, kMcusPerRow = 3, kMcuRows = 3, kSide = 64; // 4:2:0, 48 x 48 grid
    const uint8_t linearRgba8 = uint8_t(ImageFormat_Rgba8 | ImageFormat_Linear);
    const size_t sos = findMarker(stream, 0xDA);
    const size_t scanStart = sos + 2 + (size_t(stream[sos + 2]) << 8 | stream[sos + 3]);
    // MCU m's bytes are [starts[m], ends[m]); the last ends at EOI.
    std::vector<size_t> starts = {scanStart}, ends;
    for (size_t i = scanStart; i + 1 < stream.size(); ++i) {
        if (stream[i] != 0xFF || stream[i + 1] < 0xD0 || stream[i + 1] > 0xD7) continue;
        ends.push_back(i);
        starts.push_back(i + 2);
    }
    ends.push_back(stream.size() - 2);
    ASSERT_EQ(ends.size(), kMcusPerRow * kMcuRows);
    OwnedImage whole(6, 6, linearRgba8);
    JpegDecodeRun(*whole.get(), stream).runWhole();

    OwnedImage image(6, 6, linearRgba8);
    auto mcuEquals = [&](uint32_t mcu, const uint8_t* expected) {
        const uint32_t x0 = mcu % kMcusPerRow * kMcu, y0 = mcu / kMcusPerRow * kMcu;
        for (uint32_t y = y0; y < y0 + kMcu; ++y)
            if (std::memcmp(image.bytes() + 4 * (y * kSide + x0), expected + 4 * (y * kSide + x0), 4 * kMcu) != 0)
                return false;
        return true;
    };
    const Bytes zeros(image.size(), 0);
    JpegDecodeRun run(*image.get(), stream);
    // Every cut inside the entropy-coded data, a few inside the headers.
    for (size_t length = 0; length <= stream.size(); length += length + 13 < scanStart ? 13 : 1) {
        const Bytes prefix(stream.begin(), stream.begin() + length); // a read past it is a sanitizer fault
        writeJpegDecodeRequest(run.job(), {.data = prefix.data(), .length = prefix.size()});
        std::memset(image.bytes(), 0x5A, image.size());
        run.runPieces({0, 1, 2, 3, 4}, {3, 2, 1, 0});
        if (length < scanStart) { // no scan: nothing decodes
            ASSERT_EQ(std::memcmp(image.bytes(), zeros.data(), image.size()), 0) << length;
            continue;
        }
        for (uint32_t mcu = 0; mcu < kMcusPerRow * kMcuRows; ++mcu) {
            if (ends[mcu] <= length) {
                ASSERT_TRUE(mcuEquals(mcu, whole.bytes())) << "MCU " << mcu << " cut " << length;
            }
            // The first MCU of a row starts a piece; without its marker the
            // row is cleared (a cut before the first marker leaves a stream
            // without restarts, which the first piece decodes whole).
            const uint32_t rowStart = mcu - mcu % kMcusPerRow;
            if (rowStart != 0 && starts[1] <= length && starts[rowStart] > length) {
                ASSERT_TRUE(mcuEquals(mcu, zeros.data())) << "MCU " << mcu << " cut " << length;
            }
        }
        for (uint32_t y = 0; y < kSide; ++y)
            for (uint32_t x = y < kMcu * kMcuRows ? kMcu * kMcusPerRow : 0; x < kSide; ++x)
                ASSERT_EQ(std::memcmp(image.bytes() + 4 * (y * kSide + x), zeros.data(), 4), 0)
                    << x << "," << y << " cut " << length;
    }
    std::mt19937 random(9);
    OwnedImage tiled(6, 6, ImageFormat_Rgba8);
    for (uint32_t trial = 0; trial < 300; ++trial) {
        Bytes corrupt = stream;
        for (uint32_t flips = 0; flips < 1 + trial % 4; ++flips) corrupt[random() % corrupt.size()] = uint8_t(random());
        JpegDecodeRun(*tiled.get(), corrupt).runPieces({0, 2, 4}, {1, 0});
    }
}

TEST(JpegStream, RestartSegmentsMissingFromTheStreamLeaveTheirRowsCleared) {
    // 128x128 at 4:4:4: 16 MCU rows, a restart marker per row, four pieces.
    const Bytes stream = testStream(128, 128, {.lumaH = 1, .lumaV = 1, .restartRows = 1});
    OwnedImage whole(7, 7, ImageFormat_Rgba8);
    JpegDecodeRun(*whole.get(), stream).runPieces({0, 2, 4, 6, 8}, {0, 1, 2, 3});
    OwnedImage reference(7, 7, ImageFormat_Rgba8);
    JpegDecodeRun(*reference.get(), stream).runWhole();
    EXPECT_EQ(std::memcmp(whole.bytes(), reference.bytes(), whole.size()), 0);
    // Cut the stream in the ninth segment: the pieces from tile row 4 on find
    // no segment of their own.
    size_t cut = 0;
    for (uint32_t markers = 0; markers < 8; ++markers) cut = findMarker(Bytes(stream.begin() + cut + 2, stream.end()), 0xD0 + markers % 8) + cut + 2;
    const Bytes truncated(stream.begin(), stream.begin() + cut + 8);
    OwnedImage partial(7, 7, ImageFormat_Rgba8);
    std::memset(partial.bytes(), 0x5A, partial.size());
    JpegDecodeRun(*partial.get(), truncated).runPieces({0, 2, 4, 6, 8}, {3, 1, 2, 0});
    EXPECT_EQ(std::memcmp(partial.bytes(), reference.bytes(), partial.size() / 2), 0);
    for (size_t i = partial.size() * 3 / 4; i < partial.size(); ++i) ASSERT_EQ(partial.bytes()[i], 0) << i;
}

TEST(JpegBitReader, StuffedBytesMarkersAndTheEnd) {
    const uint8_t stuffed[] = {0xFF, 0x00, 0x12};
    BitReader reader(stuffed, stuffed + 3);
    reader.refill();
    EXPECT_EQ(reader.take(8), 0xFFu);
    EXPECT_EQ(reader.take(8), 0x12u);
    EXPECT_EQ(reader.take(16), 0u); // past the end: zeros
    const uint8_t marked[] = {0xAB, 0xFF, 0xD3, 0xCD, 0xFF, 0xD9};
    BitReader segment(marked, marked + 6);
    segment.refill();
    EXPECT_EQ(segment.take(8), 0xABu);
    EXPECT_EQ(segment.take(8), 0u); // stops in front of the marker
    segment.restart();
    segment.refill();
    EXPECT_EQ(segment.take(8), 0xCDu);
    EXPECT_EQ(segment.take(8), 0u);
}

TEST(JpegBlock, AcRunsStopAtTheLastCoefficient) {
    // DC: the one-bit code 0 is size 0. AC: code 0 is run 15 size 1, code 10
    // is the end of block.
    std::vector<uint16_t> dc(kHuffmanEntries, 0), ac(kHuffmanEntries, 0);
    std::fill(dc.begin(), dc.begin() + 32768, uint16_t(1));
    std::fill(ac.begin(), ac.begin() + 32768, uint16_t(1 | 0xF1 << 8));
    std::fill(ac.begin() + 32768, ac.begin() + 49152, uint16_t(2 | 0x00 << 8));
    std::vector<uint32_t> quant(64, 1);
    std::vector<uint32_t> dcFast(kFastHuffmanEntries), acFast(kFastHuffmanEntries);
    fillFastHuffmanLookup(dc.data(), dcFast.data());
    fillFastHuffmanLookup(ac.data(), acFast.data());
    // Bits: DC 0, then (0 1) four times: runs of 15 then a value of 1.
    const uint8_t bits[] = {0b00101010, 0b10000000, 0, 0};
    BitReader reader(bits, bits + 4);
    auto coefficients = std::make_unique<int16_t[]>(64); // exactly 64: ASan catches a write beyond
    std::fill(coefficients.get(), coefficients.get() + 64, int16_t(0));
    int32_t predictor = 0;
    EXPECT_TRUE(decodeJpegBlock(reader, {dcFast.data(), dc.data()}, {acFast.data(), ac.data()}, quant.data(), predictor,
                                coefficients.get()));
    for (uint32_t k = 0; k < 64; ++k) {
        const bool coded = k == 16 || k == 32 || k == 48;
        EXPECT_EQ(coefficients[kZigzagToNatural[k]], coded ? 1 : 0) << k;
    }
}

TEST(JpegIdct, Sse2FormEqualsTheScalarTransform) {
    std::mt19937 random(17);
    alignas(16) int16_t block[64];
    uint8_t fast[64], reference[64];
    for (uint32_t trial = 0; trial < 12000; ++trial) {
        const uint32_t kind = trial % 6;
        // Kinds 4 and 5 put the row outputs on both sides of the 16-bit range.
        const int32_t large = kind == 4 ? 8192 : 3000;
        for (int16_t& c : block) {
            c = kind == 0   ? int16_t(int32_t(random() % 2048) - 1024)     // typical
                : kind == 1 ? int16_t(random())                            // anything, wrapping inside
                : kind == 2 ? int16_t(random() % 3 == 0 ? (random() & 1 ? 32767 : -32768) : 0)
                : kind == 3 ? int16_t(random() % 8 == 0 ? int32_t(random() % 200) - 100 : 0)
                            : int16_t(random() % 4 == 0 ? int32_t(random() % (2 * large)) - large : 0);
        }
        if (trial % 7 == 0) std::fill(block + 32, block + 64, int16_t(0)); // rows 4-7 without coefficients
        inverseDctBlock(block, fast, 8);
        inverseDctBlockReference(block, reference, 8);
        ASSERT_EQ(std::memcmp(fast, reference, 64), 0) << trial;
    }
    for (int32_t dc = -32768; dc <= 32767; dc += 97) {
        std::fill(block, block + 64, int16_t(0));
        block[0] = int16_t(dc);
        inverseDctBlockReference(block, reference, 8);
        for (uint8_t sample : reference) ASSERT_EQ(sample, dcOnlySample(dc)) << dc;
    }
}

TEST(JpegIdct, WideFormEqualsTheScalarTransformPerBlock) {
    if (fastestJpegTransform() != JpegTransform::Avx2) GTEST_SKIP() << "the processor has no AVX2";
    std::mt19937 random(29);
    alignas(16) int16_t blocks[2][64], paired[2][64];
    uint8_t samples[2][64], reference[2][64];
    for (uint32_t trial = 0; trial < 20000; ++trial) {
        // The two blocks of a pair are of different kinds, so that one may
        // take the 32-bit column pass while the other fits 16 bits.
        for (uint32_t side = 0; side < 2; ++side) {
            int16_t* block = blocks[side];
            const uint32_t kind = (trial + 3 * side) % 6;
            const int32_t large = kind == 4 ? 8192 : 3000;
            for (uint32_t i = 0; i < 64; ++i) {
                block[i] = kind == 0   ? int16_t(int32_t(random() % 2048) - 1024)
                           : kind == 1 ? int16_t(random())
                           : kind == 2 ? int16_t(random() % 3 == 0 ? (random() & 1 ? 32767 : -32768) : 0)
                           : kind == 3 ? int16_t(random() % 8 == 0 ? int32_t(random() % 200) - 100 : 0)
                                       : int16_t(random() % 4 == 0 ? int32_t(random() % (2 * large)) - large : 0);
            }
            if ((trial + side) % 7 == 0) std::fill(block + 32, block + 64, int16_t(0));
            if ((trial + side) % 11 == 0) std::fill(block + 1, block + 64, int16_t(0)); // the DC value alone
            for (uint32_t i = 0; i < 64; ++i) paired[side][idctPairPosition(i)] = block[i];
            inverseDctBlockReference(block, reference[side], 8);
        }
        inverseDctBlockPairedTwice(paired[0], paired[1], samples[0], samples[1], 8);
        ASSERT_EQ(std::memcmp(samples[0], reference[0], 64), 0) << trial;
        ASSERT_EQ(std::memcmp(samples[1], reference[1], 64), 0) << trial;
    }
}

TEST(JpegColour, Sse2ConversionEqualsTheScalarFormula) {
    EXPECT_EQ(ycbcrToRgbaReference(0, 128, 128), 0xFF000000u);
    EXPECT_EQ(ycbcrToRgbaReference(255, 128, 128), 0xFFFFFFFFu);
    EXPECT_EQ(ycbcrToRgbaReference(100, 100, 200), 0xFF323AC9u);
    std::mt19937 random(23);
    uint8_t y[8], cb[8], cr[8], rgba[32];
    for (uint32_t trial = 0; trial < 20000; ++trial) {
        for (uint32_t i = 0; i < 8; ++i) {
            y[i] = uint8_t(random());
            cb[i] = uint8_t(trial < 256 ? trial : random());
            cr[i] = uint8_t(trial < 256 ? 255 - trial : random());
        }
        ycbcrToRgba8(y, cb, cr, rgba);
        for (uint32_t i = 0; i < 8; ++i) {
            uint32_t pixel;
            std::memcpy(&pixel, rgba + 4 * i, 4);
            ASSERT_EQ(pixel, ycbcrToRgbaReference(y[i], cb[i], cr[i])) << int(y[i]) << " " << int(cb[i]) << " " << int(cr[i]);
        }
    }
}
