// The bins of a pattern node's render: one per used shape kind, one per
// used group of each pattern image (whose levels are made here), flushed
// in a fixed order at the end of the walk; and the column job a task runs
// for one batch.
#include "engine/core/handle.h"
#include "engine/core/node_eval.h"
#include "engine/cpu/builders/node_builder_helpers.h"
#include "engine/cpu/builders/pattern/pattern_renderer.h"
#include "engine/cpu/builders/pattern/pattern_workers.h"
#include "engine/cpu/builders/transform2d_node.h"
#include "engine/cpu/cpu_image_jobs.h"
#include "engine/cpu/cpu_images.h"
#include "engine/cpu/kernels/pattern/pattern_kernels.h"

#include <cstring>

namespace korvalith::engine {

namespace {

bool initPatternBin(PatternRenderState& state, PatternBin& bin) {
    uint8_t* buffer = acquirePatternScratch(*state.handle);
    if (buffer == nullptr) return false;
    resetPatternBin(bin, buffer, kPatternFirstBatchBytes);
    return true;
}

// The result of node index i of the image list, when it is an image the
// stamps can read: a node before this one with a result in the engine's
// hands and pixels.
TiledImage* patternImageSource(const PatternRenderState& state, const NodeEvalFrame& frame, uint32_t i) {
    const PatternParams& p = state.params->pattern;
    uint32_t node;
    std::memcpy(&node, p.tableB + 4 * uint64_t(i), sizeof(node));
    const KorvalithHandle_& handle = *state.handle;
    if (node >= handle.graph.nodeCount || node >= frame.node) return nullptr;
    const NodeState& source = handle.graph.nodes[node];
    if (source.result == nullptr || (source.flags & NodeFlag_HostHeld)) return nullptr;
    TiledImage* image = imageOf(source.result);
    return image->pixels != nullptr ? image : nullptr;
}

// Grey or colour: bit 1 of the format code; of the block formats only BC4
// is grey.
bool isColourImage(const TiledImage& image) {
    const uint32_t code = formatCode(image.format);
    return code >= ImageFormat_BC1 ? code != ImageFormat_BC4 : (code & 2) != 0;
}

// Level 0 of image i in the working format, its mip chain when a group
// samples by footprint, and a bin per used group. False when memory ran out.
bool setupPatternImage(PatternRenderState& state, const NodeEvalFrame& frame, uint32_t i, uint8_t format) {
    PatternImageRecord& record = state.images[i];
    record.groupMask |= state.allImagesGroups;
    TiledImage* source = patternImageSource(state, frame, i);
    if (source == nullptr || record.groupMask == 0 || isColourImage(*source) != state.colour) return true;
    record.levels[0] = conformImage(*state.handle, source, format, source->log2Width, source->log2Height,
                                    kNodeInputEdgeWord);
    if (record.levels[0] == nullptr) return false;
    // Groups 0-3 sample bilinearly from the level their footprint selects.
    if (record.groupMask & 0xF)
        record.levelCount = buildMipChain(*state.context, *state.handle, record.levels, kPatternImageLevels);
    for (uint32_t group = 0; group < binary::kPatternImageGroupCount; ++group)
        if ((record.groupMask >> group) & 1)
            if (!initPatternBin(state, record.bins[group])) return false;
    return true;
}

void flushBin(PatternRenderState& state, PatternBin& bin, uint32_t kind, uint32_t slot) {
    if (!bin.holdsRecords()) return;
    if (bin.columnless()) {
        resetPatternBin(bin, bin.buffer, uint32_t(bin.end - bin.buffer));
        return;
    }
    flushFullPatternBin(*state.workers, bin, kind, slot);
}

void setPointerWords(ImageJob& job, uint32_t word, const void* pointer) {
    const uint64_t address = reinterpret_cast<uint64_t>(pointer);
    std::memcpy(job.params + word, &address, sizeof(address));
}

} // namespace

bool setupPatternBins(PatternRenderState& state, const NodeEvalFrame& frame) {
    uint8_t format = nodeImageFormat(*state.params);
    if (formatCode(format) == ImageFormat_L16) format = uint8_t((format & ~ImageFormat_CodeMask) | ImageFormat_L32F);
    for (uint32_t i = 0; i < state.imageCount; ++i)
        if (!setupPatternImage(state, frame, i, format)) return false;
    finishImageJobs(*state.handle);
    for (uint32_t kind = 0; kind < kPatternShapeKinds; ++kind)
        if ((state.usedShapeKinds >> kind) & 1)
            if (!initPatternBin(state, state.shapeBins[kind])) return false;
    return true;
}

void flushPatternBins(PatternRenderState& state, uint32_t slot) {
    for (uint32_t kind = 0; kind < kPatternShapeKinds; ++kind) flushBin(state, state.shapeBins[kind], kind, slot);
    for (uint32_t i = 0; i < state.imageCount; ++i)
        for (uint32_t group = 0; group < binary::kPatternImageGroupCount; ++group)
            flushBin(state, state.images[i].bins[group], i << 4 | group | kPatternImageKindBit, slot);
}

PatternBin& patternBinOf(PatternRenderState& state, uint32_t kind) {
    if ((kind & kPatternImageKindBit) == 0) return state.shapeBins[kind];
    return state.images[(kind >> 4) & 0x7FFFFFF].bins[kind & 15];
}

void releasePatternBins(PatternRenderState& state) {
    for (PatternBin& bin : state.shapeBins) releasePatternScratch(*state.handle, bin.buffer);
    for (uint32_t i = 0; i < state.imageCount; ++i) {
        PatternImageRecord& record = state.images[i];
        for (PatternBin& bin : record.bins) releasePatternScratch(*state.handle, bin.buffer);
        for (TiledImage*& level : record.levels) {
            if (level == nullptr) break;
            releaseNodeImage(*state.handle, level);
            level = nullptr;
        }
    }
}

void runPatternColumn(const PatternRenderState& state, uint32_t kind, const PatternSplatRecord* first,
                      const PatternSplatRecord* end, int32_t column) {
    ImageJob job;
    std::memset(job.params, 0, sizeof(job.params));
    const uint32_t variant = formatVariant(state.output->format);
    setPointerWords(job, PatternJobWord_FirstRecord, first);
    setPointerWords(job, PatternJobWord_EndRecord, end);
    job.params[PatternJobWord_ColumnBegin] = uint32_t(16 * column);
    job.params[PatternJobWord_ColumnEnd] = uint32_t(16 * column + 16);
    ImageKernelId id;
    if (kind & kPatternImageKindBit) {
        const uint32_t group = kind & 15, sampling = (group >> 2) & 3;
        const PatternImageRecord& image = state.images[(kind >> 4) & 0x7FFFFFF];
        id = (sampling == binary::kPatternNearestSampling ? kPatternImageNearestKernels : kPatternImageKernels) + variant;
        job.params[PatternJobWord_LevelCount] = sampling == 0 ? image.levelCount : 0;
        job.params[PatternJobWord_Variant] = (group & 3) ^ 2;
        setPointerWords(job, PatternJobWord_Levels, image.levels);
    } else {
        id = kPatternShapeKernels + 4 * (kind & 1) + variant;
        job.params[PatternJobWord_Shape] = kind / 2;
    }
    initImageJob(job, id, state.output, nullptr, nullptr, nullptr);
    runImageJobInline(job);
}

} // namespace korvalith::engine
