// Program nodes (kinds 40 grey, 41 colour): a function graph the linker
// compiled into a NativeFunction, run once per pixel of the node's image
// in horizontal bands over the worker pool, each band with its own copy of
// the native state, or run once as a value program whose result words
// become the node's values.
#include "engine/core/handle.h"
#include "engine/core/native_code.h"
#include "engine/core/node_eval.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/builders/program_inputs.h"
#include "engine/cpu/cpu_image_jobs.h"
#include "engine/cpu/cpu_images.h"
#include "engine/cpu/sse2_ops.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvalith::engine {

namespace {

constexpr uint32_t kRowUnitLog2 = 4; // a row unit is one row of 16-pixel tiles
constexpr uint32_t kStripPixels = 64; // 4 columns x 16 rows
constexpr uint32_t kStripsPerTile = 4;

// Shared read-only by the bands of one run.
struct PixelProgramLayout {
    uint32_t isColor;
    uint32_t isFloat;
    uint32_t tileColumns;
    uint32_t functionOffset;
    float invWidth;
    float invHeight;
};

struct PixelProgramBand {
    const PixelProgramLayout* layout;
    uint32_t firstRowUnit;
    uint32_t endRowUnit; // exclusive
    NativeStateBlock* state;
    uint8_t* output;
};

// min(f, 1) and then max(that, 0): the minimum takes 1.0 as its second
// operand, so NaN gives 1.
inline __m128 unitRangeNanHigh(__m128 value) {
    return _mm_max_ps(_mm_min_ps(value, _mm_set1_ps(1.0f)), _mm_setzero_ps());
}

// trunc(v x scale + 0.5) of each lane.
inline __m128i roundedScale(__m128 value, float scale) {
    return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(value, _mm_set1_ps(scale)), _mm_set1_ps(0.5f)));
}

// The 64 results of a strip (four floats a pixel, or one for grey) into
// the strip's bytes of the output format.
void storeStrip(const PixelProgramLayout& layout, const float* results, uint8_t* out) {
    if (layout.isFloat) {
        std::memcpy(out, results, size_t(kStripPixels) * (layout.isColor ? 16 : 4));
        return;
    }
    if (layout.isColor) {
        for (uint32_t p = 0; p < kStripPixels; p += 4) {
            __m128i channels[4];
            for (uint32_t k = 0; k < 4; ++k)
                channels[k] = roundedScale(unitRangeNanHigh(_mm_load_ps(results + 4 * (p + k))), 255.0f);
            sse2::storeBytes(out + 4 * p, sse2::packSaturatedU8(channels[0], channels[1], channels[2], channels[3]));
        }
        return;
    }
    for (uint32_t p = 0; p < kStripPixels; p += 8) {
        const __m128i low = roundedScale(unitRangeNanHigh(_mm_load_ps(results + p)), 32767.0f);
        const __m128i high = roundedScale(unitRangeNanHigh(_mm_load_ps(results + p + 4)), 32767.0f);
        sse2::storeBytes(out + 2 * p, _mm_packs_epi32(low, high));
    }
}

// Rgba32F 16 bytes a pixel, L32F and Rgba8 4, L16 2.
uint32_t stripBytes(const PixelProgramLayout& layout) {
    const uint32_t pixelBytes = layout.isFloat ? (layout.isColor ? 16 : 4) : (layout.isColor ? 4 : 2);
    return kStripPixels * pixelBytes;
}

// Coordinates advance by repeated float addition from each strip's start,
// as the engines have always computed them.
void runBand(const PixelProgramBand& band) {
    const PixelProgramLayout& layout = *band.layout;
    NativeStateBlock& state = *band.state;
    const auto function = reinterpret_cast<NativeFunction>(const_cast<uint8_t*>(state.nativeCode + layout.functionOffset));
    const EngineConstantPool* pool = &engineConstantPool();
    float* position = reinterpret_cast<float*>(state.call.valueBlock) + native::DynamicValueWord_PixelX;
    alignas(16) float results[kStripPixels * 4];
    const uint32_t resultFloats = layout.isColor ? 4 : 1;
    const uint32_t bytesPerStrip = stripBytes(layout);
    uint8_t* out = band.output;
    for (uint32_t unit = band.firstRowUnit; unit < band.endRowUnit; ++unit) {
        const float y0 = (float(16 * unit) + 0.5f) * layout.invHeight;
        for (uint32_t column = 0; column < layout.tileColumns; ++column) {
            float x0 = (float(16 * column) + 0.5f) * layout.invWidth;
            for (uint32_t strip = 0; strip < kStripsPerTile; ++strip) {
                float* result = results;
                position[1] = y0;
                for (uint32_t row = 0; row < 16; ++row) {
                    position[0] = x0;
                    for (uint32_t pixel = 0; pixel < 4; ++pixel) {
                        function(pool, &state.call, nullptr, nullptr);
                        std::memcpy(result, state.call.results, 4 * resultFloats);
                        result += resultFloats;
                        position[0] = position[0] + layout.invWidth;
                    }
                    position[1] = position[1] + layout.invHeight;
                }
                x0 = x0 + 4.0f * layout.invWidth;
                storeStrip(layout, results, out);
                out += bytesPerStrip;
            }
        }
    }
}

