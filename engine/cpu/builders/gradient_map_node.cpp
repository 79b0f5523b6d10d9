// The gradient map node: the node's keys turned into a table (or, for a
// stepped gradient on a float result, a key list), then one kind 7 job maps
// the grey input 0 through it. Every table is sized from the key count, so
// no count writes past it; a node without keys, or without its input, has
// no result.
#include "engine/core/node_eval.h"
#include "engine/core/tables/gradient_tables.h"
#include "engine/core/tables/table_format.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/kernels/colour/lookup_kernels.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace korvalith::engine {

namespace {

constexpr uint32_t kSmoothGradient = 2, kSteppedGradient = 3;
constexpr uint32_t kTableLog2Width = 8;
constexpr uint32_t kTableLog2Height = 2; // 1024 entries
constexpr uint32_t kStepLog2Height = 7;  // 32768 entries

bool isColour(const NodeParams& params) { return binary::isColorKind(params.kind); }
uint32_t keyStride(const NodeParams& params) { return isColour(params) ? 5 : 2; }

// An L32F image of at least `floats` floats, as scratch or key storage.
TiledImage* floatImage(KorvalithHandle_& handle, uint64_t floats) {
    const uint32_t log2 = std::max<uint32_t>(std::bit_width(std::max<uint64_t>(floats, 2) - 1), 1);
    const uint32_t width = std::min(log2, kMaxNodeLog2Size);
    return createPixelImage(handle, width, log2 - width, ImageFormat_L32F);
}

// --- stepped gradients ---

// A key in the step tables' form: its 16-bit position, and its value as
// 15-bit grey or an RGBA8 pixel; float keys are quantised to the same.
struct StepKey {
    uint32_t position;
    uint32_t value;
};

StepKey stepKeyOf(const NodeParams& params, uint32_t k) {
    const GradientMapParams& gradient = params.gradientMap;
    if (gradient.floatKeys == 0) {
        const uint8_t* key =
            gradient.gradientKeys + uint64_t(k) * binary::gradientKeySize(false, isColour(params), kSteppedGradient);
        uint16_t position, grey;
        uint32_t colour;
        std::memcpy(&position, key, 2);
        std::memcpy(&grey, key + 2, 2);
        std::memcpy(&colour, key + 2, 4);
        return {position, isColour(params) ? colour : uint32_t(grey >> 1)};
    }
    const GradientKey key = readGradientKey(params, k);
    return {unitToWord(key.position),
            isColour(params) ? packColorRgba8(key.value) : uint32_t(unitToWord(key.value[0]) >> 1)};
}

// Entry j holds the value of the last key (in list order) whose position
// >> 1 is at most j, the first key's value below every key. Walking the
// keys from the last, each claims its start up to where a later key
// starts, so every entry is written once.
template <class Entry> void fillStepTable(const NodeParams& params, Entry* table) {
    uint32_t claimedFrom = kStepTableEntries;
    for (uint32_t k = params.gradientMap.keyCount; k-- > 0;) {
        const StepKey key = stepKeyOf(params, k);
        const uint32_t start = key.position >> 1;
        if (start >= claimedFrom) continue;
        std::fill(table + start, table + claimedFrom, Entry(key.value));
        claimedFrom = start;
    }
    std::fill(table, table + claimedFrom, Entry(stepKeyOf(params, 0).value));
}

// The key list of a stepped gradient on a float result: float keys, their
// positions from key 1 on replaced by the running maximum (NaN positions
// by the maximum before them, -infinity before any). Stepping from key 0
// while the next position is not above v ends on the same key either way,
// and on positions that never fall the kernel can halve its search.
TiledImage* keyListImage(KorvalithHandle_& handle, const NodeParams& params) {
    const uint32_t count = params.gradientMap.keyCount, stride = keyStride(params);
    TiledImage* list = floatImage(handle, uint64_t(count) * stride);
    if (list == nullptr) return nullptr;
    auto* keys = static_cast<float*>(list->pixels);
    readFloatGradientKeys(params, keys);
    float highest = -std::numeric_limits<float>::infinity();
    for (uint32_t k = 1; k < count; ++k) {
        float& position = keys[uint64_t(k) * stride];
        if (position > highest) highest = position;
        position = highest;
    }
    return list;
}

// --- smooth gradients ---

// Curves through the keys sampled into 1024 entries of the table's format.
bool fillSmoothTable(KorvalithHandle_& handle, const NodeParams& params, TiledImage& table) {
    const bool colour = isColour(params);
    const uint32_t count = params.gradientMap.keyCount, stride = keyStride(params);
    const uint32_t pointFloats = colour ? sizeof(ColorCurvePoint) / 4 : sizeof(CurvePoint) / 4;
    const uint64_t keyFloats = uint64_t(count) * stride;
    const uint64_t samples = uint64_t(kLookupTableEntries) * (colour ? 4 : 1);
    TiledImage* scratch = floatImage(handle, keyFloats + uint64_t(count + 2) * pointFloats + samples);
    if (scratch == nullptr) return false;
    float* keys = static_cast<float*>(scratch->pixels);
    float* points = keys + keyFloats;
    const uint32_t variant = formatVariant(table.format);
    float* sampled =
        (variant & 1) != 0 ? static_cast<float*>(table.pixels) : points + uint64_t(count + 2) * pointFloats;

    readFloatGradientKeys(params, keys);
    const GradientEnds ends = gradientEndFlags(keys, count, colour);
    const uint32_t n = expandedPointCount(count, ends);
    const float smoothness = params.gradientMap.smoothness;
    if (colour) {
        expandColorKeys(keys, count, ends, reinterpret_cast<ColorCurvePoint*>(points), smoothness);
        buildColorGradientTable(n, reinterpret_cast<ColorCurvePoint*>(points), sampled, kLookupTableEntries);
    } else {
        expandCurveKeys(keys, count, ends, reinterpret_cast<CurvePoint*>(points), smoothness);
        buildCurveTable(n, reinterpret_cast<CurvePoint*>(points), sampled, kLookupTableEntries);
    }
    for (uint32_t i = 0; i < kLookupTableEntries && variant == FormatVariant_L16; ++i)
        static_cast<uint16_t*>(table.pixels)[i] = uint16_t(unitToQ15(sampled[i]));
    for (uint32_t i = 0; i < kLookupTableEntries && variant == FormatVariant_Rgba8; ++i) {
        const float colourEntry[4] = {sampled[4 * i], sampled[4 * i + 1], sampled[4 * i + 2], sampled[4 * i + 3]};
        static_cast<uint32_t*>(table.pixels)[i] = packColorRgba8(colourEntry);
    }
    releaseNodeImage(handle, scratch);
    return true;
}

// Linear and midpoint gradients: 1024 entries of the result's layout,
// 16-bit grey halved into 15 bits.
void fillLinearTable(const NodeParams& params, TiledImage& table) {
    static constexpr uint32_t kLayouts[4] = {TableFormat_R16, TableFormat_R32F, TableFormat_Rgba8, TableFormat_Rgba32F};
    const uint32_t variant = formatVariant(table.format);
    fillGradientTable(params, table.pixels, 10, kLayouts[variant]);
    if (variant != FormatVariant_L16) return;
    auto* words = static_cast<uint16_t*>(table.pixels);
    for (uint32_t i = 0; i < kLookupTableEntries; ++i) words[i] >>= 1;
}

// The table of a non-float stepped gradient or of types 0-2, in the
// result's format; null when it cannot be had.
TiledImage* gradientTable(KorvalithHandle_& handle, const NodeParams& params, uint8_t format) {
    const uint32_t mode = params.gradientMap.gradientMode;
    TiledImage* table = createPixelImage(handle, kTableLog2Width,
                                         mode == kSteppedGradient ? kStepLog2Height : kTableLog2Height, format);
    if (table == nullptr) return nullptr;
    bool filled = true;
    if (mode == kSteppedGradient && formatVariant(format) == FormatVariant_L16)
        fillStepTable(params, static_cast<uint16_t*>(table->pixels));
    else if (mode == kSteppedGradient)
        fillStepTable(params, static_cast<uint32_t*>(table->pixels));
    else if (mode == kSmoothGradient)
        filled = fillSmoothTable(handle, params, *table);
    else
        fillLinearTable(params, *table);
    if (filled) return table;
    releaseNodeImage(handle, table);
    return nullptr;
}

} // namespace

