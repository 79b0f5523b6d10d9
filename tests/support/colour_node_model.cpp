/*
 * Computes the image a colour node is expected to give, using scalar reference kernels in place of
 * the engine's own. modelColourNode picks a model by the node's kind; the model converts its
 * inputs with modelConvert, turns the node's parameters into words, a lookup table or a parameter
 * image, and hands them to runModel, which runs the reference inline as a kernel override. The
 * kernel slot is still worked out for each job, because its id goes into the set-up. A null result
 * means that a needed input or key is absent or the kind has no model here.
 */
#include "tests/support/colour_node_model.h"

#include "engine/core/tables/curve_tables.h"
#include "engine/core/tables/gradient_tables.h"
#include "engine/core/tables/table_format.h"
#include "engine/cpu/builders/node_builder_helpers.h"
#include "engine/cpu/kernels/colour/colour_reference.h"
#include "engine/cpu/kernels/colour/levels_kernels.h"
#include "tests/support/band_invariance.h"
#include "tests/support/sampling_reference/pixel_convert_reference.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace korvalith::testing {

namespace {

using namespace engine;
using test::OwnedImage;

ModelImage imageOf(uint32_t log2Width, uint32_t log2Height, uint8_t format) {
    return std::make_unique<OwnedImage>(log2Width, log2Height, format);
}

uint32_t bitsOf(float value) { return std::bit_cast<uint32_t>(value); }

// The reference kernel of `kernel` run over a result of the node's size.
ModelImage runModel(ImageKernelFn reference, ImageKernelId kernel, const OwnedImage& source, uint8_t format,
                    const OwnedImage* input2, const OwnedImage* input3, std::vector<uint32_t> words) {
    // The result takes its size from the source and only its format from the caller, so a model
    // must pass the image that sets the node's size as `source`.
    const TiledImage& shape = source.image();
    KernelJobSetup setup(kernel, {shape.log2Width, shape.log2Height, format});
    setup.inputs = {&source, input2, input3};
    setup.words = std::move(words);
    setup.kernelOverride = reference;
    const std::vector<uint8_t> bytes = runKernelJobInline(setup);
    // Same shape and format as the set-up's output, so the byte counts agree and the copy fills
    // the image exactly.
    ModelImage result = imageOf(shape.log2Width, shape.log2Height, format);
    std::memcpy(result->bytes(), bytes.data(), bytes.size());
    return result;
}

// The negated test sends NaN to 0 along with negative values; `value <= 0.0f` would let NaN
// through to the last branch, which returns 1.
float clampUnitModel(float value) { return !(value > 0.0f) ? 0.0f : value < 1.0f ? value : 1.0f; }
// Rounds to nearest on a scale where 1.0 is 32767: 0.5 gives 16383.5 + 0.5 = 16384, and 1.0 gives
// 32767.5, cut to 32767.
uint16_t q15Model(float value) { return uint16_t(clampUnitModel(value) * 32767.0f + 0.5f); }

// --- gradient map ---

// Step tables: entry j takes the last key whose position >> 1 is at most j,
// key 0 below them all.
template <class Entry> void modelStepTable(const NodeParams& params, Entry* table) {
    const GradientMapParams& gradient = params.gradientMap;
    const bool colour = binary::isColorKind(params.kind);
    std::vector<std::pair<uint32_t, uint32_t>> keys; // start, value
    for (uint32_t k = 0; k < gradient.keyCount; ++k) {
        const GradientKey key = readGradientKey(params, k);
        if (gradient.floatKeys == 0) {
            // Integer keys are packed: a 16-bit position, then 4 colour bytes or a 16-bit grey. At
            // strides of 6 or 4 bytes the fields may be unaligned, hence the memcpy reads.
            const uint8_t* raw = gradient.gradientKeys + k * (colour ? 6 : 4);
            uint16_t position, grey;
            uint32_t rgba = 0;
            std::memcpy(&position, raw, 2);
            std::memcpy(&grey, raw + 2, 2);
            if (colour) std::memcpy(&rgba, raw + 2, 4);
            keys.push_back({position >> 1u, colour ? rgba : uint32_t(grey >> 1)});
        } else {
            uint32_t rgba = 0;
            // Channel 0 goes into the lowest byte, the order in which the integer keys' 4 colour
            // bytes are read on a little-endian machine.
            for (uint32_t c = 0; c < 4; ++c) rgba |= uint32_t(unitToByte(key.value[c])) << (8 * c);
            keys.push_back(
                {uint32_t(unitToWord(key.position) >> 1), colour ? rgba : uint32_t(unitToWord(key.value[0]) >> 1)});
        }
    }
    for (uint32_t j = 0; j < 32768; ++j) {
        // Needs at least one key, which modelGradientMap checks first. The scan has no early exit,
        // so of several keys at one position the last listed wins. With starts 100 and 200,
        // entries 0 to 199 hold key 0 and the rest key 1.
        uint32_t value = keys[0].second;
        for (const auto& [start, keyValue] : keys)
            if (start <= j) value = keyValue;
        table[j] = Entry(value);
    }
}

void modelSmoothTable(const NodeParams& params, OwnedImage& table) {
    const bool colour = binary::isColorKind(params.kind);
    const uint32_t count = params.gradientMap.keyCount;
    // A colour key is 5 floats, position and four channels; a grey key is 2, position and value.
    std::vector<float> keys(count * (colour ? 5 : 2));
    readFloatGradientKeys(params, keys.data());
    const GradientEnds ends = gradientEndFlags(keys.data(), count, colour);
    // The end flags can change how many points the keys expand to, so the same `ends` must go to
    // the count and to the expansion that fills `points`.
    const uint32_t n = expandedPointCount(count, ends);
    std::vector<float> samples(colour ? 4096 : 1024);
    if (colour) {
        std::vector<ColorCurvePoint> points(n);
        expandColorKeys(keys.data(), count, ends, points.data(), params.gradientMap.smoothness);
        buildColorGradientTable(n, points.data(), samples.data(), 1024);
    } else {
        std::vector<CurvePoint> points(n);
        expandCurveKeys(keys.data(), count, ends, points.data(), params.gradientMap.smoothness);
        buildCurveTable(n, points.data(), samples.data(), 1024);
    }
    // The samples are floats whatever the node's format, so integer tables are clamped and rounded
    // here. For Rgba8, 0.5 becomes 127.5 + 0.5 = 128; float tables are copied without clamping.
    switch (test::workingFormatSlot(table.image().format)) {
    case FormatVariant_L16:
        for (uint32_t i = 0; i < 1024; ++i) reinterpret_cast<uint16_t*>(table.bytes())[i] = q15Model(samples[i]);
        break;
    case FormatVariant_Rgba8:
        for (uint32_t i = 0; i < 4096; ++i) table.bytes()[i] = uint8_t(clampUnitModel(samples[i]) * 255.0f + 0.5f);
        break;
    default: std::memcpy(table.bytes(), samples.data(), 4 * samples.size());
    }
}

ModelImage modelGradientMap(const NodeParams& params, const OwnedImage* input) {
    const GradientMapParams& gradient = params.gradientMap;
    if (gradient.keyCount == 0 || input == nullptr) return nullptr;
    const uint8_t format = nodeImageFormat(params);
    const uint32_t variant = test::workingFormatSlot(format);
    // The slots run L16, L32F, Rgba8, Rgba32F, as the order of kLayouts shows, so bit 0 marks the
    // float formats.
    const bool floats = (variant & 1) != 0;
    // The input is looked up as one grey value even when the output is colour, so only its
    // precision follows the node's format.
    const ModelImage source = modelConvert(*input, floats ? ImageFormat_L32F : ImageFormat_L16);
    const uint32_t mode = gradient.gradientMode;
    if (mode == 3 && floats) {
        std::vector<float> keys(gradient.keyCount * (variant == FormatVariant_Rgba32F ? 5 : 2));
        readFloatGradientKeys(params, keys.data());
        // This kernel gets the keys themselves rather than a table: the address travels as two
        // 32-bit words, low half first. `keys` must outlive the run, which it does because
        // runModel finishes on this thread before returning.
        const auto address = reinterpret_cast<uint64_t>(keys.data());
        return runModel(gradientMapReferenceKernel, imageKernelId(ImageKernelKind_GradientMap, 4 + variant), *source,
                        format, nullptr, nullptr,
                        {gradient.gradientFlag, gradient.keyCount, uint32_t(address), uint32_t(address >> 32)});
    }
    // Step mode needs 2^(8+7) = 32768 entries, one for each 15-bit input value; the other modes
    // use 2^(8+2) = 1024.
    OwnedImage table(8, mode == 3 ? 7 : 2, format);
    static constexpr uint32_t kLayouts[4] = {TableFormat_R16, TableFormat_R32F, TableFormat_Rgba8, TableFormat_Rgba32F};
    if (mode == 3 && variant == FormatVariant_L16) {
        modelStepTable(params, reinterpret_cast<uint16_t*>(table.bytes()));
    } else if (mode == 3) {
        modelStepTable(params, reinterpret_cast<uint32_t*>(table.bytes()));
    } else if (mode == 2) {
        modelSmoothTable(params, table);
    } else {
        fillGradientTable(params, table.bytes(), 10, kLayouts[variant]);
        // Halves the 16-bit entries to the 15-bit scale that the step and smooth tables already
        // have: 65535 becomes 32767.
        if (variant == FormatVariant_L16)
            for (uint32_t i = 0; i < 1024; ++i) reinterpret_cast<uint16_t*>(table.bytes())[i] >>= 1;
    }
    std::vector<uint32_t> words = {gradient.gradientFlag};
    // Scaling x by the first word and adding the second takes 0 to 0.5/1024 and 1 to 1023.5/1024,
    // the centres of the first and last table entries.
    if (floats) words.insert(words.end(), {bitsOf(1.0f - 1.0f / 1024), bitsOf(0.5f / 1024)});
    return runModel(gradientMapReferenceKernel,
                    imageKernelId(ImageKernelKind_GradientMap, (mode == 3 ? 4 : 0) + variant), *source, format, nullptr,
                    &table, words);
}

// --- curve ---

constexpr uint32_t kCurveLayouts[4] = {TableFormat_R16, TableFormat_R32F, TableFormat_Rgba8, TableFormat_Rgba32F};

void modelCurveTable(const NodeParams& params, uint32_t variant, void* out, uint32_t entries) {
    buildChannelCurvesTable(params.curve, out, entries, kCurveLayouts[variant]);
    // A colour node of 16-bit depth that works in floats still has to stay within 0 to 1, so all
    // four channels of each entry are clamped.
    if (variant == FormatVariant_Rgba32F && bitDepthOf(params) == BitDepth_16)
        for (uint32_t i = 0; i < 4 * entries; ++i)
            static_cast<float*>(out)[i] = clampUnitModel(static_cast<float*>(out)[i]);
}

ModelImage modelCurve(const NodeParams& params, const OwnedImage* input) {
    const uint8_t format = nodeImageFormat(params);
    const uint32_t variant = test::workingFormatSlot(format);
    // Tested before the null check, since the table output reads no input. One row of 1024 entries
    // is built in a linear image, repeated over all 16 rows and then tiled. L16 entries keep their
    // 16-bit scale here; only the lookup table further down is halved.
    if (params.curve.tableOutput != 0) {
        OwnedImage rows(10, 4, format | ImageFormat_Linear);
        const size_t rowBytes = rows.size() / 16;
        modelCurveTable(params, variant, rows.bytes(), 1024);
        for (uint32_t row = 1; row < 16; ++row) std::memcpy(rows.bytes() + row * rowBytes, rows.bytes(), rowBytes);
        ModelImage tiled = imageOf(10, 4, format);
        test::referenceLinearToTiled(*tiled->get(), rows.image());
        return tiled;
    }
    if (input == nullptr) return nullptr;
    // Rgba8 has just 256 values per channel, so one entry for each is enough; the table's width is
    // the matching power, 2^8 or 2^10.
    const uint32_t entries = variant == FormatVariant_Rgba8 ? 256 : 1024;
    OwnedImage table(entries == 256 ? 8 : 10, 0, format);
    modelCurveTable(params, variant, table.bytes(), entries);
    if (variant == FormatVariant_L16)
        for (uint32_t i = 0; i < entries; ++i) reinterpret_cast<uint16_t*>(table.bytes())[i] >>= 1;
    const ModelImage source = modelConvert(*input, format);
    return runModel(curvesReferenceKernel, imageKernelId(ImageKernelKind_Curves, variant), *source, format, nullptr,
                    &table,
                    {params.curve.curveFlag, bitsOf(1.0f - 1.0f / float(entries)), bitsOf(0.5f / float(entries))});
}

// --- levels ---

uint32_t levelsSlot(uint32_t variant, bool clamp, bool firstMidHalf, bool allMidsHalf) {
    // A midpoint of exactly 0.5 selects a separate slot. Grey formats test the first channel only,
    // colour formats all four. Unclamped L16 gives slot 8 whatever the midpoint, and Rgba8 reaches
    // slot 6 only with clamping: without it, it stays at 2.
    switch (variant) {
    case FormatVariant_L16: return clamp ? (firstMidHalf ? 4 : 0) : 8;
    case FormatVariant_L32F: return firstMidHalf ? 5 : 1;
    case FormatVariant_Rgba8: return clamp && allMidsHalf ? 6 : 2;
    default: return allMidsHalf ? 7 : 3;
    }
}

ModelImage modelLevels(const NodeParams& params, const OwnedImage* input) {
    if (input == nullptr) return nullptr;
    const uint8_t format = nodeImageFormat(params);
    const uint32_t variant = test::workingFormatSlot(format);
    const bool colour = variant >= FormatVariant_Rgba8;
    // Integer formats and 16-bit colour limit the levels to 0 to 1. L32F is not limited, so its
    // levels may lie outside that range.
    const bool limited = (variant & 1) == 0 || (colour && bitDepthOf(params) == BitDepth_16);
    const LevelsParams& levels = params.levels;
    LevelsKernelParams record{};
    bool allMidsHalf = true;
    for (uint32_t c = 0; c < 4; ++c) {
        const auto limit = [&](float v) { return limited ? clampUnitModel(v) : v; };
        record.inLow[c] = limit(levels.inputLow[c]);
        record.inHigh[c] = limit(levels.inputHigh[c]);
        record.mid[c] = clampUnitModel(levels.inputMid[c]);
        record.outLow[c] = limit(levels.outputLow[c]);
        record.outHigh[c] = limit(levels.outputHigh[c]);
        // Compared after the clamp, on the same value the kernel receives.
        allMidsHalf = allMidsHalf && record.mid[c] == 0.5f;
    }
    record.clamp = levels.clamp;
    record.clampOutput = colour && bitDepthOf(params) == BitDepth_16;
    // The record travels as the bytes of an input image: 8 x 8 Rgba8 pixels make 256 bytes, which
    // the record must not exceed.
    OwnedImage parameters(3, 3, ImageFormat_Rgba8), table(8, 2, format);
    std::memcpy(parameters.bytes(), &record, sizeof record);
    const uint32_t slot = levelsSlot(variant, levels.clamp != 0, record.mid[0] == 0.5f, allMidsHalf);
    const ModelImage source = modelConvert(*input, format);
    return runModel(levelsReferenceKernel, imageKernelId(ImageKernelKind_Levels, slot), *source, format, &table,
                    &parameters, {});
}

// --- grayscale, HSL, channel shuffle ---

ModelImage modelGrayscale(const NodeParams& params, const OwnedImage* input) {
    if (input == nullptr) return nullptr;
    const GrayscaleParams& grayscale = params.grayscale;
    const float values[5] = {grayscale.channelWeights[0], grayscale.channelWeights[1], grayscale.channelWeights[2],
                             grayscale.channelWeights[3], grayscale.extraWeight};
    const uint8_t format = nodeImageFormat(params);
    const uint32_t code = formatCode(input->image().format);
    const bool integerInput =
        code == ImageFormat_L8 || code == ImageFormat_L16 || code == ImageFormat_Rgba8 || code == ImageFormat_Rgba16;
    // Flattening: 0x803 for 0x800, 0x805 for 0x801, 0x804 for 0x802.
    static constexpr uint32_t kFlattened[3] = {3, 5, 4};
    std::vector<uint32_t> words(5);
    uint32_t slot;
    uint8_t inputFormat = ImageFormat_Rgba32F;
    // A float output is tested first, so it keeps unclamped weights and a float source even when
    // the input is an integer image.
    if (formatCode(format) == ImageFormat_L32F) {
        slot = 1;
        for (uint32_t v = 0; v < 5; ++v) words[v] = bitsOf(values[v]);
    } else if (integerInput) {
        slot = 0;
        inputFormat = ImageFormat_Rgba8;
        // Five 16-bit weights and a zero sixth fill 12 bytes, the first three words; the last two
        // words stay 0. A weight of 0.25 is stored as 8192.
        uint16_t q15[6] = {};
        for (uint32_t v = 0; v < 5; ++v) q15[v] = q15Model(values[v]);
        std::memcpy(words.data(), q15, sizeof q15);
    } else {
        // Float input with an integer output: the source stays in floats, but the weights are
        // limited to 0 to 1 as in the integer case.
        slot = 2;
        for (uint32_t v = 0; v < 5; ++v) words[v] = bitsOf(clampUnitModel(values[v]));
    }
    const ModelImage source = modelConvert(*input, inputFormat);
    if (grayscale.grayscaleFlag != 0) slot = kFlattened[slot];
    return runModel(grayscaleReferenceKernel, imageKernelId(ImageKernelKind_Grayscale, slot), *source, format, nullptr,
                    nullptr, words);
}

ModelImage modelHsl(const NodeParams& params, const OwnedImage* input) {
    if (input == nullptr) return nullptr;
    const uint8_t format = nodeImageFormat(params);
    ModelImage source = modelConvert(*input, format);
    const HslParams& hsl = params.hsl;
    if (formatCode(format) == ImageFormat_Rgba8) {
        // 0.5 is neutral and the cast cuts towards zero: 0.25 gives -63.975, so -63, and 1.0 gives
        // 127. Values outside 0 to 1 are caught first so that they cannot overflow the byte.
        const auto shift = [](float v) { return v < 0.0f ? -127 : v > 1.0f ? 127 : int32_t((v - 0.5f) * 255.9f); };
        // Only the fraction of the hue counts. Masked to 8 bits, 0.0 gives -256 and so 0, the same
        // as 0.5; 0.25 and 0.75 both give 0x80.
        const int32_t hue = int32_t((hsl.hue - std::floor(hsl.hue) - 0.5f) * 512.0f);
        const uint32_t word = uint32_t(hue & 0xFF) | uint32_t(shift(hsl.saturation) & 0xFF) << 8 |
                              uint32_t(shift(hsl.lightness) & 0xFF) << 16;
        // With all three shifts at 0 the node changes nothing, and the converted input is the
        // result without a kernel run.
        if (word == 0) return source;
        return runModel(hslReferenceKernel, imageKernelId(ImageKernelKind_Hsl, 0), *source, format, nullptr, nullptr,
                        {word});
    }
    // The float form of the same shortcut: a doubled hue that is a whole number, such as 0, 0.5 or
    // 1, is neutral. The comparisons are exact, so a value just off neutral still runs the kernel.
    if (hsl.saturation == 0.5f && hsl.lightness == 0.5f && 2 * hsl.hue == std::floor(2 * hsl.hue)) return source;
    // The words are centred on the neutral settings: hue 0.5 gives 0 and 0.75 gives 3, while
    // saturation and lightness go from 0..1 to -1..1.
    return runModel(hslReferenceKernel, imageKernelId(ImageKernelKind_Hsl, 1), *source, format, nullptr, nullptr,
                    {bitsOf(12 * hsl.hue - 6), bitsOf(2 * hsl.saturation - 1), bitsOf(2 * hsl.lightness - 1),
                     bitDepthOf(params) == BitDepth_16 ? 1u : 0u});
}

ModelImage modelChannelShuffle(const NodeParams& params, const OwnedImage* first, const OwnedImage* second) {
    if (first == nullptr || second == nullptr) return nullptr;
    const uint8_t format = nodeImageFormat(params);
    const ModelImage a = modelConvert(*first, format), b = modelConvert(*second, format);
    std::vector<uint32_t> selectors;
    // Only the low three bits select a channel, so 0x0A counts as 2.
    for (uint8_t source : params.channelShuffle.channelSource) selectors.push_back(source & 7u);
    return runModel(channelShuffleReferenceKernel, imageKernelId(ImageKernelKind_ChannelShuffle, 0), *a, format,
                    b.get(), nullptr, selectors);
}

} // namespace

