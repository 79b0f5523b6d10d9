// The pattern node (kinds 8 and 9): the start image (background colour or
// input 0), then the tree's instances splatted over it by column tasks on
// the context's workers. Grey patterns accumulate in 32-bit float and are
// converted to the node's format at the end.
//
// Subtrees may be walked on other workers, but their records reach the
// bins in the walk's order, so the batches reach each column in the order
// of a one-thread walk whatever the number of workers: every combination
// (over, saturating and float sums) gives the same bits on one worker and
// on all.
#include "engine/core/handle.h"
#include "engine/core/node_eval.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/builders/node_image_ref.h"
#include "engine/cpu/builders/pattern/pattern_renderer.h"
#include "engine/cpu/builders/pattern/pattern_workers.h"
#include "engine/cpu/builders/program_inputs.h"
#include "engine/cpu/cpu_images.h"

#include <cfloat>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <new>

namespace korvalith::engine {

namespace {

// The node's image records: two in place, more from the context's allocator.
class PatternImageStorage {
public:
    PatternImageStorage(KorvalithContext_& context, uint32_t count) : context_(&context) {
        records_ = count <= kInline ? inline_ : static_cast<PatternImageRecord*>(
                                                     hostMalloc(context, uint64_t(count) * sizeof(PatternImageRecord), 16));
        if (records_ != nullptr) std::memset(static_cast<void*>(records_), 0, uint64_t(count) * sizeof(PatternImageRecord));
    }
    PatternImageStorage(const PatternImageStorage&) = delete;
    PatternImageStorage& operator=(const PatternImageStorage&) = delete;
    ~PatternImageStorage() {
        if (records_ != inline_ && records_ != nullptr) hostFree(*context_, records_);
    }
    PatternImageRecord* records() const { return records_; }

private:
    static constexpr uint32_t kInline = 2;
    KorvalithContext_* context_;
    PatternImageRecord inline_[kInline];
    PatternImageRecord* records_;
};

// Weights of placement levels 0 to deepest: the root's, and the factor from
// a level to the next. For a falloff other than 0 they sum to the scale.
void setLevelWeights(PatternRenderState& state, uint32_t deepest, PatternWalkFrame& root) {
    const float falloff = state.params->pattern.patternValueA;
    const float scale = state.params->pattern.patternValueB;
    float weight = 1.0f, factor = 1.0f;
    if (falloff == 1.0f) {
        weight = 1.0f / float(deepest + 1);
    } else if (falloff != 0.0f) {
        weight = (1.0f - falloff) / (1.0f - std::pow(falloff, float(deepest + 1)));
        factor = falloff;
    }
    state.levelFactor = factor;
    root.weight = weight * scale;
}

// A tree deeper than the walk may go is refused, and says so: the engine
// has no other channel for it than the missing result.
void reportTooDeepPattern(const NodeEvalFrame& frame) {
    std::fprintf(stderr, "korvalith: pattern node %llu refused: its tree has a path of more than %u records\n",
                 static_cast<unsigned long long>(frame.node), kPatternMaxDepth);
}

void reportOverBudgetPattern(const NodeEvalFrame& frame) {
    std::fprintf(stderr, "korvalith: pattern node %llu refused: its tree takes more than %llu units of work\n",
                 static_cast<unsigned long long>(frame.node), static_cast<unsigned long long>(kPatternWorkBudget));
}

// Walks the tree into the output; false when the node has no result (the
// tree is too deep, the walk took the whole work budget, or memory ran out).
bool renderPatternTree(KorvalithContext_& context, KorvalithHandle_& handle, const NodeEvalFrame& frame,
                       TiledImage& output) {
    const NodeParams& params = *frame.params;
    const PatternParams& p = params.pattern;
    PatternRenderState state;
    state.context = &context;
    state.handle = &handle;
    state.params = &params;
    state.binary = handle.graph.mainState.view.bytes();
    state.output = &output;
    state.colour = binary::isColorKind(params.kind);
    state.wrapX = (p.tiling & 1) != 0;
    state.wrapY = (p.tiling & 2) != 0;
    state.clipToRectangle = (p.patternBits & PatternBit_Flag2) != 0;
    PatternImageStorage images(context, p.tableBCount);
    if (images.records() == nullptr) return false;
    state.images = images.records();
    const auto root = uint32_t(p.patternData - state.binary.data());
    uint32_t deepest = 0;
    if (!scanPatternTree(state, root, deepest, state.singleMode)) {
        if (state.tooDeep) reportTooDeepPattern(frame);
        return false;
    }
    // The root's least work is the walk's first.
    state.work = leastPatternWork(state, root);
    if (state.work.load() >= kPatternWorkBudget) {
        reportOverBudgetPattern(frame);
        return false;
    }
    // The images the tree's functions sample; the workers' value blocks are
    // copies of this thread's, pointer included.
    ProgramInputTable sampled;
    if (!bindNodeImages(handle, frame.node, p.tableA, p.tableACount, sampled)) return false;
    PatternWalkFrame* rootFrame = attachPatternWorkers(handle, state);
    if (rootFrame == nullptr) {
        releaseProgramInputs(handle, sampled);
        return false;
    }
    PatternWorkers& workers = *state.workers;
    rootFrame->x = rootFrame->y = 0.5f;
    rootFrame->repeatIndex = 0.0f;
    rootFrame->size = 1.0f;
    rootFrame->depth = 0.0f;
    rootFrame->level = 0;
    rootFrame->seed = p.seed;
    rootFrame->records = 0;
    setLevelWeights(state, deepest, *rootFrame);
    const bool ready = setupPatternBins(state, frame);
    if (ready) {
        setupPatternMapping(state);
        runPatternWalk(workers, root, deepest, state);
    }
    detachPatternWorkers(workers);
    releasePatternBins(state);
    releaseProgramInputs(handle, sampled);
    if (!ready) return false;
    if (state.work.load() < kPatternWorkBudget) return true;
    reportOverBudgetPattern(frame);
    return false;
}

} // namespace

void setupPatternMapping(PatternRenderState& state) {
    const PatternParams& p = state.params->pattern;
    const float x0 = p.rangeA[0], x1 = p.rangeA[1], y0 = p.rangeA[2], y1 = p.rangeA[3];
    const float xmin = p.rangeB[0], xmax = p.rangeB[1], ymin = p.rangeB[2], ymax = p.rangeB[3];
    state.width = 1u << state.output->log2Width;
    state.height = 1u << state.output->log2Height;
    const float width = float(state.width), height = float(state.height);
    state.pixelScale[0] = (x1 - x0) / width;
    state.pixelScale[1] = -((x1 - x0) / width);
    state.pixelScale[2] = state.pixelScale[3] = (y1 - y0) / height;
    state.windowInverse[0] = 1.0f / (x1 - x0);
    state.windowInverse[1] = 1.0f / (y1 - y0);
    state.windowOrigin[0] = -x0;
    state.windowOrigin[1] = -y0;
    if (state.clipToRectangle) {
        const float bounds[4] = {xmin, ymin, xmax, ymax};
        std::memcpy(state.clip, bounds, sizeof(bounds));
    } else {
        const float bounds[4] = {-FLT_MAX, -FLT_MAX, FLT_MAX, FLT_MAX};
        std::memcpy(state.clip, bounds, sizeof(bounds));
    }
    // The rectangle is the wrapping period whether or not it clips.
    state.rectangle[0] = (xmin - x0) * state.windowInverse[0];
    state.rectangle[1] = (ymin - y0) * state.windowInverse[1];
    state.rectangle[2] = (xmax - x0) * state.windowInverse[0];
    state.rectangle[3] = (ymax - y0) * state.windowInverse[1];
    state.periodInverse[0] = 1.0f / (state.rectangle[2] - state.rectangle[0]);
    state.periodInverse[1] = 1.0f / (state.rectangle[3] - state.rectangle[1]);
}

TiledImage* buildPatternNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    const NodeParams& params = *frame.params;
    const PatternParams& p = params.pattern;
    NodeImageRef output(handle, createNodeOutput(handle, frame));
    if (!output) return nullptr;
    const uint8_t nodeFormat = output->format;
    if (formatCode(nodeFormat) == ImageFormat_L16)
        output->format = uint8_t((nodeFormat & ~ImageFormat_CodeMask) | ImageFormat_L32F);
    if ((p.patternBits & PatternBit_BackgroundNode) && nodeInputImage(frame, 0) != nullptr) {
        output = NodeImageRef(handle, startFromNodeInput(handle, frame, output.release()));
        if (!output) return nullptr;
    } else {
        // Without its input a node drawn over an input has its decoded
        // background colour, transparent black.
        if (!allocateImagePixels(handle, *output)) return nullptr;
        fillImageColor(*output, p.background);
    }
    if (p.patternData != nullptr && !renderPatternTree(context, handle, frame, *output)) return nullptr;
    if (output->format == nodeFormat) return output.release();
    NodeImageRef converted(handle, newImage(handle, output->log2Width, output->log2Height, nodeFormat));
    if (!converted || !convertImage(handle, *converted, *output)) return nullptr;
    return converted.release();
}

} // namespace korvalith::engine
