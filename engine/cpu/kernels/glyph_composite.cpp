/*
 * Blends a text colour into 16 x 16 pixel tiles by 8-bit coverage, over a constant background or
 * over an input tile, in four pixel formats. Every kernel hands its setup, outside and inside
 * steps to compositeTiles, which picks them by the cursor's phase and by whether the tile lies in
 * the coverage region. Three of the background kernels share state between calls: their setup
 * writes a 256-entry table into the pixels of input 2, and tile calls only read it, so setup has
 * to finish before any tile of the same job runs. The other kernels compute each pixel directly
 * from the job words and need no preparation.
 */
#include "engine/cpu/kernels/glyph_composite.h"

#include "engine/cpu/kernel_tables.h"

#include <algorithm>
#include <cstring>

namespace korvalith::engine {

namespace {

// 1/255 in single precision; 255 times this rounds to exactly 1, so full coverage is a full
// weight.
constexpr float kByteUnit = 0.003921569f;
constexpr uint32_t kTilePixels = 256;

// Half-open bounds in tiles, not pixels. With x0 equal to x1, or y0 to y1, no tile is contained
// and the whole image takes the outside path.
struct TileRegion {
    uint32_t x0, y0, x1, y1;
    bool contains(uint32_t x, uint32_t y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

TileRegion regionOf(const ImageJob& job) {
    return {job.params[GlyphCompositeWord_FirstColumn], job.params[GlyphCompositeWord_FirstRow],
            job.params[GlyphCompositeWord_EndColumn], job.params[GlyphCompositeWord_EndRow]};
}

// Index in the tile of pixel (column, row): four strips of four columns.
constexpr uint32_t tileIndex(uint32_t column, uint32_t row) { return (column >> 2) * 64 + row * 4 + (column & 3); }

// Calls pixel(index, k) for every pixel of a tile inside the region, with
// its coverage from the buffer.
template <typename Pixel> void forEachCovered(const TileCursor& cursor, const TileRegion& region, Pixel pixel) {
    // The tile must lie in the region: the differences below are unsigned and would wrap for a
    // tile left of or above it. For a region starting at tile (2, 1) and a pitch of 64, tile (3,
    // 2) starts at byte 1 * 16 * 64 + 16 = 1040.
    const TiledImage& coverage = *cursor.job->inputs[1];
    const uint64_t pitch = uint64_t(1) << coverage.log2Width;
    const uint8_t* first = static_cast<const uint8_t*>(coverage.pixels) +
                           uint64_t(cursor.tileY - region.y0) * 16 * pitch + uint64_t(cursor.tileX - region.x0) * 16;
    for (uint32_t row = 0; row < 16; ++row) {
        const uint8_t* k = first + row * pitch;
        // Coverage is read in plain row order while the index follows the tile's strips: column 5
        // of row 2 is k[5] but pixel 64 + 8 + 1 = 73.
        for (uint32_t column = 0; column < 16; ++column) pixel(tileIndex(column, row), uint32_t(k[column]));
    }
}

template <typename T> T* outputOf(const TileCursor& cursor) { return reinterpret_cast<T*>(cursor.outputTile); }
template <typename T> const T* inputOf(const TileCursor& cursor) {
    return reinterpret_cast<const T*>(cursor.inputTiles[0]);
}
// Input 2 serves as writable scratch memory: setup stores one entry for each coverage value and
// the tile calls read them back.
template <typename T> T* tableOf(const ImageJob& job) { return static_cast<T*>(job.inputs[2]->pixels); }

float wordFloat(const ImageJob& job, uint32_t word) { return job.paramFloat(word); }

// The tile loop shared by all slots: the setup phase fills the table; a
// tile outside the region is the background (or the input tile), one
// inside is blended.
template <typename Setup, typename Outside, typename Inside>
void compositeTiles(TileCursor* cursor, Setup setup, Outside outside, Inside inside) {
    // The two phase bits are tested separately and setup comes first, so a call that carries both
    // fills the table before its own tile reads it.
    if (cursor->phase & TilePhase_Setup) setup(*cursor->job);
    if ((cursor->phase & TilePhase_Tile) == 0 || cursor->outputTile == nullptr) return;
    const TileRegion region = regionOf(*cursor->job);
    // The region is made of whole tiles, so one test settles all 256 pixels; it also guarantees
    // what forEachCovered needs of the tile position.
    if (region.contains(cursor->tileX, cursor->tileY)) inside(*cursor, region);
    else outside(*cursor);
}

// For kernels without a table. Over an input the result depends on the input pixel as well as on
// k, so 256 entries could not hold it; the L16 blend is done directly in integers.
void noSetup(ImageJob&) {}

// T matters only for its size: 512 bytes are copied for uint16_t, 4096 for float[4].
template <typename T> void copyInputTile(const TileCursor& cursor) {
    std::memcpy(cursor.outputTile, cursor.inputTiles[0], kTilePixels * sizeof(T));
}

template <typename T> void fillTile(const TileCursor& cursor, T value) {
    std::fill_n(outputOf<T>(cursor), kTilePixels, value);
}

// --- Rgba8 arithmetic --------------------------------------------------------

uint32_t channelOf(uint32_t word, uint32_t channel) { return (word >> (8 * channel)) & 0xFF; }
// The product repeats the byte in 16 bits and the shift drops the lowest bit: 1 becomes 128, 128
// becomes 16448, 255 becomes 32767. The 2v + 1 in narrow15 makes up for the dropped bit: 2 * 128 +
// 1 = 257 gives 1 again.
uint32_t widen15(uint32_t byte) { return (byte * 257) >> 1; }
// The byte whose 15-bit form is nearest: the exact inverse of widen15, so
// coverage 0 and 255 give the two colours' bytes unchanged. (Rounding with
// (v + 64) >> 7 would turn every byte from 128 up into the next one.)
uint32_t narrow15(uint32_t value) { return (2 * std::min<uint32_t>(value, 0x7FFF) + 1) / 257; }

// All four channels, alpha included, are blended alike. From 0 to 255 at k = 128 the weight is
// 32896 and the span 32768, giving 16448, which narrows to 128.
uint32_t tableEntryRgba8(uint32_t background, uint32_t text, uint32_t k) {
    uint32_t word = 0;
    for (uint32_t channel = 0; channel < 4; ++channel) {
        const uint32_t value =
            narrow15(glyphBlendQ15(widen15(channelOf(background, channel)), widen15(channelOf(text, channel)), k));
        // narrow15 caps its result at 255, so a channel cannot spill into its neighbour.
        word |= value << (8 * channel);
    }
    return word;
}

// The text alpha is part of the weight; the text is blended in as opaque.
uint32_t blendInputRgba8(uint32_t in, uint32_t text, uint32_t k) {
    // Adding 1 makes the factor 32768 at alpha 255. At alpha 0 it is 1, the weight below comes to
    // 0 for every k, and the input pixel is returned unchanged.
    const uint32_t factor = widen15(channelOf(text, 3)) + 1;
    const uint32_t weight15 = ((k * 257) * factor) >> 16;
    // Widens 15 bits to 16 by repeating the top bit at the bottom, so that 32767 becomes 65535 and
    // 0 stays 0. With k and text alpha both 128, weight15 is 8256 and the weight 16512, about a
    // quarter.
    const uint32_t weight = (weight15 << 1 | weight15 >> 14) & 0xFFFF;
    uint32_t word = 0;
    for (uint32_t channel = 0; channel < 4; ++channel) {
        const uint32_t in15 = widen15(channelOf(in, channel));
        // Alpha heads for 255 whatever the text alpha is, so it can only rise: an input alpha of 0
        // with weight 16512 becomes 64.
        const uint32_t text15 = widen15(channel == 3 ? 255 : channelOf(text, channel));
        // The unsigned blend runs upwards from the smaller value. The 1 added to the span lets a
        // weight of 65535 cover the whole distance: 65535 * 32768 >> 16 is 32767, while a span of
        // 32767 would stop at 32766.
        const uint32_t low = std::min(in15, text15), span = (in15 > text15 ? in15 - text15 : text15 - in15) + 1;
        // When the text is the smaller value, the distance is counted from the text's end, so the
        // weight is complemented; full weight then adds 0 and leaves exactly the text.
        const uint32_t flipped = text15 < in15 ? weight ^ 0xFFFF : weight;
        const uint32_t value = narrow15(low + ((flipped * span) >> 16));
        word |= value << (8 * channel);
    }
    return word;
}

} // namespace

void glyphCompositeKernelL16(TileCursor* cursor) {
    const ImageJob& job = *cursor->job;
    const uint32_t a = job.params[GlyphCompositeWord_BackgroundPacked], b = job.params[GlyphCompositeWord_TextPacked];
    compositeTiles(
        cursor, noSetup, [&](const TileCursor& at) { fillTile<uint16_t>(at, uint16_t(a)); },
        [&](const TileCursor& at, const TileRegion& region) {
            uint16_t* out = outputOf<uint16_t>(at);
            // For background 20000, text 4000 and k = 64, the weight is 191 * 257 = 49087 and the
            // span 16001, so the pixel is 4000 + 11984 = 15984.
            forEachCovered(at, region, [&](uint32_t i, uint32_t k) { out[i] = uint16_t(glyphBlendQ15(a, b, k)); });
        });
}

void glyphCompositeInputKernelL16(TileCursor* cursor) {
    const uint32_t b = cursor->job->params[GlyphCompositeWord_TextPacked];
    compositeTiles(cursor, noSetup, copyInputTile<uint16_t>, [&](const TileCursor& at, const TileRegion& region) {
        uint16_t* out = outputOf<uint16_t>(at);
        const uint16_t* in = inputOf<uint16_t>(at);
        // Input and output tiles have the same pixel order, so one index serves both.
        forEachCovered(at, region, [&](uint32_t i, uint32_t k) { out[i] = uint16_t(glyphBlendQ15(in[i], b, k)); });
    });
}

void glyphCompositeKernelL32F(TileCursor* cursor) {
    const ImageJob& job = *cursor->job;
    const auto setup = [](ImageJob& setupJob) {
        float* table = tableOf<float>(setupJob);
        const float background = wordFloat(setupJob, GlyphCompositeWord_Background);
        const float text = wordFloat(setupJob, GlyphCompositeWord_Text);
        // At 0 the second product alone remains and at 255 the first, so both ends avoid the
        // rounding of a difference between the colours.
        for (uint32_t i = 0; i < 256; ++i) table[i] = (float(i) * kByteUnit) * text + (1.0f - float(i) * kByteUnit) * background;
    };
    compositeTiles(
        cursor, setup, [&](const TileCursor& at) { fillTile<float>(at, wordFloat(job, GlyphCompositeWord_Background)); },
        [&](const TileCursor& at, const TileRegion& region) {
            float* out = outputOf<float>(at);
            const float* table = tableOf<float>(job);
            forEachCovered(at, region, [&](uint32_t i, uint32_t k) { out[i] = table[k]; });
        });
}

void glyphCompositeInputKernelL32F(TileCursor* cursor) {
    const float text = wordFloat(*cursor->job, GlyphCompositeWord_Text);
    compositeTiles(cursor, noSetup, copyInputTile<float>, [&](const TileCursor& at, const TileRegion& region) {
        float* out = outputOf<float>(at);
        const float* in = inputOf<float>(at);
        // Nothing is clamped, so values outside 0 to 1 stay possible. An input of 0.25 with text
        // 0.75 at k = 51 moves a fifth of the way, to 0.35.
        forEachCovered(at, region,
                       [&](uint32_t i, uint32_t k) { out[i] = float(k) * kByteUnit * (text - in[i]) + in[i]; });
    });
}

void glyphCompositeKernelRgba8(TileCursor* cursor) {
    const ImageJob& job = *cursor->job;
    const uint32_t background = job.params[GlyphCompositeWord_BackgroundPacked];
    const auto setup = [](ImageJob& setupJob) {
        uint32_t* table = tableOf<uint32_t>(setupJob);
        // The four channel blends run 256 times per setup; a covered pixel then costs a single
        // table read.
        for (uint32_t i = 0; i < 256; ++i)
            table[i] = tableEntryRgba8(setupJob.params[GlyphCompositeWord_BackgroundPacked],
                                       setupJob.params[GlyphCompositeWord_TextPacked], i);
    };
    compositeTiles(
        cursor, setup, [&](const TileCursor& at) { fillTile<uint32_t>(at, background); },
        [&](const TileCursor& at, const TileRegion& region) {
            uint32_t* out = outputOf<uint32_t>(at);
            const uint32_t* table = tableOf<uint32_t>(job);
            forEachCovered(at, region, [&](uint32_t i, uint32_t k) { out[i] = table[k]; });
        });
}

void glyphCompositeInputKernelRgba8(TileCursor* cursor) {
    const uint32_t text = cursor->job->params[GlyphCompositeWord_TextPacked];
    compositeTiles(cursor, noSetup, copyInputTile<uint32_t>, [&](const TileCursor& at, const TileRegion& region) {
        uint32_t* out = outputOf<uint32_t>(at);
        const uint32_t* in = inputOf<uint32_t>(at);
        forEachCovered(at, region, [&](uint32_t i, uint32_t k) { out[i] = blendInputRgba8(in[i], text, k); });
    });
}

void glyphCompositeKernelRgba32F(TileCursor* cursor) {
    const ImageJob& job = *cursor->job;
    const auto setup = [](ImageJob& setupJob) {
        float* table = tableOf<float>(setupJob);
        for (uint32_t i = 0; i < 256; ++i) {
            for (uint32_t c = 0; c < 4; ++c) {
                const float background = wordFloat(setupJob, GlyphCompositeWord_Background + c);
                const float text = wordFloat(setupJob, GlyphCompositeWord_Text + c);
                // Entry i takes floats 4i to 4i + 3, so the table fills 4096 bytes, four times the
                // size of the other two tables.
                table[4 * i + c] = (float(i) * kByteUnit) * (text - background) + background;
            }
        }
    };
    compositeTiles(
        cursor, setup,
        [&](const TileCursor& at) {
            float* out = outputOf<float>(at);
            for (uint32_t i = 0; i < kTilePixels; ++i)
                for (uint32_t c = 0; c < 4; ++c) out[4 * i + c] = wordFloat(job, GlyphCompositeWord_Background + c);
        },
        [&](const TileCursor& at, const TileRegion& region) {
            float* out = outputOf<float>(at);
            const float* table = tableOf<float>(job);
            // 16 bytes are the four floats of one pixel.
            forEachCovered(at, region, [&](uint32_t i, uint32_t k) { std::memcpy(out + 4 * i, table + 4 * k, 16); });
        });
}

void glyphCompositeInputKernelRgba32F(TileCursor* cursor) {
    const ImageJob& job = *cursor->job;
    // float[4] stands for a whole pixel here, so that the copy outside the region covers all four
    // channels.
    compositeTiles(cursor, noSetup, copyInputTile<float[4]>, [&](const TileCursor& at, const TileRegion& region) {
        float* out = outputOf<float>(at);
        const float* in = inputOf<float>(at);
        forEachCovered(at, region, [&](uint32_t i, uint32_t k) {
            // Coverage alone is the weight, and alpha moves towards the text's own alpha;
            // blendInputRgba8 instead puts the text alpha into the weight.
            const float weight = float(k) * kByteUnit;
            for (uint32_t c = 0; c < 4; ++c)
                out[4 * i + c] = (wordFloat(job, GlyphCompositeWord_Text + c) - in[4 * i + c]) * weight + in[4 * i + c];
        });
    });
}

void registerGlyphCompositeKernels(uint32_t features) {
    // Has to come first, since it covers every slot of the kind; without SSE2 the slots stay at
    // noopImageKernel.
    fillImageKernelKind(ImageKernelKind_GlyphComposite, noopImageKernel);
    if ((features & kFeatureSse2) == 0) return;
    // The low byte of the group base is the slot within the kind, 0 here and 4 for the input
    // group. The list order is the format order and must match in both groups.
    setImageKernelGroup(ImageKernelKind_GlyphComposite, kGlyphCompositeKernels & 0xFF,
                        {glyphCompositeKernelL16, glyphCompositeKernelL32F, glyphCompositeKernelRgba8,
                         glyphCompositeKernelRgba32F});
    setImageKernelGroup(ImageKernelKind_GlyphComposite, kGlyphCompositeInputKernels & 0xFF,
                        {glyphCompositeInputKernelL16, glyphCompositeInputKernelL32F, glyphCompositeInputKernelRgba8,
                         glyphCompositeInputKernelRgba32F});
}

} // namespace korvalith::engine
