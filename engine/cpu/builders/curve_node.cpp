// The curve node: the node's curves sampled into a table (in the result's
// format), then one kind 28 job maps input 0 through it; or, when the node
// outputs its table, the table itself drawn as a 1024 x 16 image.
#include "engine/core/node_eval.h"
#include "engine/core/tables/curve_tables.h"
#include "engine/core/tables/table_format.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/kernels/colour/lookup_kernels.h"

#include <bit>
#include <cstring>

namespace korvalith::engine {

namespace {

constexpr ImageKernelId kTileLayoutKernels = imageKernelId(ImageKernelKind_Convert, 0); // + FormatVariant
constexpr uint32_t kTableOutputLog2Width = 10, kTableOutputLog2Height = 4;              // 1024 x 16

// Table entries of a result format: 256 four-byte entries for Rgba8, else
// 1024.
uint32_t tableEntriesOf(uint32_t variant) { return variant == FormatVariant_Rgba8 ? 256 : kLookupTableEntries; }

// The curves of the node as `entries` entries in the result's working
// format: floats as sampled (limited to 0..1 for a 16-bit colour node),
// bytes, or 16-bit words of the full range (0xFFFF = 1.0).
void writeCurveTable(const NodeParams& params, uint32_t variant, void* out, uint32_t entries) {
    static constexpr uint32_t kLayouts[4] = {TableFormat_R16, TableFormat_R32F, TableFormat_Rgba8, TableFormat_Rgba32F};
    buildChannelCurvesTable(params.curve, out, entries, kLayouts[variant]);
    if (variant == FormatVariant_Rgba32F && bitDepthOf(params) == BitDepth_16) {
        auto* floats = static_cast<float*>(out);
        for (uint32_t i = 0; i < 4 * entries; ++i) floats[i] = clampUnit(floats[i]);
    }
}

TiledImage* curveTableImage(KorvalithHandle_& handle, const NodeParams& params, uint8_t format) {
    const uint32_t variant = formatVariant(format);
    const uint32_t entries = tableEntriesOf(variant);
    TiledImage* table = createPixelImage(handle, std::bit_width(entries) - 1, 0, format);
    if (table == nullptr) return nullptr;
    writeCurveTable(params, variant, table->pixels, entries);
    if (variant == FormatVariant_L16) {
        // Tiled 16-bit images hold 15-bit values.
        auto* words = static_cast<uint16_t*>(table->pixels);
        for (uint32_t i = 0; i < entries; ++i) words[i] >>= 1;
    }
    return table;
}

// The table as the node's image: 1024 entries in every one of 16 rows of a
// linear image (whole rows in every format, 16-bit words at full range as
// linear images hold them), made tiled, then conformed to the node's size.
TiledImage* tableAsImage(KorvalithHandle_& handle, const NodeEvalFrame& frame, uint8_t format) {
    const uint32_t variant = formatVariant(format);
    TiledImage* rows =
        createPixelImage(handle, kTableOutputLog2Width, kTableOutputLog2Height, format | ImageFormat_Linear);
    TiledImage* tiled = newImage(handle, kTableOutputLog2Width, kTableOutputLog2Height, format);
    TiledImage* image = nullptr;
    if (rows != nullptr && tiled != nullptr) {
        auto* bytes = static_cast<uint8_t*>(rows->pixels);
        const uint64_t rowBytes = imageByteSize(*rows) >> kTableOutputLog2Height;
        writeCurveTable(*frame.params, variant, bytes, kLookupTableEntries);
        for (uint32_t row = 1; row < 1u << kTableOutputLog2Height; ++row)
            std::memcpy(bytes + row * rowBytes, bytes, rowBytes);
        if (queueJob(handle, kTileLayoutKernels + variant, *tiled, *rows)) {
            const Log2Size size = nodeLog2Size(*frame.params);
            image = conformImage(handle, tiled, format, size.width, size.height, kNodeInputEdgeWord);
        }
    }
    releaseNodeImage(handle, rows);
    releaseNodeImage(handle, tiled);
    return image;
}

} // namespace

TiledImage* buildCurveNode(KorvalithContext_&, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    const NodeParams& params = *frame.params;
    const uint8_t format = nodeImageFormat(params);
    if (params.curve.tableOutput != 0) return tableAsImage(handle, frame, format);

    TiledImage* source = fetchNodeInput(handle, frame, 0);
    if (source == nullptr) return nullptr;
    TiledImage* result = createNodeOutput(handle, frame);
    TiledImage* table = curveTableImage(handle, params, format);
    const float entries = float(tableEntriesOf(formatVariant(format)));
    const uint32_t words[3] = {params.curve.curveFlag, std::bit_cast<uint32_t>(1.0f - 1.0f / entries),
                               std::bit_cast<uint32_t>(0.5f / entries)};
    const bool queued =
        result != nullptr && table != nullptr &&
        queueJob(handle, kCurvesKernels + formatVariant(format), *result, source, nullptr, table, words);
    releaseNodeImage(handle, source);
    releaseNodeImage(handle, table);
    return resultIfQueued(handle, result, queued);
}

} // namespace korvalith::engine
