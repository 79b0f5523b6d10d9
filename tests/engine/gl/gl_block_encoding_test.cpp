// Block-compressed outputs on llvmpipe through the node harness. The
// encoder's bytes are held against a model of its arithmetic written here
// in single precision, block by block: a block may differ only where one of
// the model's roundings or sign tests sits within a hair of its threshold
// (the driver evaluates dot products and divisions in its own order), and
// such blocks must be rare. The decoded blocks are measured against the
// source with libsquish, and the mip atlas is checked cell by cell against
// the levels the driver generated.
#include "tests/support/gl_node_harness.h"
#include "tests/support/squish_blocks.h"

#include "engine/gl/gl_textures.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_block_encoding.h"
#include "engine/gpu/gpu_texture_pool.h"

#include <gtest/gtest.h>
#include <squish.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::engine::gpu;
using korvalith::testing::gl::GlNodeTest;
using korvalith::testing::gl::HostImage;

namespace {

using Texel = std::array<float, 4>;
using BlockTexels = std::array<Texel, 16>;
using BlockBytes = std::array<uint8_t, 16>;

// Tracks whether a discontinuity the model passes lies within `margin` of
// its argument: there the driver's last-place differences may decide.
// Exact ties are common: with 8-bit data, (v - hi) x 7 / (lo - hi) + 0.5
// is often a whole number.
struct TieWatch {
    bool near = false;
    float margin = 2e-4f;