void pixelProgramBandJob(WorkerJob* job) { runBand(*static_cast<const PixelProgramBand*>(job->payload)); }

// The bands of one run: a power of two no larger than the enabled workers
// and the row units; band b = J - 1 - k goes to worker record k, record 0
// (this thread) with the handle's own state, the others each with a copy.
void runBands(KorvalithHandle_& handle, const PixelProgramLayout& layout, TiledImage& image, uint32_t seed) {
    NativeStateBlock* workerStates = acquireNativeStates(handle);
    const uint32_t unitsLog2 = image.log2Height - kRowUnitLog2;
    const uint32_t workers = enabledWorkerCount(handle);
    const uint32_t bandsLog2 = workerStates == nullptr ? 0 : std::min<uint32_t>(std::bit_width(workers) - 1, unitsLog2);
    const uint32_t bandCount = 1u << bandsLog2;
    const uint32_t unitsPerBand = 1u << (unitsLog2 - bandsLog2);
    const uint64_t bandBytes = imageByteSize(image) >> bandsLog2;
    const uint64_t stateBytes = dynamicStateSize(handle.graph.mainState.view);
    PixelProgramBand bands[kMaxWorkerRecords];
    WorkerPool& pool = handle.context->workers;
    for (uint32_t k = bandCount; k-- > 0;) {
        const uint32_t b = bandCount - 1 - k;
        PixelProgramBand& band = bands[b];
        band = {&layout, b * unitsPerBand, (b + 1) * unitsPerBand, &handle.graph.mainState,
                static_cast<uint8_t*>(image.pixels) + b * bandBytes};
        if (k >= 1) {
            NativeStateBlock& copy = workerStates[k - 1];
            copy.call.seed = seed;
            std::memcpy(copy.call.valueBlock, handle.graph.mainState.call.valueBlock, stateBytes);
            band.state = &copy;
        }
        WorkerJob* job = newWorkerJob(pool, k);
        if (job == nullptr) {
            runBand(band);
            continue;
        }
        job->function = pixelProgramBandJob;
        job->payload = &band;
        submitWorkerJob(job);
    }
    waitWorkerPool(pool);
}

} // namespace

TiledImage* runPixelProgramNode(KorvalithContext_&, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    const NodeParams& params = *frame.params;
    const PixelProgramParams& program = params.pixelProgram;
    finishImageJobs(handle);
    if (!hasNativeFunction(handle.graph.mainState, program.program)) return nullptr;
    TiledImage* image = createNodeOutput(handle, frame);
    if (image == nullptr) return nullptr;
    const uint32_t format = formatCode(image->format);
    const PixelProgramLayout layout{(format & 2) != 0 ? 1u : 0u,
                                    (format & 4) != 0 ? 1u : 0u,
                                    1u << (image->log2Width - kRowUnitLog2),
                                    program.program,
                                    1.0f / float(1u << image->log2Width),
                                    1.0f / float(1u << image->log2Height)};
    handle.graph.mainState.call.seed = program.seed;
    ProgramInputTable inputs;
    if (!bindProgramInputs(handle, frame, inputs)) {
        releaseNodeImage(handle, image);
        return nullptr;
    }
    if (!allocateImagePixels(handle, *image)) {
        releaseProgramInputs(handle, inputs);
        releaseNodeImage(handle, image);
        return nullptr;
    }
    runBands(handle, layout, *image, program.seed);
    releaseProgramInputs(handle, inputs);
    return image;
}

void runValueProgramNode(KorvalithHandle_& handle, NodeEvalFrame& frame, uint32_t* destination) {
    const PixelProgramParams& program = frame.params->pixelProgram;
    finishImageJobs(handle);
    handle.graph.mainState.call.seed = program.seed;
    ProgramInputTable inputs;
    if (!bindProgramInputs(handle, frame, inputs)) return;
    // Value programs compute at (0, 0): both words cleared together.
    std::memset(handle.graph.mainState.call.valueBlock + native::DynamicValueWord_PixelX, 0, 8);
    if (const float* results = evalNativeFunction(handle.graph.mainState, program.program)) {
        const uint32_t words = std::min(program.outputForm, kMaxProgramValueWords);
        std::memcpy(destination, results, 4 * size_t(words));
    }
    releaseProgramInputs(handle, inputs);
}

} // namespace korvalith::engine
