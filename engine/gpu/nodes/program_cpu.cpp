// Program nodes on the CPU, for the GPU engines: the native function of
// the node's graph run once per pixel in bands of float rows over the
// worker pool, each band converted into a mapped staging texture that then
// becomes the node's texture; value programs run once on the render
// thread. Native code reads its input images from CPU copies of the
// inputs' textures.
#include "engine/core/context.h"
#include "engine/core/handle.h"
#include "engine/core/native_code.h"
#include "engine/core/node_eval.h"
#include "engine/core/worker_pool.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_pixels.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/node_pass.h"
#include "engine/gpu/nodes/program_nodes.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvalith::engine::gpu {

namespace {

using native::NativeInputImage;

// One zero texel of any kind native code reads, for inputs without pixels.
alignas(64) constexpr uint8_t kZeroTexels[64] = {};

constexpr uint32_t kMaxBandLog2Bytes = 15; // 32 KiB of float rows

// What every band job of one node reads.
struct BandLayout {
    uint32_t functionOffset;
    uint32_t resultFloats; // 4 colour, 1 grey
    uint32_t log2Width;
    uint32_t log2RowsPerBand;
    float dx, dy;
    uint8_t* level; // the mapped level 0 of the staging texture
    uint64_t levelPitch;
    PixelLayout levelBand; // the level's layout with a band's height
    uint32_t levelMask;
    PixelLayout floatBand; // R32F or RGBA32F rows
    uint32_t floatMask;
    uint32_t rgba8Order;
};

struct BandJob {
    const BandLayout* layout;
    uint32_t firstBand, endBand;
    float* buffer;
    NativeStateBlock* state;
};

// Pixel centres advance by repeated addition of 1/width and 1/height; with
// power-of-two sides the sums are exactly (i + 0.5) / width.
void pixelProgramRowJob(const BandJob& job) {
    const BandLayout& layout = *job.layout;
    NativeStateBlock& state = *job.state;
    const auto function =
        reinterpret_cast<NativeFunction>(const_cast<uint8_t*>(state.nativeCode + layout.functionOffset));
    const EngineConstantPool* pool = &engineConstantPool();
    float* position = reinterpret_cast<float*>(state.call.valueBlock) + native::DynamicValueWord_PixelX;
    const uint32_t rows = 1u << layout.log2RowsPerBand, width = 1u << layout.log2Width;
    position[1] = (float(rows * job.firstBand) + 0.5f) * layout.dy;
    for (uint32_t band = job.firstBand; band < job.endBand; ++band) {
        float* out = job.buffer;
        for (uint32_t row = 0; row < rows; ++row) {
            position[0] = 0.5f * layout.dx;
            for (uint32_t x = 0; x < width; ++x) {
                function(pool, &state.call, nullptr, nullptr);
                std::memcpy(out, state.call.results, 4 * size_t(layout.resultFloats));
                out += layout.resultFloats;
                position[0] = position[0] + layout.dx;
            }
            position[1] = position[1] + layout.dy;
        }
        uint8_t* destination = layout.level + uint64_t(band) * rows * layout.levelPitch;
        convertPixels(destination, layout.levelBand, layout.levelMask, reinterpret_cast<const uint8_t*>(job.buffer),
                      layout.floatBand, layout.floatMask, layout.rgba8Order);
    }
}

void pixelProgramWorkerJob(WorkerJob* job) { pixelProgramRowJob(*static_cast<const BandJob*>(job->payload)); }

uint32_t allChannels(GpuPixelFormat format) { return (1u << channelCountOf(format)) - 1; }

// A record of one zero texel, for inputs native code may not read.
void fillZeroRecord(NativeInputImage& record) {
    std::memset(&record, 0, sizeof record);
    record.pixels = kZeroTexels;
    record.width = record.height = 1.0f;
}

// The result of entry `entry` of a node list: a node before `node` whose
// result the engine holds.
GpuTextureRef* inputLease(const KorvalithHandle_& handle, uint32_t node, const CpuInputList& list, uint32_t entry) {
    uint32_t input;
    std::memcpy(&input, list.nodes + 4 * size_t(entry), sizeof input);
    if (input >= handle.graph.nodeCount || input >= node) return nullptr;
    const NodeState& state = handle.graph.nodes[input];
    if ((state.flags & NodeFlag_HostHeld) != 0) return nullptr;
    return leaseOf(state.result);
}

// Block-compressed pixels decoded by the device: the texture drawn once
// into an 8-bit texture of its size, one channel for BC4, else four (BC5
// gives red and green, blue 0 and alpha 1), as the GPU path's sampler reads
// it; null when no texture could be had.
GpuTextureRef* decodedBlocks(GpuContext& gpu, GpuTexture& blocks) {
    GpuTextureDesc desc = blocks.desc;
    const bool grey = desc.format == GpuFormat_BC4;
    desc.format = grey ? GpuFormat_R8 : GpuFormat_RGBA8;
    desc.usage = GpuUsage_RenderTarget | GpuUsage_Sampled;
    desc.mipCount = 1;
    desc.flags = 0;
    PassTarget target{};
    if (!acquirePassTarget(target, gpu.backend, desc, nullptr, 0)) return nullptr;
    drawCopyPass(gpu.backend, target, blocks, grey ? 1 : 15, nullptr, nullptr);
    return target.lease;
}

// The staging texture the bands are converted into: the node's format and
// size, CPU staging only, one level.
struct StagedLevel {
    GpuTextureRef* lease = nullptr;
    uint8_t* pixels = nullptr;
    PixelLayout layout{};
};

StagedLevel stageLevel(GpuContext& gpu, GpuTextureDesc desc) {
    desc.usage = GpuUsage_CpuStaging;
    desc.mipCount = 1;
    StagedLevel staged;
    staged.lease = acquireTexture(gpu.textures, desc, channelCountOf(desc.format) | kExclusiveLease, nullptr, 0);
    if (staged.lease == nullptr) return staged;
    staged.pixels = mapTextureLevel(*staged.lease->texture, gpu.backend, TextureAccess_Write, &staged.layout, 0);
    if (staged.pixels == nullptr) {
        releaseTexture(gpu.textures, staged.lease);
        staged = StagedLevel{};
    }
    return staged;
}

// Band jobs J - 1 .. 0 on workers J - 1 .. 0: job 0 on this thread with the
// handle's own state, job k with worker state k - 1 given a copy of the
// handle's value block and the node's seed.
void runBandJobs(KorvalithHandle_& handle, const BandLayout& layout, const ProgramBandPlan& plan, uint8_t* buffers,
                 uint32_t seed) {
    NativeStateBlock* workerStates = plan.jobs > 1 ? acquireNativeStates(handle) : nullptr;
    const uint32_t jobs = workerStates != nullptr ? plan.jobs : 1;
    const uint32_t bandsPerJob = plan.bands / jobs;
    const uint64_t bandBytes = uint64_t(plan.rowBytes) << plan.log2RowsPerBand;
    const uint64_t stateBytes = dynamicStateSize(handle.graph.mainState.view);
    BandJob bandJobs[kMaxWorkerRecords];
    WorkerPool& pool = handle.context->workers;
    for (uint32_t k = jobs; k-- > 0;) {
        const uint32_t first = (jobs - 1 - k) * bandsPerJob;
        BandJob& job = bandJobs[k];
        job = {&layout, first, first + bandsPerJob, reinterpret_cast<float*>(buffers + k * bandBytes),
               &handle.graph.mainState};
        if (k > 0) {
            NativeStateBlock& copy = workerStates[k - 1];
            copy.call.seed = seed;
            std::memcpy(copy.call.valueBlock, handle.graph.mainState.call.valueBlock, stateBytes);
            job.state = &copy;
        }
        WorkerJob* worker = newWorkerJob(pool, k);
        if (worker == nullptr) {
            pixelProgramRowJob(job);
            continue;
        }
        worker->function = pixelProgramWorkerJob;
        worker->payload = &job;
        submitWorkerJob(worker);
    }
    waitWorkerPool(pool);
}

// Computes every pixel into the mapped level; false when the band buffers
// cannot be had.
bool computeLevel(GpuContext& gpu, KorvalithHandle_& handle, const StagedLevel& staged, bool colour,
                  uint32_t functionOffset, uint32_t seed) {
    const PixelLayout& level = staged.layout;
    const ProgramBandPlan plan =
        planProgramBands(level.log2Width, level.log2Height, colour, enabledWorkerCount(handle));
    const uint64_t bandBytes = uint64_t(plan.rowBytes) << plan.log2RowsPerBand;
    auto* buffers = static_cast<uint8_t*>(hostMalloc(*handle.context, bandBytes * plan.jobs, 64));
    if (buffers == nullptr) return false;
    BandLayout layout{};
    layout.functionOffset = functionOffset;
    layout.resultFloats = colour ? 4 : 1;
    layout.log2Width = level.log2Width;
    layout.log2RowsPerBand = plan.log2RowsPerBand;
    layout.dx = 1.0f / float(1u << level.log2Width);
    layout.dy = 1.0f / float(1u << level.log2Height);
    layout.level = staged.pixels;
    layout.levelPitch = level.rowPitch != 0 ? level.rowPitch : textureRowPitch(level.format, level.log2Width);
    layout.levelBand = level;
    layout.levelBand.log2Height = uint8_t(plan.log2RowsPerBand);
    layout.levelMask = allChannels(level.format);
    const GpuPixelFormat floatFormat = colour ? GpuPixelFormat(GpuFormat_RGBA32F) : GpuPixelFormat(GpuFormat_R32F);
    layout.floatBand = {uint8_t(level.log2Width), uint8_t(plan.log2RowsPerBand), floatFormat, 0, plan.rowBytes,
                        ChannelOrder_RGBA};
    layout.floatMask = allChannels(floatFormat);
    layout.rgba8Order = gpuBackendTraits().rgba8Order;
    handle.graph.mainState.call.seed = seed;
    runBandJobs(handle, layout, plan, buffers, seed);
    hostFree(*handle.context, buffers);
    return true;
}

// The staging texture made a texture of the node's description: committed
// to the device with what the node asked for but mips, then, when mips
// were asked for, copied into a texture that regenerates them.
GpuTextureRef* commitLevel(GpuContext& gpu, StagedLevel& staged, GpuTextureDesc desc) {
    endTextureAccess(*staged.lease->texture, gpu.backend, 0);
    const uint8_t capability = formatCapability(gpu.backend.caps, staged.lease->texture->desc.format);
    GpuTextureRef* committed =
        commitStagedTexture(gpu.backend, uint8_t(desc.usage & capability & ~GpuUsage_Mipmapped), *staged.lease);
    releaseTexture(gpu.textures, staged.lease);
    staged.lease = nullptr;
    if (committed == nullptr || (committed->texture->desc.usage & desc.usage) == desc.usage) return committed;
    PassTarget target{};
    GpuTextureRef* const avoid[] = {committed};
    GpuTextureRef* copy = nullptr;
    if (acquirePassTarget(target, gpu.backend, desc, avoid, 1)) {
        drawCopyPass(gpu.backend, target, *committed->texture, committed->channelMask, nullptr, nullptr);
        copy = leaseWithRequestedUsage(gpu, target);
    }
    releaseTexture(gpu.textures, committed);
    return copy;
}

} // namespace