    float floorOf(float x) {
        if (std::fabs(x - std::nearbyint(x)) < margin) near = true;
        return std::floor(x);
    }
    float ceilOf(float x) {
        if (std::fabs(x - std::nearbyint(x)) < margin) near = true;
        return std::ceil(x);
    }
    bool atLeast(float a, float b, float scale) {
        if (std::fabs(a - b) < margin * scale) near = true;
        return a >= b;
    }
};

// One 8-byte half of a block as the model makes it: its bytes, whether its
// endpoints passed near a tie, and per texel whether its index did.
struct ModelHalf {
    std::array<uint8_t, 8> bytes{};
    bool endpointTie = false;
    std::array<bool, 16> indexTie{};
};

float dot3(const Texel& a, const float (&b)[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

uint32_t pack565(TieWatch& tie, const float (&c)[3]) {
    const float scale[3] = {31.9f, 63.9f, 31.9f};
    uint32_t q[3];
    for (int i = 0; i < 3; ++i) q[i] = uint32_t(std::max(0.0f, tie.floorOf(c[i] * scale[i])));
    return q[0] << 11 | q[1] << 5 | q[2];
}

void unpack565(uint32_t value, float (&c)[3]) {
    c[0] = float(value >> 11) / 31.0f;
    c[1] = float((value >> 5) & 63) / 63.0f;
    c[2] = float(value & 31) / 31.0f;
}

// Colour block: endpoints (5:6:5, larger first) and 2-bit indices, byte
// 4 + r holding row r with column 0 in the low bits.
ModelHalf colourHalf(const BlockTexels& texels) {
    ModelHalf half;
    TieWatch tie;
    const float scale[3] = {31.0f, 63.0f, 31.0f};
    float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    for (const Texel& t : texels)
        for (int c = 0; c < 3; ++c) {
            lo[c] = std::min(lo[c], t[c]);
            hi[c] = std::max(hi[c], t[c]);
        }
    float centre[3], d[3];
    for (int c = 0; c < 3; ++c) {
        const float loScaled = lo[c] * scale[c], hiScaled = hi[c] * scale[c];
        float low = tie.floorOf(loScaled + 0.5f), high = tie.floorOf(hiScaled + 0.5f);
        if (low >= high) {
            if (!tie.atLeast(loScaled, low, 1.0f)) low = tie.floorOf(loScaled);
            else high = tie.ceilOf(hiScaled);
        }
        const float a = low / scale[c], b = high / scale[c];
        centre[c] = (a + b) * 0.5f;
        d[c] = b - a;
    }
    float s[2] = {0, 0};
    for (const Texel& t : texels) {
        const float r = t[0] - centre[0], g = t[1] - centre[1], bl = t[2] - centre[2];
        s[0] += r * bl;
        s[1] += g * bl;
    }
    const float sx = tie.atLeast(s[0], 0.0f, 0.1f) ? 0.5f : -0.5f;
    const float sy = tie.atLeast(s[1], 0.0f, 0.1f) ? 0.5f : -0.5f;
    const float e[3] = {d[0] * sx, d[1] * sy, d[2] * 0.5f};
    const float plus[3] = {centre[0] + e[0], centre[1] + e[1], centre[2] + e[2]};
    const float minus[3] = {centre[0] - e[0], centre[1] - e[1], centre[2] - e[2]};
    const uint32_t first = pack565(tie, plus), second = pack565(tie, minus);
    const uint32_t colour0 = std::max(first, second), colour1 = std::min(first, second);
    half.bytes[0] = uint8_t(colour0 & 255);
    half.bytes[1] = uint8_t(colour0 >> 8);
    half.bytes[2] = uint8_t(colour1 & 255);
    half.bytes[3] = uint8_t(colour1 >> 8);
    half.endpointTie = tie.near;

    float c0[3], c1[3], dir[3];
    unpack565(colour0, c0);
    unpack565(colour1, c1);
    for (int c = 0; c < 3; ++c) dir[c] = c1[c] - c0[c];
    const float norm = 3.0f / (dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2] + 0.000001f);
    for (float& v : dir) v *= norm;
    const Texel origin{c0[0], c0[1], c0[2], 0};
    for (uint32_t i = 0; i < 16; ++i) {
        TieWatch indexTie;
        const float t = dot3(texels[i], dir) - dot3(origin, dir);
        const float k = indexTie.floorOf(t + 0.5f);
        const float twice = 2.0f * k;
        const float index = std::clamp(twice - 5.0f * std::floor(twice / 5.0f), 0.0f, 3.0f);
        half.bytes[4 + i / 4] = uint8_t(half.bytes[4 + i / 4] | uint32_t(index) << (2 * (i % 4)));
        half.indexTie[i] = indexTie.near;
    }
    return half;
}

uint32_t channelIndex(TieWatch& tie, float v, float hi, float lo) {
    const float k = tie.floorOf((v - hi) * 7.0f / (lo - hi) + 0.5f);
    const float sign = k > 0 ? 1.0f : k < 0 ? -1.0f : 0.0f;
    const float shifted = k + sign;
    const float wrapped = shifted - 7.1f * std::floor(shifted / 7.1f);
    return uint32_t(std::floor(wrapped + 0.5f));
}

uint8_t unorm8(float v) { return uint8_t(std::lrint(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

// Channel block of one channel: hi, lo as stored, then 16 3-bit indices,
// the first six against the unrounded endpoints and the rest against the
// stored ones.
ModelHalf channelHalf(const BlockTexels& texels, uint32_t channel) {
    ModelHalf half;
    float values[16];
    float lo = 1e30f, hi = -1e30f;
    for (uint32_t i = 0; i < 16; ++i) {
        values[i] = texels[i][channel];
        lo = std::min(lo, values[i]);
        hi = std::max(hi, values[i]);
    }
    if (hi <= lo) hi += 1.0f / 255.0f;
    if (hi >= 1.002f) lo -= 1.0f / 255.0f;
    hi = std::clamp(hi, 0.0f, 1.0f);
    const uint8_t hi8 = unorm8(hi), lo8 = unorm8(lo);
    const float hiStored = float(hi8) / 255.0f, loStored = float(lo8) / 255.0f;
    uint64_t stream = 0;
    for (uint32_t j = 0; j < 16; ++j) {
        // Only exact ties here (up to the last places of a division).
        TieWatch tie{false, 5e-5f};
        // Texel 5 straddles the two passes: its low bit from the first.
        const uint32_t first = j <= 5 ? channelIndex(tie, values[j], hi, lo) : 0;
        const uint32_t second = j >= 5 ? channelIndex(tie, values[j], hiStored, loStored) : 0;
        const uint32_t index = j < 5 ? first : j > 5 ? second : (first & 1) | (second & 6);
        stream |= uint64_t(index) << (3 * j);
        half.indexTie[j] = tie.near;
    }
    half.bytes[0] = hi8;
    half.bytes[1] = lo8;
    for (uint32_t b = 0; b < 6; ++b) half.bytes[2 + b] = uint8_t(stream >> (8 * b));
    return half;
}

// Explicit alpha: 4 bits a texel, the left one in the low nibble.
ModelHalf explicitAlphaHalf(const BlockTexels& texels) {
    ModelHalf half;
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t alpha = uint32_t(std::floor(texels[i][3] * 15.0f + 0.5f));
        half.bytes[i / 2] = uint8_t(half.bytes[i / 2] | alpha << ((i & 1) * 4));
    }
    return half;
}

enum class HalfKind { Colour, Channel, ExplicitAlpha };

struct ModelBlock {
    uint32_t halves = 0;
    HalfKind kinds[2]{};
    ModelHalf half[2];
};

ModelBlock modelBlock(GpuPixelFormat format, const BlockTexels& texels) {
    ModelBlock block;
    const auto add = [&block](HalfKind kind, const ModelHalf& half) {
        block.kinds[block.halves] = kind;
        block.half[block.halves++] = half;
    };
    switch (format) {
    case GpuFormat_BC1: add(HalfKind::Colour, colourHalf(texels)); break;
    case GpuFormat_BC2:
    case GpuFormat_BC2Alt:
        add(HalfKind::ExplicitAlpha, explicitAlphaHalf(texels));
        add(HalfKind::Colour, colourHalf(texels));
        break;
    case GpuFormat_BC3:
    case GpuFormat_BC3Alt:
        add(HalfKind::Channel, channelHalf(texels, 3));
        add(HalfKind::Colour, colourHalf(texels));
        break;
    case GpuFormat_BC4: add(HalfKind::Channel, channelHalf(texels, 0)); break;
    case GpuFormat_BC5:
        add(HalfKind::Channel, channelHalf(texels, 0));
        add(HalfKind::Channel, channelHalf(texels, 1));
        break;
    default: break;
    }
    return block;
}

// Index i of an 8-byte half of the kind.
uint32_t indexOf(HalfKind kind, const uint8_t* half, uint32_t i) {
    if (kind == HalfKind::Colour) return half[4 + i / 4] >> (2 * (i % 4)) & 3;
    uint64_t stream = 0;
    for (uint32_t b = 0; b < 6; ++b) stream |= uint64_t(half[2 + b]) << (8 * b);
    return uint32_t(stream >> (3 * i) & 7);
}

// An RGBA8 image as bytes, rows tight.
struct Rgba8Image {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> bytes;
    const uint8_t* at(uint32_t x, uint32_t y) const { return &bytes[(size_t(y) * width + x) * 4]; }
};

// Blocks as block encoders meet them: mostly two colours mixed with a
// little noise, some flat, some noise alone.
Rgba8Image blockyImage(uint32_t width, uint32_t height, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(0, 255), noise(-4, 4), kind(0, 9);
    std::uniform_real_distribution<float> mix(0.0f, 1.0f);
    Rgba8Image image{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
    for (uint32_t by = 0; by < height; by += 4)
        for (uint32_t bx = 0; bx < width; bx += 4) {
            const int type = kind(random);
            int a[4], b[4];
            for (int c = 0; c < 4; ++c) {
                a[c] = byte(random);
                b[c] = type == 0 ? a[c] : byte(random);
            }
            for (uint32_t y = by; y < std::min(by + 4, height); ++y)
                for (uint32_t x = bx; x < std::min(bx + 4, width); ++x) {
                    const float t = mix(random);
                    for (int c = 0; c < 4; ++c) {
                        int v = type == 9 ? byte(random) : int(std::lround(a[c] + t * float(b[c] - a[c]))) + noise(random);
                        image.bytes[(size_t(y) * width + x) * 4 + c] = uint8_t(std::clamp(v, 0, 255));
                    }
                }
        }
    return image;
}

HostImage hostImageOf(const Rgba8Image& image) {
    HostImage host;
    host.format = GpuFormat_RGBA8;
    host.log2Width = uint8_t(std::countr_zero(image.width));
    host.log2Height = uint8_t(std::countr_zero(image.height));
    host.bytes = image.bytes;
    return host;
}

// The texels of block (bx, by), the image repeated where it is smaller
// than a block.
BlockTexels blockOf(const Rgba8Image& image, uint32_t bx, uint32_t by) {
    BlockTexels texels;
    for (uint32_t i = 0; i < 16; ++i) {
        const uint8_t* p = image.at((bx * 4 + i % 4) % image.width, (by * 4 + i / 4) % image.height);
        for (int c = 0; c < 4; ++c) texels[i][c] = float(p[c]) / 255.0f;
    }
    return texels;
}

struct FormatCase {
    const char* name;
    GpuPixelFormat format;
    int squishFlags;
    uint32_t channels; // first channels the format keeps
};
constexpr FormatCase kFormats[] = {{"BC1", GpuFormat_BC1, squish::kDxt1, 3},
                                   {"BC2", GpuFormat_BC2, squish::kDxt3, 4},
                                   {"BC3", GpuFormat_BC3, squish::kDxt5, 4},
                                   {"BC4", GpuFormat_BC4, squish::kBc4, 1},
                                   {"BC5", GpuFormat_BC5, squish::kBc5, 2}};

uint32_t blockBytes(GpuPixelFormat format) { return blockBytesOf(format); }

// The blocks of one level as the encoder wrote them.
struct EncodedLevel {
    uint32_t width = 0, height = 0; // pixels
    uint32_t blocksX = 0, blocksY = 0;
    std::vector<uint8_t> bytes;
};

// How the blocks of a level compare with the model: endpoints must be
// equal unless they passed near a tie, and so must each index.
struct Agreement {
    uint32_t blocks = 0;
    uint32_t indices = 0;
    uint32_t indexFlipsAtTies = 0;
    uint32_t endpointFlipsAtTies = 0; // halves whose endpoints differ at a tie
    uint32_t departures = 0;          // differences away from any tie
    std::string firstDeparture;
};

void compareWithModel(const FormatCase& format, const Rgba8Image& source, const EncodedLevel& level,
                      Agreement& agreement) {
    const uint32_t size = blockBytes(format.format);
    for (uint32_t by = 0; by < level.blocksY; ++by)
        for (uint32_t bx = 0; bx < level.blocksX; ++bx) {
            const ModelBlock model = modelBlock(format.format, blockOf(source, bx, by));
            const uint8_t* got = &level.bytes[(size_t(by) * level.blocksX + bx) * size];
            ++agreement.blocks;
            bool departed = false;
            for (uint32_t h = 0; h < model.halves; ++h) {
                const ModelHalf& half = model.half[h];
                const uint8_t* gotHalf = got + 8 * h;
                const HalfKind kind = model.kinds[h];
                if (kind == HalfKind::ExplicitAlpha) {
                    departed |= std::memcmp(gotHalf, half.bytes.data(), 8) != 0;
                    continue;
                }
                const uint32_t endpointBytes = kind == HalfKind::Colour ? 4 : 2;
                if (std::memcmp(gotHalf, half.bytes.data(), endpointBytes) != 0) {
                    // Other endpoints move every index: the half counts as one flip.
                    if (half.endpointTie) ++agreement.endpointFlipsAtTies;
                    else departed = true;
                    continue;
                }
                for (uint32_t i = 0; i < 16; ++i) {
                    ++agreement.indices;
                    if (indexOf(kind, gotHalf, i) == indexOf(kind, half.bytes.data(), i)) continue;
                    if (half.indexTie[i]) ++agreement.indexFlipsAtTies;
                    else departed = true;
                }
            }
            if (departed && agreement.departures++ == 0) {
                char text[256];
                int at = std::snprintf(text, sizeof text, "%s block %u,%u: got", format.name, bx, by);
                for (uint32_t i = 0; i < size; ++i) at += std::snprintf(text + at, sizeof text - at, " %02x", got[i]);
                at += std::snprintf(text + at, sizeof text - at, " model");
                for (uint32_t h = 0; h < model.halves; ++h)
                    for (uint32_t i = 0; i < 8; ++i)
                        at += std::snprintf(text + at, sizeof text - at, " %02x", model.half[h].bytes[i]);
                agreement.firstDeparture = text;
            }
        }
}

// Index flips at ties are rare: at most 1 index in 40 (8-bit channel data
// puts (v - hi) x 7 / (lo - hi) + 0.5 on a whole number for about one
// index in 100 of the random blocks, and smooth mip levels somewhat more),
// and endpoints under 1 half in 100 (at least one allowed for small
// levels).
void expectRareFlips(const Agreement& agreement, const std::string& name) {
    EXPECT_EQ(agreement.departures, 0u) << name << ": " << agreement.firstDeparture;
    EXPECT_LE(agreement.indexFlipsAtTies, std::max(4u, agreement.indices / 40)) << name;
    EXPECT_LE(agreement.endpointFlipsAtTies, std::max(1u, agreement.blocks / 100)) << name;
}

void decodeBlock(const FormatCase& format, const uint8_t* block, uint8_t (&decoded)[64]) {
    const bool channelBlocks = format.format == GpuFormat_BC4 || format.format == GpuFormat_BC5;
    korvalith::testing::decodeSquishBlock(block, format.squishFlags, channelBlocks ? format.channels : 0, decoded);
}

// PSNR of the decoded level against the source over the format's channels.
double psnrOf(const FormatCase& format, const Rgba8Image& source, const EncodedLevel& level) {
    double squared = 0;
    uint64_t count = 0;
    const uint32_t size = blockBytes(format.format);
    for (uint32_t by = 0; by < level.blocksY; ++by)
        for (uint32_t bx = 0; bx < level.blocksX; ++bx) {
            uint8_t decoded[64];
            decodeBlock(format, &level.bytes[(size_t(by) * level.blocksX + bx) * size], decoded);
            for (uint32_t i = 0; i < 16; ++i) {
                const uint32_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
                if (x >= source.width || y >= source.height) continue;
                for (uint32_t c = 0; c < format.channels; ++c) {
                    const double error = double(decoded[i * 4 + c]) - double(source.at(x, y)[c]);
                    squared += error * error;
                    ++count;
                }
            }
        }
    if (count == 0 || squared == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 / (squared / double(count)));
}

class GlBlockEncodingTest : public GlNodeTest {
protected:
    // Encodes the lease into `levelCount` levels of the format (0: all).
    std::vector<EncodedLevel> encode(GpuTextureRef& lease, GpuPixelFormat format, uint32_t levelCount) {
        GpuTextureDesc description = lease.texture->desc;
        description.format = format;
        const uint32_t chain = std::max(description.log2Width, description.log2Height) + 1u;
        levelCount = levelCount == 0 ? chain : std::min(levelCount, chain);
        description.mipCount = uint8_t(levelCount);
        description.flags = 0;
        std::vector<EncodedLevel> encoded(levelCount);
        std::vector<LevelBuffer> levels(levelCount);
        for (uint32_t l = 0; l < levelCount; ++l) {
            EncodedLevel& level = encoded[l];
            level.width = std::max(1u, (1u << description.log2Width) >> l);
            level.height = std::max(1u, (1u << description.log2Height) >> l);
            level.blocksX = (level.width + 3) / 4;
            level.blocksY = (level.height + 3) / 4;
            // A marker byte shows any block left unwritten.
            level.bytes.assign(size_t(level.blocksX) * level.blocksY * blockBytes(format), 0xA5);
            levels[l] = LevelBuffer{level.bytes.data(), uint64_t(level.blocksX) * blockBytes(format)};
        }
        encodeCompressedOutput(gpu(), levels.data(), description, lease);
        waitGpuIdle(*gpu().backend.device);
        return encoded;
    }

    GpuTextureRef* leaseOfNode(uint32_t node) { return leaseOf(nodeState(node).result); }

    // The levels the driver generated for a copy of the lease with a full
    // chain, as RGBA8 images: what the encoder's own copy holds.
    std::vector<Rgba8Image> generatedLevels(GpuTextureRef& lease) {
        GpuTextureDesc desc = lease.texture->desc;
        desc.format = GpuFormat_RGBA8;
        desc.usage = GpuUsage_RenderTarget | GpuUsage_Sampled | GpuUsage_Mipmapped;
        desc.mipCount = 0;
        desc.flags = 0;
        GpuTextureRef* copy = copyToNewTexture(gpu(), desc, lease);
        EXPECT_NE(copy, nullptr);
        std::vector<Rgba8Image> levels;
        if (copy == nullptr) return levels;
        const uint32_t count = textureLevelCount(copy->texture->desc);
        const uint32_t name = korvalith::engine::gl::glTextureOf(*copy->texture).name;
        // Each level attached in turn to the engine's framebuffer and read;
        // the next pass attaches its own target.
        for (uint32_t l = 0; l < count; ++l) {
            Rgba8Image level{std::max(1u, (1u << desc.log2Width) >> l), std::max(1u, (1u << desc.log2Height) >> l),
                             {}};
            level.bytes.resize(size_t(level.width) * level.height * 4);
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, name, GLint(l));
            glReadPixels(0, 0, GLsizei(level.width), GLsizei(level.height), GL_RGBA, GL_UNSIGNED_BYTE,
                         level.bytes.data());
            levels.push_back(std::move(level));
        }
        releaseTexture(gpu().textures, copy);
        return levels;
    }
};

// Random blocks of every format against the model, and their PSNR.
TEST_F(GlBlockEncodingTest, BlocksFollowTheEncodingArithmetic) {
    const Rgba8Image source = blockyImage(128, 64, 7);
    ASSERT_TRUE(putImage(1, hostImageOf(source)));
    for (const FormatCase& format : kFormats) {
        const std::vector<EncodedLevel> levels = encode(*leaseOfNode(1), format.format, 1);
        ASSERT_EQ(levels.size(), 1u);
        Agreement agreement;
        compareWithModel(format, source, levels[0], agreement);
        const double psnr = psnrOf(format, source, levels[0]);
        std::printf("%s: %u blocks, %u of %u indices and %u endpoint pairs flipped at ties, PSNR %.2f dB\n",
                    format.name, agreement.blocks, agreement.indexFlipsAtTies, agreement.indices,
                    agreement.endpointFlipsAtTies, psnr);
        RecordProperty(std::string(format.name) + "_psnr", std::to_string(psnr));
        expectRareFlips(agreement, format.name);
        // One block in ten is noise alone, which no 4x4 block format keeps:
        // the floor only tells a working encoder from bytes in the wrong
        // places.
        EXPECT_GT(psnr, 20.0) << format.name;
    }
}

// The second BC2 form and the second BC3 form encode as the first.
TEST_F(GlBlockEncodingTest, AlternateCodesEncodeAsTheirFamily) {
    const Rgba8Image source = blockyImage(32, 32, 11);
    ASSERT_TRUE(putImage(1, hostImageOf(source)));
    const std::pair<GpuPixelFormat, GpuPixelFormat> pairs[] = {{GpuFormat_BC2Alt, GpuFormat_BC2},
                                                               {GpuFormat_BC3Alt, GpuFormat_BC3}};
    for (const auto& [alternate, family] : pairs) {
        const std::vector<EncodedLevel> a = encode(*leaseOfNode(1), alternate, 1);
        const std::vector<EncodedLevel> b = encode(*leaseOfNode(1), family, 1);
        EXPECT_EQ(a[0].bytes, b[0].bytes) << int(alternate);
    }
}

// A grey result as BC3 is encoded from a copy with R = G = B = grey and
// alpha 1; as BC4 from its one channel.
TEST_F(GlBlockEncodingTest, GreyResultsAreSpreadOrReadDirectly) {
    const Rgba8Image colour = blockyImage(32, 16, 3);
    HostImage grey;
    grey.format = GpuFormat_R8;
    grey.log2Width = 5;
    grey.log2Height = 4;
    Rgba8Image spread{32, 16, std::vector<uint8_t>(32 * 16 * 4)};
    for (uint32_t i = 0; i < 32 * 16; ++i) {
        grey.bytes.push_back(colour.bytes[i * 4 + 1]);
        for (int c = 0; c < 3; ++c) spread.bytes[i * 4 + c] = colour.bytes[i * 4 + 1];
        spread.bytes[i * 4 + 3] = 255;
    }
    ASSERT_TRUE(putImage(2, grey));
    for (const FormatCase& format : {kFormats[2], kFormats[3]}) {
        const std::vector<EncodedLevel> levels = encode(*leaseOfNode(2), format.format, 1);
        Agreement agreement;
        compareWithModel(format, spread, levels[0], agreement);
        expectRareFlips(agreement, format.name);
    }
}

// Levels 1 and up lie in the atlas where its layout says, each filling its
// cell (repeated where the level is under 4 texels), and the encoded
// levels hold the model's blocks of those cells.
TEST_F(GlBlockEncodingTest, MipAtlasAndEncodedLevels) {
    struct Size {
        uint32_t width, height;
    };
    const Size sizes[] = {{256, 256}, {256, 64}, {64, 256}, {8, 8}, {4, 4}};
    for (const Size& size : sizes) {
        const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
        const Rgba8Image source = blockyImage(size.width, size.height, size.width * 7 + size.height);
        ASSERT_TRUE(putImage(3, hostImageOf(source)));
        GpuTextureRef& lease = *leaseOfNode(3);
        const std::vector<Rgba8Image> generated = generatedLevels(lease);
        ASSERT_EQ(generated.size(), uint32_t(std::countr_zero(std::max(size.width, size.height))) + 1) << name;

        // The atlas, read back as R, G, B, A.
        GpuTextureDesc mipDesc = lease.texture->desc;
        mipDesc.format = GpuFormat_RGBA8;
        mipDesc.usage = GpuUsage_RenderTarget | GpuUsage_Sampled | GpuUsage_Mipmapped;
        mipDesc.mipCount = 0;
        GpuTextureRef* mipmapped = copyToNewTexture(gpu(), mipDesc, lease);
        ASSERT_NE(mipmapped, nullptr);
        MipAtlasLayout layout;
        GpuTextureRef* atlas = buildMipAtlas(gpu(), *mipmapped, GpuFormat_RGBA8, layout);
        ASSERT_NE(atlas, nullptr) << name;
        Rgba8Image atlasImage{1u << layout.log2Width, 1u << layout.log2Height, {}};
        atlasImage.bytes.resize(size_t(atlasImage.width) * atlasImage.height * 4);
        PixelLayout atlasLayout{layout.log2Width, layout.log2Height, GpuFormat_RGBA8, 0, 0, ChannelOrder_RGBA};
        readTexture(gpu().backend, *atlas->texture, atlas->channelMask, atlasImage.bytes.data(), atlasLayout, 15);
        releaseTexture(gpu().textures, atlas);
        releaseTexture(gpu().textures, mipmapped);
        for (uint32_t l = 1; l < generated.size(); ++l) {
            const Rgba8Image& level = generated[l];
            const uint32_t cellWidth = std::max(level.width, 4u), cellHeight = std::max(level.height, 4u);
            ASSERT_LE(layout.x[l] + cellWidth, atlasImage.width) << name << " level " << l;
            ASSERT_LE(layout.y[l] + cellHeight, atlasImage.height) << name << " level " << l;
            for (uint32_t y = 0; y < cellHeight; ++y)
                for (uint32_t x = 0; x < cellWidth; ++x)
                    ASSERT_EQ(0, std::memcmp(atlasImage.at(layout.x[l] + x, layout.y[l] + y),
                                             level.at(x % level.width, y % level.height), 4))
                        << name << " level " << l << " at " << x << "," << y;
        }

        for (const FormatCase& format : {kFormats[0], kFormats[2]}) {
            const std::vector<EncodedLevel> levels = encode(lease, format.format, 0);
            ASSERT_EQ(levels.size(), generated.size()) << name;
            for (uint32_t l = 0; l < levels.size(); ++l) {
                Agreement agreement;
                compareWithModel(format, l == 0 ? source : generated[l], levels[l], agreement);
                expectRareFlips(agreement, name + " " + format.name + " level " + std::to_string(l));
            }
        }
    }
}

// The placement of the cells for the sizes above: no two cells overlap and
// every cell lies inside the atlas.
TEST(MipAtlasLayoutTest, CellsAreDisjointAndInside) {
    for (uint32_t w = 0; w <= 9; ++w)
        for (uint32_t h = 0; h <= 9; ++h) {
            const uint32_t levels = std::max(w, h) + 1;
            const MipAtlasLayout layout = mipAtlasLayout(w, h, levels, 2);
            struct Cell {
                uint32_t x0, y0, x1, y1;
            };
            std::vector<Cell> cells;
            for (uint32_t l = 1; l < levels; ++l) {
                const uint32_t cw = std::max((1u << w) >> l, 4u), ch = std::max((1u << h) >> l, 4u);
                const Cell cell{layout.x[l], layout.y[l], layout.x[l] + cw, layout.y[l] + ch};
                EXPECT_LE(cell.x1, 1u << layout.log2Width) << w << "," << h << " level " << l;
                EXPECT_LE(cell.y1, 1u << layout.log2Height) << w << "," << h << " level " << l;
                // A level at a multiple of its own size shows itself.
                EXPECT_EQ(cell.x0 % std::max((1u << w) >> l, 1u), 0u);
                EXPECT_EQ(cell.y0 % std::max((1u << h) >> l, 1u), 0u);
                for (const Cell& other : cells)
                    EXPECT_TRUE(cell.x1 <= other.x0 || other.x1 <= cell.x0 || cell.y1 <= other.y0 ||
                                other.y1 <= cell.y0)
                        << w << "," << h << " level " << l;
                cells.push_back(cell);
            }
        }
    // Sizes the layout's modes give where their cells fit.
    EXPECT_EQ(mipAtlasLayout(8, 8, 9, 2).log2Width, 7);
    EXPECT_EQ(mipAtlasLayout(8, 8, 9, 2).log2Height, 8);
    EXPECT_EQ(mipAtlasLayout(3, 3, 4, 2).log2Width, 4);
    EXPECT_EQ(mipAtlasLayout(3, 3, 4, 2).log2Height, 3);
}

// Sample offsets: texel centres of a 4 x 4 block, row by row.
TEST(BlockSampleOffsetsTest, TexelCentresRowByRow) {
    float offsets[32];
    blockSampleOffsets(offsets, 0.5f, 0.25f);
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_FLOAT_EQ(offsets[2 * i], (float(i % 4) + 0.5f) / 4.0f * 0.5f);
        EXPECT_FLOAT_EQ(offsets[2 * i + 1], (float(i / 4) + 0.5f) / 4.0f * 0.25f);
    }
}

} // namespace
