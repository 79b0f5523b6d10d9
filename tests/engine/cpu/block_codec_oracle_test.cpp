// The block codec against libsquish as an independent codec: blocks our
// encoders write decode with libsquish to nearly what our decoders give,
// blocks libsquish writes decode with ours to nearly what libsquish gives,
// and the encoders' quality on synthetic pictures stays within a stated
// margin of libsquish's own fast encoder.
//
// libsquish's BC4 and BC5 flags fall back to DXT1 in the Debian build, so
// single-channel blocks go through it as the alpha half of DXT5 blocks,
// which has the same layout.
//
// Tolerances: the thirds of a four-colour block are rounded halvings here
// and exact thirds in libsquish, at most 2 apart per channel; interpolated
// values truncate here and round there, at most 1 apart.
#include "tests/engine/cpu/block_codec_support.h"
#include "tests/support/synthetic_image.h"

#include <gtest/gtest.h>
#include <squish.h>

#include <cmath>

using namespace korvalith::engine;
using namespace korvalith::testing;
using korvalith::test::OwnedImage;

namespace {

using Bytes = std::vector<uint8_t>;

struct Format {
    uint32_t code;
    ImageKernelFn encoder, decoder;
    int squishFlags;
    uint32_t channels; // channels the format carries, from red on
    const char* name;
};
const Format kFormats[] = {
    {ImageFormat_BC1, encodeBc1Kernel, decodeBc1Kernel, squish::kDxt1, 3, "BC1"},
    {ImageFormat_BC2, encodeBc2Kernel, decodeBc2Kernel, squish::kDxt3, 4, "BC2"},
    {ImageFormat_BC3, encodeBc3Kernel, decodeBc3Kernel, squish::kDxt5, 4, "BC3"},
    {ImageFormat_BC4, encodeBc4Kernel, decodeBc4Kernel, squish::kBc4, 1, "BC4"},
    {ImageFormat_BC5, encodeBc5Kernel, decodeBc5Kernel, squish::kBc5, 2, "BC5"},
};

constexpr uint32_t kLog2Size = 6, kSize = 1u << kLog2Size;

bool isSingleChannel(const Format& format) { return format.code == ImageFormat_BC4 || format.code == ImageFormat_BC5; }

// The raster libsquish decodes a block image to. A BC4 half becomes the
// alpha of a DXT5 block whose value goes to the half's channel.
Bytes squishDecode(const Format& format, const uint8_t* blocks) {
    Bytes raster(kSize * kSize * 4, 0);
    if (!isSingleChannel(format)) {
        squish::DecompressImage(raster.data(), int(kSize), int(kSize), blocks, format.squishFlags);
        return raster;
    }
    const uint32_t halves = format.code == ImageFormat_BC5 ? 2 : 1;
    for (uint32_t b = 0; b < (kSize / 4) * (kSize / 4); ++b) {
        for (uint32_t half = 0; half < halves; ++half) {
            uint8_t dxt5[16] = {}, pixels[64];
            std::memcpy(dxt5, blocks + (b * halves + half) * 8, 8);
            squish::Decompress(pixels, dxt5, squish::kDxt5);
            for (uint32_t i = 0; i < 16; ++i)
                raster[4 * ((4 * (b / (kSize / 4)) + i / 4) * kSize + 4 * (b % (kSize / 4)) + i % 4) + half] = pixels[4 * i + 3];
        }
    }
    return raster;
}

// The blocks libsquish makes of a raster with the given colour fit; single
// channels through the DXT5 alpha encoder.
Bytes squishEncode(const Format& format, const Bytes& raster, int fit) {
    if (!isSingleChannel(format)) {
        const int flags = format.squishFlags | fit;
        Bytes blocks(size_t(squish::GetStorageRequirements(int(kSize), int(kSize), flags)));
        squish::CompressImage(raster.data(), int(kSize), int(kSize), blocks.data(), flags);
        return blocks;
    }
    const uint32_t halves = format.code == ImageFormat_BC5 ? 2 : 1;
    Bytes blocks((kSize / 4) * (kSize / 4) * 8 * halves);
    for (uint32_t half = 0; half < halves; ++half) {
        Bytes carrier(raster.size());
        for (size_t i = 0; i < raster.size(); i += 4) carrier[i + 3] = raster[i + half];
        Bytes dxt5(size_t(squish::GetStorageRequirements(int(kSize), int(kSize), squish::kDxt5)));
        squish::CompressImage(carrier.data(), int(kSize), int(kSize), dxt5.data(), squish::kDxt5 | fit);
        for (size_t b = 0; b < dxt5.size() / 16; ++b) std::memcpy(&blocks[(b * halves + half) * 8], &dxt5[16 * b], 8);
    }
    return blocks;
}

Bytes ourDecode(const Format& format, const uint8_t* blocks, size_t size) {
    OwnedImage image(kLog2Size, kLog2Size, uint8_t(format.code | ImageFormat_Linear));
    std::memcpy(image.bytes(), blocks, size);
    OwnedImage decoded(kLog2Size, kLog2Size, ImageFormat_Rgba8);
    runKernelWhole(format.decoder, *decoded.get(), *image.get());
    return rasterOf(decoded);
}

// Largest difference of colour channels (below 3) and of the other carried
// channels, over the channels the format carries.
struct Difference {
    uint32_t colour = 0, other = 0;
};
Difference largestDifference(const Bytes& a, const Bytes& b, uint32_t channels) {
    Difference d;
    for (size_t i = 0; i < a.size(); i += 4) {
        for (uint32_t c = 0; c < channels; ++c) {
            const uint32_t delta = uint32_t(std::abs(int(a[i + c]) - int(b[i + c])));
            uint32_t& slot = c < 3 && channels >= 3 ? d.colour : d.other;
            slot = std::max(slot, delta);
        }
    }
    return d;
}

double psnr(const Bytes& a, const Bytes& b, uint32_t channels) {
    double squared = 0;
    for (size_t i = 0; i < a.size(); i += 4)
        for (uint32_t c = 0; c < channels; ++c) squared += std::pow(double(a[i + c]) - double(b[i + c]), 2);
    const double mean = squared / double(a.size() / 4 * channels);
    return mean == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mean);
}

} // namespace