ProgramBandPlan planProgramBands(uint32_t log2Width, uint32_t log2Height, bool colour, uint32_t enabledWorkers) {
    ProgramBandPlan plan{};
    const uint32_t log2RowBytes = log2Width + (colour ? 4 : 2);
    plan.rowBytes = 1u << log2RowBytes;
    plan.log2RowsPerBand =
        log2RowBytes >= kMaxBandLog2Bytes ? 0 : std::min(kMaxBandLog2Bytes - log2RowBytes, log2Height);
    const uint32_t log2Bands = log2Height - plan.log2RowsPerBand;
    plan.bands = 1u << log2Bands;
    const uint32_t log2Workers = uint32_t(std::bit_width(std::max(enabledWorkers, 1u))) - 1;
    plan.jobs = 1u << std::min(log2Bands, std::min(log2Workers, uint32_t(std::bit_width(kMaxWorkerRecords - 1)) - 1));
    plan.bandsPerJob = plan.bands / plan.jobs;
    return plan;
}

bool readInputToCpu(NativeInputImage& record, GpuContext& gpu, const GpuTextureRef& lease) {
    GpuTextureRef* decoded = isBlockFormat(lease.texture->desc.format) ? decodedBlocks(gpu, *lease.texture) : nullptr;
    if (isBlockFormat(lease.texture->desc.format) && decoded == nullptr) return false;
    const GpuTextureRef& source = decoded != nullptr ? *decoded : lease;
    const GpuTexture& texture = *source.texture;
    const GpuPixelFormat format = texture.desc.format;
    const uint32_t type = componentTypeOf(format);
    const uint32_t kind = type >= ComponentType_Half ? 3 : type;
    const uint32_t channels = source.channelMask == 15 ? 4 : 1;
    const GpuPixelFormat copyFormat = makeFormat(kind == 3 ? ComponentType_Float : kind, channels);
    const uint32_t log2Width = texture.desc.log2Width, log2Height = texture.desc.log2Height;
    void* pixels = hostMalloc(*gpu.context, textureByteSize(copyFormat, log2Width, log2Height), 16);
    if (pixels != nullptr) {
        const PixelLayout layout{uint8_t(log2Width), uint8_t(log2Height), copyFormat, 0, 0, ChannelOrder_Unset};
        readTexture(gpu.backend, *source.texture, source.channelMask, static_cast<uint8_t*>(pixels), layout,
                    uint8_t(channels == 4 ? 15 : 1));
    }
    if (decoded != nullptr) releaseTexture(gpu.textures, decoded);
    if (pixels == nullptr) return false;
    std::memset(&record, 0, sizeof record);
    record.pixels = pixels;
    record.image = pixels;
    record.width = float(1u << log2Width);
    record.height = float(1u << log2Height);
    record.isFloat = kind;
    record.widthMask = record.widthMaskAgain = (1u << log2Width) - 1;
    record.heightMask = record.heightMaskAgain = (1u << log2Height) - 1;
    record.log2Width = log2Width;
    return true;
}

