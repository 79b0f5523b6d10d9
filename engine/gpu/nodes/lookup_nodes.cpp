// The gradient map and curve nodes: the node's keys become a lookup table
// on the CPU (the core's table builders, shared with every engine), the
// table is uploaded as a small texture, and one pass maps input 0 through
// it. Tables live for one evaluation only. Any table that cannot be had
// (host memory, a texture) leaves the node without a result and says so on
// stderr; the pass never runs on a missing table.
#include "engine/core/context.h"
#include "engine/core/handle.h"
#include "engine/core/node_eval.h"
#include "engine/core/tables/curve_tables.h"
#include "engine/core/tables/gradient_tables.h"
#include "engine/core/tables/table_format.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/lookup_tables.h"
#include "engine/gpu/nodes/node_pass.h"
#include "engine/gpu/nodes/node_render.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

namespace korvalith::engine::gpu {

namespace {

constexpr uint32_t kSmoothGradient = 2, kSteppedGradient = 3;
constexpr uint32_t kFloatTableLog2Entries = 10; // 1024
constexpr uint32_t kUnormTableLog2Entries = 8;  // 256
// The largest table of the 256-entry path: four 8-bit channels.
constexpr uint32_t kUnormTableBytes = (1u << kUnormTableLog2Entries) * 4;

bool isColourNode(const NodeParams& params) { return binary::isColorKind(params.kind); }

void reportMissingTable(const char* node) {
    std::fprintf(stderr, "korvalith: the lookup table of a %s node could not be had; the node has no result\n",
                 node);
}

// An exclusive CPU staging texture of one row per `rows`, leased for the
// table's channels, and its level 0 mapped for writing.
struct StagedTable {
    GpuTextureRef* lease = nullptr;
    uint8_t* pixels = nullptr;
    PixelLayout layout{};
};

StagedTable stageTable(GpuContext& gpu, const LookupTableShape& shape) {
    StagedTable staged;
    const GpuTextureDesc desc{shape.log2Width, shape.log2Height, shape.dimension, shape.format,
                              GpuUsage_CpuStaging,  1, 0, 0};
    staged.lease = acquireTexture(gpu.textures, desc, channelCountOf(shape.format) | kExclusiveLease, nullptr, 0);
    if (staged.lease == nullptr) return staged;
    staged.pixels = mapTextureLevel(*staged.lease->texture, gpu.backend, TextureAccess_Write, &staged.layout, 0);
    if (staged.pixels == nullptr || staged.layout.format != shape.format) {
        releaseTexture(gpu.textures, staged.lease);
        staged = StagedTable{};
    }
    return staged;
}

// Ends the write access and gives the device texture the passes sample;
// the staging lease is released either way.
GpuTextureRef* commitTable(GpuContext& gpu, StagedTable& staged) {
    endTextureAccess(*staged.lease->texture, gpu.backend, 0);
    GpuTextureRef* table = commitStagedTexture(gpu.backend, GpuUsage_Sampled | GpuUsage_NodeResult, *staged.lease);
    releaseTexture(gpu.textures, staged.lease);
    return table;
}

// Row 0 the key positions, row 1 the key values, each in the texel's first
// channels; n' keys, then the last key repeated to the row's end.
void unpackGradientKeys(const NodeParams& params, uint8_t* pixels, const PixelLayout& layout) {
    const uint32_t count = params.gradientMap.keyCount;
    const uint32_t channels = channelCountOf(layout.format);
    const uint32_t width = 1u << layout.log2Width;
    const bool implicitStart = steppedGradientNeedsStart(params);
    auto* positions = reinterpret_cast<float*>(pixels);
    const uint64_t pitch = layout.rowPitch != 0 ? layout.rowPitch : textureRowPitch(layout.format, layout.log2Width);
    auto* values = reinterpret_cast<float*>(pixels + pitch);
    for (uint32_t x = 0; x < width; ++x) {
        const uint32_t keyIndex = x < uint32_t(implicitStart) ? 0 : std::min(x - uint32_t(implicitStart), count - 1);
        const GradientKey key = readGradientKey(params, keyIndex);
        positions[x * channels] = x == 0 && implicitStart ? 0.0f : key.position;
        for (uint32_t c = 1; c < channels; ++c) positions[x * channels + c] = 0.0f;
        for (uint32_t c = 0; c < channels; ++c) values[x * channels + c] = key.value[c];
    }
}

// Curves through the keys (smooth gradients) into the staged 1024 floats.
bool fillSmoothTable(GpuContext& gpu, const NodeParams& params, float* table) {
    const bool colour = isColourNode(params);
    const uint32_t count = params.gradientMap.keyCount;
    const uint64_t keyFloats = uint64_t(count) * (colour ? 5 : 2);
    const uint64_t pointBytes = colour ? sizeof(ColorCurvePoint) : sizeof(CurvePoint);
    const uint64_t bytes = keyFloats * 4 + (uint64_t(count) + 2) * pointBytes;
    auto* keys = static_cast<float*>(hostMalloc(*gpu.context, bytes, 16));
    if (keys == nullptr) return false;
    auto* points = reinterpret_cast<uint8_t*>(keys) + keyFloats * 4;
    readFloatGradientKeys(params, keys);
    const GradientEnds ends = gradientEndFlags(keys, count, colour);
    const uint32_t pointCount = expandedPointCount(count, ends);
    const float smoothness = params.gradientMap.smoothness;
    const uint32_t entries = 1u << kFloatTableLog2Entries;
    if (colour) {
        auto* colourPoints = reinterpret_cast<ColorCurvePoint*>(points);
        expandColorKeys(keys, count, ends, colourPoints, smoothness);
        buildColorGradientTable(pointCount, colourPoints, table, entries);
    } else {
        auto* greyPoints = reinterpret_cast<CurvePoint*>(points);
        expandCurveKeys(keys, count, ends, greyPoints, smoothness);
        buildCurveTable(pointCount, greyPoints, table, entries);
    }
    hostFree(*gpu.context, keys);
    return true;
}

// The staged tables: stepped keys, smooth curves, or linear gradients of
// 1024 float entries.
GpuTextureRef* stagedGradientTable(GpuContext& gpu, const NodeParams& params, const LookupTableShape& shape) {
    StagedTable staged = stageTable(gpu, shape);
    if (staged.lease == nullptr) return nullptr;
    bool filled = true;
    const uint32_t mode = params.gradientMap.gradientMode;
    if (mode == kSteppedGradient)
        unpackGradientKeys(params, staged.pixels, staged.layout);
    else if (mode == kSmoothGradient)
        filled = fillSmoothTable(gpu, params, reinterpret_cast<float*>(staged.pixels));
    else
        fillGradientTable(params, staged.pixels, kFloatTableLog2Entries, shape.format);
    if (!filled) {
        endTextureAccess(*staged.lease->texture, gpu.backend, 0);
        releaseTexture(gpu.textures, staged.lease);
        return nullptr;
    }
    return commitTable(gpu, staged);
}

// Linear gradients of 8-bit results: 256 entries of bytes, uploaded in
// R, G, B, A order.
GpuTextureRef* uploadedGradientTable(GpuContext& gpu, const NodeParams& params, const LookupTableShape& shape) {
    alignas(16) uint8_t entries[kUnormTableBytes];
    fillGradientTable(params, entries, kUnormTableLog2Entries, shape.format);
    PixelLayout layout{};
    layout.log2Width = shape.log2Width;
    layout.format = shape.format;
    layout.channelOrder = ChannelOrder_RGBA;
    // Exact: a grey table must stay channel 0 of its own texture, where the
    // program reads it.
    const uint8_t usage = GpuUsage_Sampled | GpuUsage_NodeResult | GpuUsage_Exact;
    const uint8_t channels = fullChannelMask(channelCountOf(shape.format));
    return uploadImage(gpu.backend, usage, shape.dimension, entries, layout, channels);
}

// The table as the second input of the pass: clamped to the edge or
// repeating along its length. The frame writes its channel weights as the
// block's second member; the node's values written after them take that
// place (or, past the block's end, they are dropped), as no program reads
// a table's weights.
PassInput tableInput(GpuContext& gpu, GpuTextureRef* table, bool repeat, uint8_t filters) {
    SamplerState state = defaultSamplerState(repeat ? SamplerAddress_RepeatU : 0);
    state.filters = filters;
    PassInput input;
    setupTexturePass(input, gpu, table, state);
    return input;
}

GpuTextureRef* drawGradientPass(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc, GpuTextureRef* table,
                                const LookupTableShape& shape) {
    const NodeParams& params = *frame.params;
    const bool stepped = params.gradientMap.gradientMode == kSteppedGradient;
    const bool repeat = params.gradientMap.gradientFlag != 0;
    PassInput inputs[2];
    setupDefaultNodePass(inputs[0], gpu, frame.inputs[0], 0);
    inputs[1] = tableInput(gpu, table, repeat, stepped ? 0x00 : 0x11);
    const float select[2] = {isColourNode(params) ? 1.0f : 0.0f, isColourNode(params) ? 0.0f : 1.0f};
    const float width = float(1u << shape.log2Width);
    if (stepped) {
        const float keys = float(steppedGradientKeyCount(params));
        return drawSinglePassNode(gpu, frame, desc, BuiltinProgram_SteppedGradient, inputs, 2,
                                  [&](UniformWriter& writer) {
                                      writer.set(1, 0.5f / width);
                                      writer.set(2, 1.0f / width);
                                      writer.set(3, keys);
                                      writer.set(4, repeat ? 1.0f : 0.0f);
                                      writer.set(5, select, 2);
                                  });
    }
    const float half = 0.5f / width;
    const float scale[2] = {1.0f - 2.0f * half, half};
    return drawSinglePassNode(gpu, frame, desc, BuiltinProgram_GradientMap, inputs, 2, [&](UniformWriter& writer) {
        writer.set(1, scale, 2);
        writer.set(2, select, 2);
    });
}

} // namespace

uint32_t steppedGradientKeyCount(const NodeParams& params) {
    return params.gradientMap.keyCount + (steppedGradientNeedsStart(params) ? 1 : 0);
}

bool steppedGradientNeedsStart(const NodeParams& params) {
    const GradientMapParams& gradient = params.gradientMap;
    if (gradient.keyCount == 0) return false;
    if (gradient.floatKeys == 0) {
        uint16_t position;
        std::memcpy(&position, gradient.gradientKeys, 2);
        return position != 0;
    }
    float position;
    std::memcpy(&position, gradient.gradientKeys, 4);
    return position != 0.0f;
}

LookupTableShape gradientTableShape(const NodeParams& params, GpuPixelFormat resultFormat) {
    const bool colour = isColourNode(params);
    const GpuPixelFormat floatFormat = colour ? GpuFormat_RGBA32F : GpuFormat_R32F;
    const uint32_t mode = params.gradientMap.gradientMode;
    if (mode == kSteppedGradient) {
        const uint32_t keys = std::max(steppedGradientKeyCount(params), 2u);
        const auto log2Width = uint8_t(std::bit_width(keys - 1));
        return {log2Width, 1, 2, floatFormat, true};
    }
    // 256 entries interpolated round a key's corner by up to a quarter of
    // an entry's slope: under one step of an 8-bit result, dozens of a
    // 16-bit one, which therefore gets the 1024 entries of the float path.
    if (mode == kSmoothGradient || componentTypeOf(resultFormat) != ComponentType_Unorm8)
        return {kFloatTableLog2Entries, 0, 1, floatFormat, true};
    return {kUnormTableLog2Entries, 0, 1, colour ? GpuFormat_RGBA8 : GpuFormat_R8, false};
}

LookupTableShape curveTableShape(const NodeParams& params) {
    const bool colour = isColourNode(params);
    return {kFloatTableLog2Entries, 0, uint8_t(params.curve.tableOutput != 0 ? 2 : 1),
            colour ? GpuFormat_RGBA32F : GpuFormat_R32F, true};
}

GpuTextureRef* renderGradientMapNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc) {
    const NodeParams& params = *frame.params;
    if (params.gradientMap.keyCount == 0 || params.gradientMap.gradientKeys == nullptr) return nullptr;
    const LookupTableShape shape = gradientTableShape(params, desc.format);
    if (shape.log2Width > maxTextureLog2Size(*gpu.backend.device, 2)) {
        reportMissingTable("gradient map");
        return nullptr;
    }
    GpuTextureRef* table =
        shape.staged ? stagedGradientTable(gpu, params, shape) : uploadedGradientTable(gpu, params, shape);
    if (table == nullptr) {
        reportMissingTable("gradient map");
        return nullptr;
    }
    GpuTextureRef* result = drawGradientPass(gpu, frame, desc, table, shape);
    releaseTexture(gpu.textures, table);
    return result;
}

