// The pattern node (kinds 8 and 9): the background (input 0 or a colour),
// then the instances of the node's tree drawn over it in one pass, batch
// by batch, each batch one instanced draw of its shape's program (or the
// image program) with the blend state of its variant. The walk that makes
// the instances is pattern_walk.cpp; outputs of 16-bit and half-float
// components are drawn in float and copied to the node's format at the end.
#include "engine/core/handle.h"
#include "engine/core/native_code.h"
#include "engine/core/node_eval.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/node_pass.h"
#include "engine/gpu/nodes/node_render.h"
#include "engine/gpu/nodes/pattern_walk.h"
#include "engine/gpu/nodes/program_nodes.h"
#include "engine/gpu/nodes/transformed_copy.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace korvalith::engine::gpu {

namespace {

// The walk's instances into the batchers of the pass: a slot's own batcher
// of the variant, drawn on the render thread when full.
class BatchSink final : public PatternInstanceSink {
public:
    explicit BatchSink(InstanceBatchWalk& batches) : batches_(batches) {}

    bool append(uint32_t slot, uint32_t kind, uint32_t key, const PatternInstance& instance) override {
        return writeInstance(batcherOf(slot, kind, key), instance) == InstanceWrite::Full;
    }
    void drawFull(uint32_t slot, uint32_t kind, uint32_t key) override {
        InstanceBatcher& batcher = batcherOf(slot, kind, key);
        if (kind == PatternInstanceKind_Shape) drawInstanceBatch(batches_, batcher, key);
        else drawTexturedInstanceBatch(batches_, batcher, key);
    }

private:
    InstanceBatcher& batcherOf(uint32_t slot, uint32_t kind, uint32_t key) {
        if (kind == PatternInstanceKind_Shape) return batches_.shapes[key].batchers[slot];
        return batches_.images[key >> 4].batchers[key & 15][slot];
    }
    InstanceBatchWalk& batches_;
};

// The pass's image blocks and the scan's per-image variant masks: two in
// place, more from the context's allocator.
class PatternImages {
public:
    PatternImages(KorvalithContext_& context, uint32_t count) : context_(context), count_(count) {
        if (count <= kInline) {
            blocks_ = inlineBlocks_;
            masks_ = inlineMasks_;
        } else {
            const uint64_t bytes = uint64_t(count) * (sizeof(ImageBatchBlock) + sizeof(uint32_t));
            heap_ = hostMalloc(context, bytes, 64);
            if (heap_ == nullptr) return;
            blocks_ = static_cast<ImageBatchBlock*>(heap_);
            masks_ = reinterpret_cast<uint32_t*>(blocks_ + count);
        }
        std::memset(static_cast<void*>(blocks_), 0, uint64_t(count) * sizeof(ImageBatchBlock));
        std::memset(masks_, 0, uint64_t(count) * sizeof(uint32_t));
    }
    PatternImages(const PatternImages&) = delete;
    PatternImages& operator=(const PatternImages&) = delete;
    ~PatternImages() {
        if (heap_ != nullptr) hostFree(context_, heap_);
    }
    bool ready() const { return count_ <= kInline || heap_ != nullptr; }
    ImageBatchBlock* blocks() const { return blocks_; }
    uint32_t* masks() const { return masks_; }

private:
    static constexpr uint32_t kInline = 2;
    KorvalithContext_& context_;
    uint32_t count_;
    void* heap_ = nullptr;
    ImageBatchBlock inlineBlocks_[kInline];
    uint32_t inlineMasks_[kInline];
    ImageBatchBlock* blocks_ = nullptr;
    uint32_t* masks_ = nullptr;
};

// The result of entry i of the image list: a node before this one whose
// result the engine holds.
GpuTextureRef* imageLease(const KorvalithHandle_& handle, const NodeEvalFrame& frame, uint32_t i) {
    const PatternParams& p = frame.params->pattern;
    if (p.tableB == nullptr) return nullptr;
    uint32_t node;
    std::memcpy(&node, p.tableB + 4 * uint64_t(i), sizeof node);
    if (node >= handle.graph.nodeCount || node >= frame.node) return nullptr;
    const NodeState& state = handle.graph.nodes[node];
    if (state.result == nullptr || (state.flags & NodeFlag_HostHeld) != 0) return nullptr;
    return leaseOf(state.result);
}

void channelSelectorOf(const GpuTextureRef& lease, float (&selector)[4]) {
    std::fill(std::begin(selector), std::end(selector), 0.0f);
    if (lease.channelMask == 15) {
        selector[3] = 1.0f;
        return;
    }
    uint32_t highest = 0;
    for (uint32_t c = 0; c < 4; ++c)
        if ((lease.channelMask >> c) & 1) highest = c;
    selector[highest] = 1.0f;
}

// 16-bit and half-float outputs are drawn in float. 8-bit outputs are
// drawn in 16 bits: thousands of small instances each rounded to 8 bits
// before they are added lose most of their sum, while 16-bit sums stay
// exact integer additions, in any order, as the CPU engine's 15-bit ones.
GpuTextureDesc drawingDesc(GpuTextureDesc desc) {
    const uint32_t type = componentTypeOf(desc.format);
    if (type == ComponentType_Unorm16 || type == ComponentType_Half)
        desc.format = makeFormat(ComponentType_Float, channelCountOf(desc.format));
    else if (type == ComponentType_Unorm8)
        desc.format = makeFormat(ComponentType_Unorm16, channelCountOf(desc.format));
    desc.usage |= GpuUsage_Pooled;
    return desc;
}

void reportRefusedTree(const NodeEvalFrame& frame, PatternTreeCheck check) {
    if (check == PatternTreeCheck::TooDeep)
        std::fprintf(stderr, "korvalith: pattern node %u refused: its tree has a path of more than %u records\n",
                     frame.node, kPatternTreeMaxDepth);
    else
        std::fprintf(stderr, "korvalith: pattern node %u refused: its tree takes more than %llu records and copies\n",
                     frame.node, static_cast<unsigned long long>(kPatternTreeWorkBudget));
}

// The walk's worker count: the handle's enabled workers, as many as the
// pool runs threads and the handle has native states for.
uint32_t patternWorkers(GpuContext& gpu, KorvalithHandle_& handle, NativeStateBlock*& workerStates) {
    const uint32_t enabled = enabledWorkerCount(handle);
    if (enabled <= 1) return 0;
    workerStates = acquireNativeStates(handle);
    if (workerStates == nullptr) return 0;
    return std::min({enabled, startedWorkerThreads(handle.context->workers), handle.context->workerCount});
}

// Everything the pass sets up before the walk. False: the node has no
// result (a refused tree, or memory that could not be had).
struct PatternPass {
    PatternWalkContext walk;
    InstanceBatchWalk batches;
    uint32_t root = 0;
    uint32_t depth = 0;
};

void initBatchers(GpuContext& gpu, InstanceBatcher* batchers, uint32_t slots) {
    for (uint32_t s = 0; s < slots; ++s) initInstanceBatcher(gpu.backend, batchers[s]);
}

bool preparePatternWalk(GpuContext& gpu, KorvalithHandle_& handle, NodeEvalFrame& frame, PatternPass& pass,
                        PatternImages& images, GpuTextureDesc desc) {
    const NodeParams& params = *frame.params;
    const PatternParams& p = params.pattern;
    NativeStateBlock& main = handle.graph.mainState;
    PatternWalkContext& walk = pass.walk;
    walk.binary = main.view.bytes();
    walk.renderState = &main;
    walk.valueBlockBytes = uint32_t(dynamicStateSize(main.view));
    walk.colour = binary::isColorKind(params.kind);
    walk.tileX = (p.tiling & 1) != 0;
    walk.tileY = (p.tiling & 2) != 0;
    walk.crop = (p.patternBits & PatternBit_Flag2) != 0;
    walk.domain[0] = p.rangeB[0];
    walk.domain[1] = p.rangeB[2];
    walk.domain[2] = p.rangeB[1];
    walk.domain[3] = p.rangeB[3];
    walk.domainInverse[0] = 1.0f / (walk.domain[2] - walk.domain[0]);
    walk.domainInverse[1] = 1.0f / (walk.domain[3] - walk.domain[1]);
    walk.imageCount = p.tableBCount;
    walk.imageVariants = images.masks();
    pass.root = uint32_t(p.patternData - main.view.base);

    const PatternTreeCheck check = scanPatternInputs(walk, pass.root, pass.depth);
    if (check != PatternTreeCheck::Walkable) {
        reportRefusedTree(frame, check);
        return false;
    }
    setPatternLevelIntensities(walk, p.patternValueA, p.patternValueB, pass.depth);
    NativeStateBlock* workerStates = nullptr;
    const uint32_t workers = patternWorkers(gpu, handle, workerStates);
    planPatternWorkers(walk, workers, pass.depth);
    if (walk.workerCount != 0) {
        walk.mailbox = &gpu.mailbox;
        walk.pool = &handle.context->workers;
        walk.workerStates = workerStates;
    }

    InstanceBatchWalk& batches = pass.batches;
    batches.backend = &gpu.backend;
    batches.images = images.blocks();
    batches.imageCount = walk.usedImages;
    batches.threadSlots = std::max(1u, walk.workerCount);
    batches.blendCodes[0] = instanceBlendCode(walk.colour, 0);
    batches.blendCodes[1] = instanceBlendCode(walk.colour, 1);
    const float width = float(1u << desc.log2Width), height = float(1u << desc.log2Height);
    const float regionWidth = p.rangeA[1] - p.rangeA[0], regionHeight = p.rangeA[3] - p.rangeA[2];
    batches.roi0[0] = p.rangeA[0];
    batches.roi0[1] = p.rangeA[2];
    batches.roi0[2] = 2.0f / regionWidth;
    batches.roi0[3] = 2.0f / regionHeight;
    batches.sz[0] = width / regionWidth;
    batches.sz[1] = height / regionHeight;
    batches.sz[2] = regionWidth / width;
    batches.sz[3] = regionHeight / height;

    for (uint32_t i = 0; i < walk.usedImages; ++i) {
        ImageBatchBlock& block = batches.images[i];
        block.lease = imageLease(handle, frame, i);
        if (block.lease == nullptr) continue; // its instances are dropped
        block.variantMask = (images.masks()[i] | walk.perInstanceImageVariants) & kImageVariantMask;
        channelSelectorOf(*block.lease, block.channelSelector);
    }
    for (uint32_t n = 0; n < kShapeVariants; ++n)
        if ((walk.shapeVariants >> n) & 1) batches.shapes[n].program = getProgram(gpu.programs, 2, patternShapeProgram(n / 2));
    if (walk.usedImages != 0) batches.imageProgram = getProgram(gpu.programs, 2, BuiltinProgram_PatternComposite);
    return true;
}

// Buffers for every used variant's batchers of every walking slot, once
// the pass has its target. A variant without its program or image keeps
// empty batchers, which drop what is written to them.
void initPatternBatchers(GpuContext& gpu, InstanceBatchWalk& batches) {
    for (uint32_t i = 0; i < batches.imageCount; ++i) {
        ImageBatchBlock& block = batches.images[i];
        if (block.lease == nullptr || batches.imageProgram == nullptr) continue;
        for (uint32_t v = 0; v < kImageVariants; ++v)
            if ((block.variantMask >> v) & 1) initBatchers(gpu, block.batchers[v], batches.threadSlots);
    }
    for (ShapeVariantBlock& block : batches.shapes)
        if (block.program != nullptr) initBatchers(gpu, block.batchers, batches.threadSlots);
}

// The walk into the open pass, every batch drawn, every buffer returned.
void drawPatternInstances(PatternPass& pass, PassTarget& target, uint32_t seed) {
    pass.batches.target = &target;
    pass.batches.walking = true;
    BatchSink sink(pass.batches);
    pass.walk.sink = &sink;
    openTargetPass(target);
    generatePatternInstances(pass.walk, pass.root, initPatternRootState(pass.walk, seed));
    flushInstanceBatches(pass.batches, true);
}

} // namespace

