// Scalar references of the emboss, normal map and sharpen kernels: each
// output pixel from the closed formulas, its neighbours found by wrapping or
// clamping their coordinates (never by stepping).
#include "engine/cpu/kernels/filter_reference_walk.h"
#include "engine/cpu/kernels/neighbourhood/neighbourhood_kernels.h"
#include "engine/cpu/kernels/scalar_lane_ops.h"
#include "engine/cpu/kernels/tiled_sampling.h"

#include <bit>

namespace korvalith::engine {

namespace {

using namespace reference;

// Positions of a pixel and its four direct neighbours as tiled pixel indices, not byte offsets. A
// format with several floats per pixel still has to multiply them by its channel count.
struct Neighbours {
    int32_t centre, left, right, up, down;
};

// A tiled index is the OR of a column part and a row part, so each neighbour replaces just one of
// the two. Coordinates such as x - 1 = -1 at the border go to wrapColumn and wrapRow as they are,
// which bring them back into the image by wrapping or clamping.
Neighbours neighboursOf(const TileAddressing& at, int32_t x, int32_t y) {
    const int32_t column = wrapColumn(at, x), row = wrapRow(at, y);
    return {column | row, wrapColumn(at, x - 1) | row, wrapColumn(at, x + 1) | row, column | wrapRow(at, y - 1),
            column | wrapRow(at, y + 1)};
}

// Takes the size from the sampled image, not from the output, so output coordinates beyond that
// image are wrapped or clamped into it.
TileAddressing addressingOf(const ImageJob& job, const TiledImage& sampled) {
    return makeTileAddressing(sampled.log2Width, sampled.log2Height, clampBits(job));
}

// Parameters are raw 32-bit words. The bit cast reinterprets the word as a float, where a numeric
// conversion would give a different value.
float word(const ImageJob& job, uint32_t index) { return std::bit_cast<float>(job.params[index]); }

// The bits of mask taken from kept, the others from value.
float keepBits(uint32_t mask, float kept, float value) {
    // Works on bits, not on numbers: an all-ones mask returns kept exactly, a zero mask returns
    // value, and a partial mask mixes the two bit patterns.
    return std::bit_cast<float>((mask & std::bit_cast<uint32_t>(kept)) | (~mask & std::bit_cast<uint32_t>(value)));
}

// --- emboss ---

void embossFloat(const ImageJob& job, const Neighbours& n, uint8_t* out, bool colour) {
    // The height is read as one float per pixel in both cases; colour says only that the image has
    // four channels. Both are read at the same indices, so they must share size and tiling.
    const TiledImage &image = *job.inputs[0], &height = *job.inputs[1];
    const float h = read<float>(height, n.centre);
    const float dx = h - read<float>(height, n.left), dy = h - read<float>(height, n.up);
    if (!colour) {
        const float slope = dx * word(job, EmbossL32FWord_FactorX) + dy * word(job, EmbossL32FWord_FactorY);
        // A slope of exactly 0 takes the highlight side, where the product with a finite scale is
        // 0 and the pixel keeps its value.
        const float scale = slope < 0.0f ? word(job, EmbossL32FWord_Shadow) : word(job, EmbossL32FWord_Highlight);
        write(out, read<float>(image, n.centre) + slope * scale);
        return;
    }
    const float slope = dx * word(job, EmbossRgba32FWord_FactorX) + dy * word(job, EmbossRgba32FWord_FactorY);
    for (uint32_t c = 0; c < 4; ++c) {
        // Shadow and highlight each hold four consecutive words, one per channel, so alpha is
        // embossed like the colours.
        const float scale = slope < 0.0f ? word(job, EmbossRgba32FWord_Shadow + c) : word(job, EmbossRgba32FWord_Highlight + c);
        // The index is widened before the multiplication by 4, so the float position can't
        // overflow 32 bits.
        float value = read<float>(image, int64_t(n.centre) * 4 + c) + slope * scale;
        if (job.params[EmbossRgba32FWord_Clamp] != 0) value = laneMin(laneMax(value, 0.0f), 1.0f);
        write(out + 4 * c, value);
    }
}

// Integer emboss with the slope in 16-bit arithmetic and the strength in float. The differences
// and the slope wrap to 16 bits through the int16_t casts, while the change and the final sum
// saturate; exchanging the two changes the results for large inputs.
void embossL16(const ImageJob& job, const Neighbours& n, uint8_t* out) {
    const TiledImage &image = *job.inputs[0], &height = *job.inputs[1];
    const int32_t h = read<uint16_t>(height, n.centre);
    const int32_t dx = int16_t(h - read<uint16_t>(height, n.left)), dy = int16_t(h - read<uint16_t>(height, n.up));
    const int32_t slope = int16_t(highProductSigned(dx, int32_t(job.params[EmbossL16Word_DirectionX])) +
                                  highProductSigned(dy, int32_t(job.params[EmbossL16Word_DirectionY])));
    const float scale = slope < 0 ? word(job, EmbossL16Word_ShadowScale) : word(job, EmbossL16Word_HighlightScale);
    // Truncation goes towards 0: slope -101 with scale 0.5 gives -50.5 and a change of -50.
    const int32_t change = saturate16(laneTruncate(float(slope) * scale));
    const int32_t value = int16_t(read<uint16_t>(image, n.centre));
    // The result is held in 0..32767, at the top by the 16-bit saturation and at the bottom by the
    // max: value 50 with change -150 gives 0.
    write(out, uint16_t(std::max(saturate16(value + change), 0)));
}

// The image is Rgba8 but the height is still 16-bit. One slope is found for the pixel, and the
// shadow or highlight colour then scales it for each channel.
void embossRgba8(const ImageJob& job, const Neighbours& n, uint8_t* out) {
    const TiledImage &image = *job.inputs[0], &height = *job.inputs[1];
    const int32_t h = read<uint16_t>(height, n.centre);
    const int32_t dx = int16_t(h - read<uint16_t>(height, n.left)), dy = int16_t(h - read<uint16_t>(height, n.up));
    // The factor words are signed 32-bit integers and are clamped here to the 16-bit range that
    // the high product works in.
    const auto factor = [&](uint32_t w) { return std::clamp(int32_t(job.params[w]), -32768, 32767); };
    const int32_t slope = int16_t(highProductSigned(dy, factor(EmbossRgba8Word_FactorY)) +
                                  highProductSigned(dx, factor(EmbossRgba8Word_FactorX)));
    // The sign is dropped here and comes back below as the choice between adding and subtracting.
    // A magnitude up to 32767 doubles to at most 65534, which still fits 16 bits.
    const uint32_t twice = (2 * uint32_t(uint16_t(slope < 0 ? -slope : slope))) & 0xFFFF;
    const uint32_t colour = job.params[slope < 0 ? EmbossRgba8Word_Shadow : EmbossRgba8Word_Highlight];
    const uint32_t pixel = read<uint32_t>(image, n.centre);
    uint32_t result = 0;
    for (uint32_t k = 0; k < 32; k += 8) {
        // Multiplying by 257 stretches a colour byte to 0..65535. With slope 100, twice is 200,
        // and a colour byte of 128 gives (200 x 32896) >> 16 = 100. The limit of 255 is enough to
        // drive a channel fully to black or white.
        const int32_t e = int32_t(std::min<uint32_t>(255, (twice * (((colour >> k) & 255) * 257)) >> 16));
        const int32_t channel = int32_t((pixel >> k) & 255);
        result |= uint32_t(saturateByte(slope < 0 ? channel - e : channel + e)) << k;
    }
    write(out, result);
}

// --- normal map ---

struct Normal {
    // x and y are not normalised yet. w is the reciprocal length, and because the unnormalised z
    // is 1, w is also the normal's z.
    float x, y, w;
};

// For finite differences the sum under the root is at least 1, so the max changes nothing there.
// It repeats the step and operand order of the vector normalOf in the normal map kernels.
Normal normalOf(const ImageJob& job, float dx, float dy) {
    const float nx = dx * word(job, NormalMapWord_GradientX), ny = dy * word(job, NormalMapWord_GradientY);
    return {nx, ny, 1.0f / laneSqrt(laneMax(nx * nx + ny * ny + 1.0f, 0.0f))};
}

void normalMapFloat(const ImageJob& job, const Neighbours& n, uint8_t* out) {
    const TiledImage& height = *job.inputs[0];
    const float h = read<float>(height, n.centre);
    const Normal normal = normalOf(job, h - read<float>(height, n.left), h - read<float>(height, n.up));
    // A flat height gives w = 1 and the colour (0.5, 0.5, 1). The alpha word is a bit mask: all
    // ones stores the height, zero stores 1.
    const float pixel[4] = {normal.x * normal.w * 0.5f + 0.5f, normal.y * normal.w * 0.5f + 0.5f,
                            normal.w * 0.5f + 0.5f, keepBits(job.params[NormalMapWord_Alpha], h, 1.0f)};
    std::memcpy(out, pixel, sizeof pixel);
}

void normalMapInt(const ImageJob& job, const Neighbours& n, uint8_t* out) {
    const TiledImage& height = *job.inputs[0];
    const int32_t h = read<uint16_t>(height, n.centre);
    const int32_t dx = int16_t(h - read<uint16_t>(height, n.left)), dy = int16_t(h - read<uint16_t>(height, n.up));
    const Normal normal = normalOf(job, float(dx), float(dy));
    const float scale = word(job, NormalMapWord_Scale), bias = word(job, NormalMapWord_Bias);
    // Truncates, then saturates to 16 bits and to a byte, the same narrowing order as the two pack
    // steps of the vector kernel.
    const auto channel = [](float value) { return uint32_t(saturateByte(saturate16(laneTruncate(value)))); };
    // Shifting by 7 maps heights 0..32767 to 0..255, for example 16384 to 128. Bits of the alpha
    // word are ORed in first, so a word of 0x7FFF forces 255 and a word of 0 keeps the height.
    const uint32_t alpha = uint32_t(saturateByte(int16_t(h | int32_t(job.params[NormalMapWord_Alpha] & 0xFFFF)) >> 7));
    // Red and green use scale as their offset too, while blue has its own bias. With scale 127 and
    // bias 128.5 a flat height gives 127, 127 and 255.
    write(out, channel(normal.x * normal.w * scale + scale) | channel(normal.y * normal.w * scale + scale) << 8 |
                   channel(normal.w * scale + bias) << 16 | alpha << 24);
}

// --- sharpen ---

float sharpenFloat(const ImageJob& job, float centre, float left, float right, float up, float down) {
    // Both differences are 0 where the neighbours average to the centre, so flat areas and even
    // ramps keep their value. With centre 0.6, left and right 0.4, up and down 0.6 and a
    // horizontal factor of 1 the result is 0.8.
    const float across = centre - (left + right) * 0.5f, along = centre - (up + down) * 0.5f;
    return laneMax(centre + word(job, SharpenWord_FactorX) * across + word(job, SharpenWord_FactorY) * along, 0.0f);
}

// Serves one and four channels. The clamp and keep words are consulted for four channels only.
void sharpenL32F(const ImageJob& job, const Neighbours& n, uint8_t* out, uint32_t channels) {
    const TiledImage& image = *job.inputs[0];
    for (uint32_t c = 0; c < channels; ++c) {
        const auto at = [&](int32_t index) { return read<float>(image, int64_t(index) * channels + c); };
        float value = sharpenFloat(job, at(n.centre), at(n.left), at(n.right), at(n.up), at(n.down));
        if (channels == 4 && job.params[SharpenWord_Clamp] != 0) value = laneMin(value, 1.0f);
        // Keeping comes after clamping, so a kept channel has the exact bits of the source, even
        // if they lie outside 0..1.
        if (channels == 4) value = keepBits(job.params[SharpenWord_Keep + c], at(n.centre), value);
        write(out + 4 * c, value);
    }
}

void sharpenL16(const ImageJob& job, const Neighbours& n, uint8_t* out) {
    const TiledImage& image = *job.inputs[0];
    const auto at = [&](int32_t index) { return uint32_t(read<uint16_t>(image, index)); };
    const uint32_t centre = at(n.centre);
    // The subtraction is unsigned and may wrap; the cast to int16_t recovers the signed
    // difference. With centre 100, left 50 and right 51 the average rounds up to 51 and h is 49.
    const int32_t h = int16_t(centre - roundingAverage(at(n.left), at(n.right)));
    const int32_t v = int16_t(centre - roundingAverage(at(n.up), at(n.down)));
    const int32_t change =
        saturate16(laneTruncate(word(job, SharpenWord_FactorX) * float(h) + word(job, SharpenWord_FactorY) * float(v)));
    write(out, uint16_t(std::max(saturate16(int16_t(centre) + change), 0)));
}

// ((d << shift) x mantissa) >> 16 in 16-bit lanes; a shift of 16 or more gives 0.
int32_t shiftedProduct(int32_t difference, uint32_t shift, int32_t mantissa) {
    // The test also keeps the C++ shift below the width of the type. The pair acts as the factor
    // mantissa x 2^shift / 65536: difference 49, shift 2 and mantissa 16384 give (196 x 16384) >>
    // 16 = 49. Byte differences stay within a signed 16-bit lane for shifts up to 7 (255 << 7 =
    // 32640).
    return shift >= 16 ? 0 : highProductSigned(int32_t(uint32_t(difference) << shift), mantissa);
}

void sharpenRgba8(const ImageJob& job, const Neighbours& n, uint8_t* out) {
    const TiledImage& image = *job.inputs[0];
    // Each word packs two axes: the low half is for the horizontal difference, the high half for
    // the vertical one.
    const uint32_t mantissas = job.params[SharpenRgba8Word_Mantissas], shifts = job.params[SharpenRgba8Word_Shifts];
    const uint32_t keep = job.params[SharpenRgba8Word_Keep];
    const uint32_t pixel = read<uint32_t>(image, n.centre);
    uint32_t result = 0;
    for (uint32_t k = 0; k < 32; k += 8) {
        const auto at = [&](int32_t index) { return (read<uint32_t>(image, index) >> k) & 255; };
        const int32_t centre = int32_t((pixel >> k) & 255);
        const int32_t h = centre - int32_t(roundingAverage(at(n.left), at(n.right)));
        const int32_t v = centre - int32_t(roundingAverage(at(n.up), at(n.down)));
        const int32_t change = saturate16(shiftedProduct(h, shifts & 0xFFFF, int32_t(mantissas)) +
                                          shiftedProduct(v, shifts >> 16, int32_t(mantissas >> 16)));
        const int32_t value = saturateByte(saturate16(centre + change));
        result |= uint32_t(value) << k;
    }
    // The keep mask is applied to the whole packed pixel, so 0xFF000000 would leave the top byte
    // as it was in the source.
    write(out, (keep & pixel) | (~keep & result));
}

// Shared driver: takes the addressing from the input whose neighbours are wanted, then hands the
// slot (the low byte of the kernel id), the neighbour indices and the output address of each pixel
// to the callback.
template <class Pixel> void referenceOverOutput(TileCursor* cursor, uint32_t sampledInput, Pixel pixel) {
    const ImageJob& job = *cursor->job;
    const TileAddressing at = addressingOf(job, *job.inputs[sampledInput]);
    forEachOutputPixel(*cursor, [&](int32_t x, int32_t y, uint8_t* out) { pixel(job.kernelId & 0xFF, neighboursOf(at, x, y), out); });
}

} // namespace

// Input 1, the height, defines the addressing, and the image is read at the same indices. Slot 0
// is L16, 2 is Rgba8, 3 is Rgba32F, and the rest is treated as L32F.
void embossReferenceKernel(TileCursor* cursor) {
    referenceOverOutput(cursor, 1, [&](uint32_t slot, const Neighbours& n, uint8_t* out) {
        const ImageJob& job = *cursor->job;
        if (slot == 0) embossL16(job, n, out);
        else if (slot == 2) embossRgba8(job, n, out);
        else embossFloat(job, n, out, slot == 3);
    });
}

// The slot tells the height's format here: 0 reads 16-bit heights and writes Rgba8, other values
// read floats and write Rgba32F.
void normalMapReferenceKernel(TileCursor* cursor) {
    referenceOverOutput(cursor, 0, [&](uint32_t slot, const Neighbours& n, uint8_t* out) {
        if (slot == 0) normalMapInt(*cursor->job, n, out);
        else normalMapFloat(*cursor->job, n, out);
    });
}

// Slots 1 and 3 share one function and differ in the channel count, which also switches on
// clamping and keeping.
void sharpenReferenceKernel(TileCursor* cursor) {
    referenceOverOutput(cursor, 0, [&](uint32_t slot, const Neighbours& n, uint8_t* out) {
        const ImageJob& job = *cursor->job;
        if (slot == 0) sharpenL16(job, n, out);
        else if (slot == 2) sharpenRgba8(job, n, out);
        else sharpenL32F(job, n, out, slot == 3 ? 4 : 1);
    });
}

} // namespace korvalith::engine