TiledImage* buildGradientMapNode(KorvalithContext_&, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    const NodeParams& params = *frame.params;
    if (params.gradientMap.keyCount == 0 || params.gradientMap.gradientKeys == nullptr) return nullptr;
    const uint8_t format = nodeImageFormat(params);
    const uint32_t variant = formatVariant(format);
    const bool floatResult = (variant & 1) != 0;
    TiledImage* source = fetchNodeGreyInput(handle, frame, 0, floatResult);
    if (source == nullptr) return nullptr;
    TiledImage* result = createNodeOutput(handle, frame);

    const bool stepped = params.gradientMap.gradientMode == kSteppedGradient;
    const bool keySearch = stepped && floatResult;
    TiledImage* table = keySearch ? keyListImage(handle, params) : gradientTable(handle, params, format);
    uint32_t words[4] = {params.gradientMap.gradientFlag};
    if (keySearch && table != nullptr) {
        const auto keys = reinterpret_cast<uint64_t>(table->pixels);
        words[KeySearchParam_KeyCount] = params.gradientMap.keyCount;
        words[KeySearchParam_Keys] = uint32_t(keys);
        words[KeySearchParam_Keys + 1] = uint32_t(keys >> 32);
    } else if (floatResult) {
        words[LookupParam_Scale] = std::bit_cast<uint32_t>(0.99902344f);
        words[LookupParam_Offset] = std::bit_cast<uint32_t>(0.00048828125f);
    }
    const ImageKernelId kernel = (stepped ? kGradientMapFullKernels : kGradientMapKernels) + variant;
    const bool queued =
        result != nullptr && table != nullptr && queueJob(handle, kernel, *result, source, nullptr, table, words);
    releaseNodeImage(handle, source);
    releaseNodeImage(handle, table);
    return resultIfQueued(handle, result, queued);
}

} // namespace korvalith::engine
