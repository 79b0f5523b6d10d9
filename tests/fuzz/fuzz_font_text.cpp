// libFuzzer target: whatever bytes arrive are a font file and a text for
// it. The head picks the face, alignment, tiling and transform and holds up
// to 64 code points; the rest is the font, taken both as a pushed font (a
// copy) and as a font of the binary (in place, its length enforced). Every
// face that sets up lays the text out and rasterises it into a 256 x 256
// coverage buffer.
#include "engine/core/text/font_cache.h"
#include "engine/core/handle.h"
#include "engine/core/text/text_layout.h"
#include "korvalith/engine_api.h"
#include "tests/fuzz/fuzz_engine_context.h"

#include <cstdint>
#include <cstring>
#include <vector>

using namespace korvalith::engine;

namespace {

// Identity, a rotation with shear, a mirror, a singular matrix.
constexpr float kTransforms[4][4] = {{1, 0, 0, 1}, {0.8f, 0.6f, -0.5f, 0.9f}, {-1, 0, 0, 2}, {1, 2, 0.5f, 1}};

void drawText(const FontCacheEntry& font, uint8_t flags, const std::vector<uint32_t>& text) {
    TextParams params{};
    std::memcpy(params.textTransform, kTransforms[(flags >> 4) & 3], sizeof params.textTransform);
    params.textSize = (flags & 0x40) ? 0.6f : 0.15f;
    params.textPosition[0] = (flags & 0x80) ? -0.7f : 0.1f;
    params.textFlags = uint8_t((flags & 3) << TextFlag_AlignmentShift);
    TextLayout layout;
    textTransformInverse(layout, params, 256, 256);
    TextBox box = layoutText(font, layout, text.data(), uint32_t(text.size()));
    clipTextBox(box, layout, 8, 8, (flags >> 2) & 3);
    static std::vector<uint8_t> coverage(256 * 256);
    std::memset(coverage.data(), 0, coverage.size());
    const TextTarget target{coverage.data(), 256, 256, 256, 128, 128};
    rasterizeText(*korvalith::fuzz::engineContext(), font, target, box, layout, text.data(), uint32_t(text.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    const uint32_t count = data[1] & 63;
    if (size < 2 + 4 * size_t(count)) return 0;
    std::vector<uint32_t> text(count);
    if (count != 0) std::memcpy(text.data(), data + 2, 4 * size_t(count));
    const uint8_t* font = data + 2 + 4 * size_t(count);
    const uint32_t length = uint32_t(size - 2 - 4 * size_t(count));
    const uint32_t face = data[1] >> 6;

    KorvalithContext_& context = *korvalith::fuzz::engineContext();
    FontCache cache;
    initFontCache(cache);
    // The binary's bytes end where the font's length says: a copy of just
    // those bytes lets the sanitizer see any read past them.
    std::vector<uint8_t> exact(font, font + length);
    if (const FontCacheEntry* entry = findBinaryFont(cache, context, exact.data(), length, 7, face))
        drawText(*entry, flags, text);
    if (const FontCacheEntry* entry = addPushedFont(cache, context, font, length, murmurHash3(font, length, 0), face))
        drawText(*entry, flags ^ 0x13, text);
    releaseFontCache(cache, context);
    return 0;
}
