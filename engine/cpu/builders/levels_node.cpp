// The levels node: one kind 10 job on input 0 in the node's format, with
// the levels record in a parameter image and, for the table kernels and
// for large grey results with a power, a table image that the job's setup
// phase fills.
#include "engine/core/node_eval.h"
#include "engine/cpu/builders/colour_nodes.h"
#include "engine/cpu/builders/node_builders.h"

#include <cstring>

namespace korvalith::engine {

namespace {

constexpr uint32_t kTableLog2Width = 8, kTableLog2Height = 2; // 256 x 4
// The grey kernel's table of every 15-bit result: 256 x 128 L16.
constexpr uint32_t kGreyTableLog2Width = 8, kGreyTableLog2Height = 7;
static_assert((2u << (kGreyTableLog2Width + kGreyTableLog2Height)) == kLevelsGreyTableBytes);

bool allMidsAreHalf(const LevelsKernelParams& record, uint32_t channels) {
    for (uint32_t c = 0; c < channels; ++c)
        if (record.mid[c] != 0.5f) return false;
    return true;
}

} // namespace

LevelsJob levelsJobOf(const NodeParams& params, uint8_t resultFormat) {
    const LevelsParams& levels = params.levels;
    const uint32_t variant = formatVariant(resultFormat);
    const bool colour = variant >= FormatVariant_Rgba8;
    const bool floats = (variant & 1) != 0;
    const bool clampOutput = colour && bitDepthOf(params) == BitDepth_16;
    // Integer results and 16-bit colour results take the levels within 0..1.
    const bool bounded = !floats || clampOutput;
    const auto limit = [bounded](float value) { return bounded ? clampUnit(value) : value; };

    LevelsJob job{};
    for (uint32_t c = 0; c < 4; ++c) {
        job.record.inLow[c] = limit(levels.inputLow[c]);
        job.record.inHigh[c] = limit(levels.inputHigh[c]);
        job.record.mid[c] = clampUnit(levels.inputMid[c]);
        job.record.outLow[c] = limit(levels.outputLow[c]);
        job.record.outHigh[c] = limit(levels.outputHigh[c]);
    }
    job.record.clamp = levels.clamp;
    job.record.clampOutput = clampOutput ? 1 : 0;

    const bool fixed = !floats && levels.clamp == 0;
    const bool noPower = allMidsAreHalf(job.record, colour ? 4 : 1);
    if (!colour && fixed) {
        job.kernel = kLevelsGreyKernel;
    } else if (noPower && !(colour && fixed)) {
        job.kernel = kLevelsKernels + variant;
    } else {
        job.kernel = kLevelsLutKernels + variant;
        job.withTable = !floats;
    }
    return job;
}

TiledImage* buildLevelsNode(KorvalithContext_&, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    TiledImage* source = fetchNodeInput(handle, frame, 0);
    if (source == nullptr) return nullptr;
    TiledImage* result = createNodeOutput(handle, frame);
    TiledImage* record = createParamImage(handle);
    const LevelsJob job = levelsJobOf(*frame.params, source->format);
    TiledImage* table =
        job.withTable ? createPixelImage(handle, kTableLog2Width, kTableLog2Height, source->format) : nullptr;
    // The grey kernel runs without its table when it pays too little or
    // cannot be had.
    if (result != nullptr && job.kernel == kLevelsGreyKernel && levelsPower(job.record.mid[0]) != 1.0f &&
        (uint64_t(1) << (result->log2Width + result->log2Height)) >= kLevelsGreyTablePixels)
        table = createPixelImage(handle, kGreyTableLog2Width, kGreyTableLog2Height, ImageFormat_L16);
    bool queued = false;
    if (result != nullptr && record != nullptr && (table != nullptr || !job.withTable)) {
        std::memcpy(record->pixels, &job.record, sizeof job.record);
        queued = queueJob(handle, job.kernel, *result, source, table, record, {});
    }
    releaseNodeImage(handle, source);
    releaseNodeImage(handle, table);
    releaseNodeImage(handle, record);
    return resultIfQueued(handle, result, queued);
}

} // namespace korvalith::engine