ModelImage modelConvert(const OwnedImage& image, uint8_t format) {
    const TiledImage& shape = image.image();
    ModelImage converted = imageOf(shape.log2Width, shape.log2Height, format);
    // The whole format byte is compared, the linear flag included, so a plain copy is made only
    // when the layout matches too.
    if (shape.format == format) {
        std::memcpy(converted->bytes(), image.bytes(), image.size());
        return converted;
    }
    // Bytes taken by 256 pixels. A 512 x 256 Rgba8 image has 524288 bytes and 2^17 pixels, so
    // 524288 * 256 >> 17 = 1024.
    const size_t inRun = image.size() * 256 >> (shape.log2Width + shape.log2Height);
    const size_t outRun = converted->size() * 256 >> (shape.log2Width + shape.log2Height);
    // Converts in storage order, 256 pixels at a time. The two log2 sizes must add up to at least
    // 8, or the shift count would wrap around.
    for (size_t run = 0; run < size_t(1) << (shape.log2Width + shape.log2Height - 8); ++run)
        test::referenceConvertRun(formatCode(shape.format), formatCode(format), converted->bytes() + run * outRun,
                                  image.bytes() + run * inRun, 0);
    return converted;
}

ModelImage modelColourNode(const NodeParams& params, const std::vector<const OwnedImage*>& inputs) {
    // An index past the list counts as an unconnected input, so callers may pass a short list and
    // the models need only test for null.
    const auto input = [&](size_t i) { return i < inputs.size() ? inputs[i] : nullptr; };
    switch (params.kind) {
    case binary::FilterKind_GradientMap:
    case binary::FilterKind_GradientMap + 1: return modelGradientMap(params, input(0));
    case binary::FilterKind_Grayscale: return modelGrayscale(params, input(0));
    case binary::FilterKind_ChannelShuffle: return modelChannelShuffle(params, input(0), input(1));
    case binary::FilterKind_Hsl: return modelHsl(params, input(0));
    case binary::FilterKind_Levels:
    case binary::FilterKind_Levels + 1: return modelLevels(params, input(0));
    case binary::FilterKind_Curve:
    case binary::FilterKind_Curve + 1: return modelCurve(params, input(0));
    default: return nullptr;
    }
}

ModelImage modelRamp(uint32_t bitDepth) {
    NodeParams params{};
    params.kind = binary::FilterKind_Curve;
    params.sizeLog2 = 0xA4;
    params.formatFlags = uint16_t(bitDepth);
    params.curve.curveCount = 1;
    // This makes modelCurve return its table rows before it looks at the input, so the null passed
    // below is fine. That path also fixes the size at 1024 x 16.
    params.curve.tableOutput = 1;
    return modelCurve(params, nullptr);
}

} // namespace korvalith::testing