bool prepareCpuInputs(GpuContext& gpu, KorvalithHandle_& handle, uint32_t node, const CpuInputList& list,
                      CpuInputRecords& out) {
    out = CpuInputRecords{};
    const uint32_t count = list.nodes != nullptr ? list.count : 0;
    if (count == 0) return true;
    void* memory = hostMalloc(*handle.context, uint64_t(count) * sizeof(NativeInputImage), 16);
    if (memory == nullptr) return false;
    out.records = static_cast<NativeInputImage*>(memory);
    for (uint32_t i = 0; i < count; ++i) {
        NativeInputImage& record = out.records[i];
        const GpuTextureRef* lease = inputLease(handle, node, list, i);
        if (lease == nullptr) {
            fillZeroRecord(record);
        } else if (!readInputToCpu(record, gpu, *lease)) {
            out.count = i;
            freeCpuInputs(*handle.context, out);
            return false;
        }
        out.count = i + 1;
    }
    const uint64_t address = reinterpret_cast<uint64_t>(out.records);
    std::memcpy(handle.graph.mainState.call.valueBlock + native::DynamicValueWord_ImageRecords, &address,
                sizeof address);
    return true;
}

bool prepareCpuInputs(GpuContext& gpu, KorvalithHandle_& handle, const NodeEvalFrame& frame, CpuInputRecords& out) {
    const PixelProgramParams& program = frame.params->pixelProgram;
    return prepareCpuInputs(gpu, handle, frame.node, {program.valueOutputs, program.valueOutputCount}, out);
}

