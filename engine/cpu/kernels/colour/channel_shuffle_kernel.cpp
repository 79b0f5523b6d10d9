/*
 * Builds each RGBA8 or RGBA32F output channel by copying one channel from either of two inputs,
 * four pixels at a time. The setup phase classifies the inputs and the output once and leaves the
 * results in the job's parameter words, so it has to run before any tile phase reads them. Each
 * tile call then combines those words with the selectors and picks the byte or the float loop.
 * Both loops first bring every input, colour, grey or zeros, into one common form, so the
 * selection itself needs no per-format cases.
 */
#include "engine/cpu/kernels/colour/channel_shuffle_kernel.h"

#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/colour/colour_planes.h"
#include "engine/cpu/kernels/colour/point_tiles.h"
#include "engine/cpu/sse2_ops.h"

namespace korvalith::engine {

namespace {

using namespace sse2;

// The input must match the output's own format or L16: an RGBA8 input to an RGBA32F output is
// neither and reads as zeros, with no conversion.
ShuffleSource sourceOf(const ImageJob& job, uint32_t input) {
    const TiledImage& image = *job.inputs[input];
    if (matchesOutputTiles(job, image, formatCode(job.output->format))) return ShuffleSource_Colour;
    if (matchesOutputTiles(job, image, ImageFormat_L16)) return ShuffleSource_Grey;
    return ShuffleSource_Zeros;
}

void setupShuffle(ImageJob& job) {
    const uint32_t output = formatCode(job.output->format);
    const bool colourOutput =
        !isLinear(job.output->format) && (output == ImageFormat_Rgba8 || output == ImageFormat_Rgba32F);
    for (uint32_t input = 0; input < 2; ++input)
        job.params[kShuffleWorkSources + input] = colourOutput ? sourceOf(job, input) : ShuffleSource_Zeros;
    // The empty format matches neither case of the tile phase's switch, so a job with an
    // unsupported output ends in clearOutputTile.
    job.params[kShuffleWorkOutput] = colourOutput ? output : uint32_t(ImageFormat_Empty);
}

// Four pixels of one input as RGBA8 words.
__m128i bytePixels(const uint8_t* tile, uint32_t source, uint32_t pixel) {
    if (source == ShuffleSource_Colour) return loadBytes(tile + 4 * pixel);
    if (source == ShuffleSource_Zeros) return _mm_setzero_si128();
    const __m128i x = loadLow8(tile + 2 * pixel);
    // The 16-bit add wraps, which gives the mod 65536: x = 0x4000 gives 0x80, 32767 gives 255, and
    // 0x8000 wraps round to 0.
    const __m128i grey = _mm_srli_epi16(_mm_add_epi16(x, x), 8);
    const __m128i words = _mm_unpacklo_epi16(grey, _mm_setzero_si128());
    // Two shift-and-or steps spread the byte over the word: 0x80, then 0x8080, then 0x80808080, so
    // alpha is grey too.
    const __m128i pairs = _mm_or_si128(words, _mm_slli_epi32(words, 8));
    return _mm_or_si128(pairs, _mm_slli_epi32(pairs, 16));
}

// Four pixels of one input as float channel planes.
Rgba32FPlanes floatPlanes(const uint8_t* tile, uint32_t source, uint32_t pixel) {
    if (source == ShuffleSource_Colour) return loadRgba32FPlanes(reinterpret_cast<const float*>(tile) + 4 * pixel);
    Rgba32FPlanes planes{};
    if (source == ShuffleSource_Grey) {
        // After the clamp no lane exceeds 32767, so unpacking with zeros widens it correctly and
        // the division yields 0 to 1.
        const __m128i x = clampQ15(loadLow8(tile + 2 * pixel));
        const __m128 grey =
            _mm_div_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(x, _mm_setzero_si128())), _mm_set1_ps(32767.0f));
        for (__m128& channel : planes.channel) channel = grey;
    }
    return planes;
}

