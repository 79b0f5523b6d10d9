// Kind 29 (ImageKernelKind_GlyphComposite): the text node's compositing.
// Each tile inside the coverage region blends, pixel by pixel, from the
// background colour (slots 0-3) or the input pixel (slots 4-7) to the text
// colour by the 8-bit coverage k the rasterised glyphs left in the coverage
// buffer; tiles outside the region are the background, or the input tile
// unchanged. Slots 1 to 3 turn k into the result through a 256-entry table
// the job's setup fills.
#pragma once

#include "engine/core/image_job.h"

#include <cstdint>

namespace korvalith::engine {

// Group bases; add the FormatVariant.
constexpr ImageKernelId kGlyphCompositeKernels = 0x1D00;      // over the background colour
constexpr ImageKernelId kGlyphCompositeInputKernels = 0x1D04; // over input 0

// Job words. Images: input 0 the node's input 0 conformed (slots 4-7),
// input 1 the coverage buffer (linear L8, rows 2^log2Width bytes apart,
// its pixel (0, 0) at the region's first tile), input 2 the colour table (a
// 16 x 16 Rgba8 image for slots 1 and 2, Rgba32F for slot 3).
enum GlyphCompositeWord : uint32_t {
    GlyphCompositeWord_Background = 0, // four f32; grey nodes repeat red
    GlyphCompositeWord_Text = 4,       // four f32; grey nodes repeat red
    GlyphCompositeWord_BackgroundPacked = 8, // 15-bit grey, or an Rgba8 word
    GlyphCompositeWord_TextPacked = 9,
    GlyphCompositeWord_FirstColumn = 10, // the coverage region in tiles, end exclusive
    GlyphCompositeWord_FirstRow = 11,
    GlyphCompositeWord_EndColumn = 12,
    GlyphCompositeWord_EndRow = 13,
};

// The 15-bit blend of two 15-bit values by coverage k: k = 0 gives a and
// k = 255 gives b exactly, whichever is larger.
inline uint32_t glyphBlendQ15(uint32_t a, uint32_t b, uint32_t k) {
    const uint32_t weight = b >= a ? k * 257 : (255 - k) * 257;
    const uint32_t low = a < b ? a : b, span = (a < b ? b - a : a - b) + 1;
    return low + ((weight * span) >> 16);
}

void glyphCompositeKernelL16(TileCursor* cursor);
void glyphCompositeKernelL32F(TileCursor* cursor);
void glyphCompositeKernelRgba8(TileCursor* cursor);
void glyphCompositeKernelRgba32F(TileCursor* cursor);
void glyphCompositeInputKernelL16(TileCursor* cursor);
void glyphCompositeInputKernelL32F(TileCursor* cursor);
void glyphCompositeInputKernelRgba8(TileCursor* cursor);
void glyphCompositeInputKernelRgba32F(TileCursor* cursor);

} // namespace korvalith::engine