void freeCpuInputs(KorvalithContext_& context, CpuInputRecords& inputs) {
    for (uint32_t i = 0; i < inputs.count; ++i)
        if (inputs.records[i].pixels != kZeroTexels) hostFree(context, const_cast<void*>(inputs.records[i].image));
    if (inputs.records != nullptr) hostFree(context, inputs.records);
    inputs = CpuInputRecords{};
}

GpuTextureRef* renderPixelProgramOnCpu(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc,
                                       uint32_t nativeFunction) {
    KorvalithHandle_* handle = gpu.currentHandle;
    if (handle == nullptr || handle->graph.mainState.call.valueBlock == nullptr ||
        !hasNativeFunction(handle->graph.mainState, nativeFunction))
        return nullptr;
    const PixelProgramParams& program = frame.params->pixelProgram;
    handle->graph.mainState.call.seed = program.seed;
    CpuInputRecords inputs;
    if (!prepareCpuInputs(gpu, *handle, frame, inputs)) return nullptr;
    StagedLevel staged = stageLevel(gpu, desc);
    GpuTextureRef* result = nullptr;
    if (staged.lease != nullptr) {
        const bool colour = channelCountOf(staged.layout.format) == 4;
        if (computeLevel(gpu, *handle, staged, colour, nativeFunction, program.seed)) {
            result = commitLevel(gpu, staged, desc);
        } else {
            endTextureAccess(*staged.lease->texture, gpu.backend, 0);
            releaseTexture(gpu.textures, staged.lease);
        }
    }
    freeCpuInputs(*handle->context, inputs);
    return result;
}

void evaluateValueProgram(GpuContext& gpu, NodeEvalFrame& frame, uint32_t* values) {
    KorvalithHandle_* handle = gpu.currentHandle;
    if (handle == nullptr) return;
    const PixelProgramParams& program = frame.params->pixelProgram;
    NativeStateBlock& state = handle->graph.mainState;
    if (state.call.valueBlock == nullptr || !hasNativeFunction(state, program.program)) return;
    state.call.seed = program.seed;
    CpuInputRecords inputs;
    if (!prepareCpuInputs(gpu, *handle, frame, inputs)) return;
    // Value programs compute at (0, 0).
    std::memset(state.call.valueBlock + native::DynamicValueWord_PixelX, 0, 8);
    if (const float* results = evalNativeFunction(state, program.program)) {
        const uint32_t words = std::min(program.outputForm, kMaxProgramValueWords);
        std::memcpy(values, results, 4 * size_t(words));
    }
    freeCpuInputs(*handle->context, inputs);
}

} // namespace korvalith::engine::gpu