GpuTextureRef* renderPatternNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc) {
    KorvalithHandle_* handle = gpu.currentHandle;
    if (handle == nullptr) return nullptr;
    const NodeParams& params = *frame.params;
    const PatternParams& p = params.pattern;
    const bool withTree = p.patternData != nullptr && handle->graph.mainState.call.valueBlock != nullptr;
    if (withTree && !preparePatternInstancing(gpu)) return nullptr;

    PatternImages images(*handle->context, withTree ? p.tableBCount : 0);
    if (!images.ready()) return nullptr;
    auto pass = std::make_unique<PatternPass>();
    if (withTree && !preparePatternWalk(gpu, *handle, frame, *pass, images, desc)) return nullptr;
    // The images the tree's functions sample, read back for the walk on
    // every thread: the workers' value blocks are copies of this one's.
    CpuInputRecords cpuInputs;
    if (withTree && !prepareCpuInputs(gpu, *handle, frame.node, {p.tableA, p.tableACount}, cpuInputs)) return nullptr;

    // Background input 0, clamped to the edge; the image leases are not
    // to be drawn into.
    PassInput background{};
    const bool fromInput = (p.patternBits & PatternBit_BackgroundNode) != 0;
    if (fromInput) setupDefaultNodePass(background, gpu, frame.inputs[0], 0);
    const uint32_t imageCount = withTree ? pass->walk.usedImages : 0;
    std::vector<GpuTextureRef*> avoid;
    avoid.reserve(imageCount + 1);
    if (background.lease != nullptr) avoid.push_back(background.lease);
    for (uint32_t i = 0; i < imageCount; ++i)
        if (images.blocks()[i].lease != nullptr) avoid.push_back(images.blocks()[i].lease);

    PassTarget target{};
    const GpuTextureDesc drawn = drawingDesc(desc);
    GpuTextureRef* result = nullptr;
    if (acquirePassTarget(target, gpu.backend, drawn, avoid.data(), uint32_t(avoid.size()))) {
        limitTargetToNodeRegion(target, params);
        if (withTree) target.flags |= PassFlag_KeepOpen;
        if (background.lease != nullptr) {
            drawTransformedPass(gpu, target, background, nullptr);
        } else {
            // Without its input a node drawn over an input has its decoded
            // background, transparent black.
            const float colour[4] = {p.background[0], p.background[1], p.background[2], p.background[3]};
            clearTarget(target, colour);
        }
        if (withTree) {
            initPatternBatchers(gpu, pass->batches);
            target.flags |= PassFlag_KeepOpen;
            drawPatternInstances(*pass, target, p.seed);
            target.flags &= uint16_t(~PassFlag_KeepOpen);
            closeTargetPass(target);
        }
        result = leaseWithRequestedUsage(gpu, target);
        if (result != nullptr && withTree && drawn.format != desc.format) {
            PassTarget copy{};
            const bool copied = acquirePassTarget(copy, gpu.backend, desc, &result, 1);
            if (copied) drawCopyPass(gpu.backend, copy, *result->texture, result->channelMask, nullptr, nullptr);
            releaseTexture(gpu.textures, result);
            result = copied ? leaseWithRequestedUsage(gpu, copy) : nullptr;
        }
    }
    if (fromInput) releasePassInput(gpu, background);
    freeCpuInputs(*handle->context, cpuInputs);
    return result;
}

} // namespace korvalith::engine::gpu