TEST(BlockCodecOracle, OurBlocksDecodeWithLibsquishAsWithOurDecoders) {
    for (const Format& format : kFormats) {
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            const Bytes raster = syntheticRgba(kSize, kSize, seed);
            OwnedImage source = tiledRgba8(raster, kLog2Size, kLog2Size);
            OwnedImage blocks(kLog2Size, kLog2Size, uint8_t(format.code | ImageFormat_Linear));
            runKernelWhole(format.encoder, *blocks.get(), *source.get());
            const Difference d = largestDifference(ourDecode(format, blocks.bytes(), blocks.size()),
                                                   squishDecode(format, blocks.bytes()), format.channels);
            EXPECT_LE(d.colour, 2u) << format.name << " seed " << seed;
            EXPECT_LE(d.other, 1u) << format.name << " seed " << seed;
        }
    }
}

TEST(BlockCodecOracle, LibsquishBlocksDecodeWithOurDecodersAsWithLibsquish) {
    for (const Format& format : kFormats) {
        // The cluster fit writes three-colour blocks too, with their
        // transparent black for pixels of low alpha.
        const Bytes raster = syntheticRgba(kSize, kSize, 7);
        const Bytes blocks = squishEncode(format, raster, squish::kColourClusterFit);
        const Bytes ours = ourDecode(format, blocks.data(), blocks.size());
        const Bytes theirs = squishDecode(format, blocks.data());
        const Difference d = largestDifference(ours, theirs, format.channels);
        EXPECT_LE(d.colour, 2u) << format.name;
        EXPECT_LE(d.other, 1u) << format.name;
        if (format.code == ImageFormat_BC1) {
            for (size_t i = 0; i < ours.size(); i += 4) EXPECT_EQ(ours[i + 3] == 0, theirs[i + 3] == 0) << i / 4;
        }
    }
}

// Quality on synthetic pictures: PSNR over the carried channels of the
// decoded blocks against the source. Our single-pass encoder (box corners
// snapped outward, no refinement) may trail libsquish's range fit by at
// most 3 dB and must reach the stated floor. libsquish is given opaque
// pixels for BC1, where it would make low alphas transparent black.
TEST(BlockCodecOracle, QualityStaysNearLibsquishRangeFit) {
    const double floors[] = {30.0, 30.0, 30.0, 39.0, 39.0};
    for (size_t f = 0; f < std::size(kFormats); ++f) {
        const Format& format = kFormats[f];
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            const Bytes raster = syntheticRgba(kSize, kSize, seed);
            OwnedImage source = tiledRgba8(raster, kLog2Size, kLog2Size);
            OwnedImage blocks(kLog2Size, kLog2Size, uint8_t(format.code | ImageFormat_Linear));
            runKernelWhole(format.encoder, *blocks.get(), *source.get());
            const double ours = psnr(ourDecode(format, blocks.bytes(), blocks.size()), raster, format.channels);
            Bytes opaque = raster;
            for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = format.code == ImageFormat_BC1 ? 255 : opaque[i];
            const Bytes theirs = squishEncode(format, opaque, squish::kColourRangeFit);
            const double reference = psnr(squishDecode(format, theirs.data()), raster, format.channels);
            EXPECT_GE(ours, floors[f]) << format.name << " seed " << seed;
            EXPECT_GE(ours, reference - 3.0) << format.name << " seed " << seed << ": libsquish " << reference;
            RecordProperty(std::string(format.name) + "_psnr_" + std::to_string(seed), std::to_string(ours));
            RecordProperty(std::string(format.name) + "_libsquish_psnr_" + std::to_string(seed), std::to_string(reference));
        }
    }
}