void shuffleRgba8Tile(const TileCursor& cursor, const uint32_t (&selector)[4], const uint32_t (&source)[2]) {
    const __m128i byteMask = _mm_set1_epi32(0xFF);
    for (uint32_t i = 0; i < kTilePixels; i += 4) {
        const __m128i inputs[2] = {bytePixels(cursor.inputTiles[0], source[0], i),
                                   bytePixels(cursor.inputTiles[1], source[1], i)};
        __m128i out = _mm_setzero_si128();
        for (uint32_t k = 0; k < 4; ++k) {
            // Bit 2 of the selector picks the input and the low two bits the channel. Selector 6
            // is input 2, channel 2: shift right by 16, mask off the channel above it, then shift
            // left by 8k into place.
            const __m128i from = inputs[selector[k] >> 2];
            const __m128i channel =
                _mm_and_si128(_mm_srl_epi32(from, _mm_cvtsi32_si128(int(8 * (selector[k] & 3)))), byteMask);
            out = _mm_or_si128(out, _mm_sll_epi32(channel, _mm_cvtsi32_si128(int(8 * k))));
        }
        storeBytes(cursor.outputTile + 4 * i, out);
    }
}

void shuffleRgba32FTile(const TileCursor& cursor, const uint32_t (&selector)[4], const uint32_t (&source)[2]) {
    auto* out = reinterpret_cast<float*>(cursor.outputTile);
    for (uint32_t i = 0; i < kTilePixels; i += 4) {
        const Rgba32FPlanes inputs[2] = {floatPlanes(cursor.inputTiles[0], source[0], i),
                                         floatPlanes(cursor.inputTiles[1], source[1], i)};
        Rgba32FPlanes shuffled;
        // Whole planes are copied with no arithmetic, so colour floats keep their values,
        // including those outside 0 to 1.
        for (uint32_t k = 0; k < 4; ++k) shuffled.channel[k] = inputs[selector[k] >> 2].channel[selector[k] & 3];
        storeRgba32FPlanes(out + 4 * i, shuffled);
    }
}

} // namespace

void channelShuffleKernel(TileCursor* cursor) {
    ImageJob& job = *cursor->job;
    // The phase is a set of bits: one call may carry both, and setup goes first because the tile
    // part reads the words it writes.
    if (cursor->phase & TilePhase_Setup) setupShuffle(job);
    if ((cursor->phase & TilePhase_Tile) == 0) return;
    // A null input tile overrides the stored source, since the zeros path never touches the tile
    // pointer.
    const uint32_t source[2] = {
        cursor->inputTiles[0] != nullptr ? job.params[kShuffleWorkSources] : ShuffleSource_Zeros,
        cursor->inputTiles[1] != nullptr ? job.params[kShuffleWorkSources + 1] : ShuffleSource_Zeros};
    uint32_t selector[4];
    // The mask keeps selector >> 2 at 0 or 1, within the two-element input arrays.
    for (uint32_t k = 0; k < 4; ++k) selector[k] = job.params[kShuffleSelectorWords + k] & 7;
    if (cursor->outputTile == nullptr) return;
    switch (job.params[kShuffleWorkOutput]) {
    case ImageFormat_Rgba8: return shuffleRgba8Tile(*cursor, selector, source);
    case ImageFormat_Rgba32F: return shuffleRgba32FTile(*cursor, selector, source);
    default: return clearOutputTile(*cursor);
    }
}

void registerChannelShuffleKernels(uint32_t features) {
    // Each slot is written once with its final kernel: other contexts may be
    // creating jobs from the table meanwhile.
    setImageKernel(ImageKernelKind_ChannelShuffle, 0,
                   (features & kFeatureSse2) != 0 ? channelShuffleKernel : noopImageKernel);
    // Measured (bench_tile_costs, one worker, 256 x 256): a shuffle tile
    // costs about 1.1 cast tiles in Rgba8 and 3.2 in Rgba32F; the one slot
    // takes the dearer.
    setImageKernelTileCost(kChannelShuffleKernel, 1, 3);
}

} // namespace korvalith::engine