GpuTextureRef* renderCurveNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc) {
    const NodeParams& params = *frame.params;
    const LookupTableShape shape = curveTableShape(params);
    StagedTable staged = stageTable(gpu, shape);
    GpuTextureRef* table = nullptr;
    if (staged.lease != nullptr) {
        buildChannelCurvesTable(params.curve, staged.pixels, 1u << kFloatTableLog2Entries, shape.format);
        table = commitTable(gpu, staged);
    }
    if (table == nullptr) {
        reportMissingTable("curve");
        return nullptr;
    }
    GpuTextureRef* result = nullptr;
    if (params.curve.tableOutput != 0) {
        PassTarget target{};
        if (acquirePassTarget(target, gpu.backend, desc, &table, 1)) {
            drawCopyPass(gpu.backend, target, *table->texture, table->channelMask, nullptr, nullptr);
            result = leaseWithRequestedUsage(gpu, target);
        }
    } else {
        PassInput inputs[2];
        setupDefaultNodePass(inputs[0], gpu, frame.inputs[0], 0);
        inputs[1] = tableInput(gpu, table, params.curve.curveFlag != 0, 0x11);
        const float half = 0.5f / float(1u << kFloatTableLog2Entries);
        const float scale[2] = {1.0f - 2.0f * half, half};
        const float colour = isColourNode(params) ? 1.0f : 0.0f;
        result = drawSinglePassNode(gpu, frame, desc, BuiltinProgram_Curve, inputs, 2, [&](UniformWriter& writer) {
            writer.set(1, scale, 2);
            writer.set(2, colour);
        });
    }
    releaseTexture(gpu.textures, table);
    return result;
}

} // namespace korvalith::engine::gpu
