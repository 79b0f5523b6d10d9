// The mock backend: textures in CPU memory, programs as records of what
// was asked, passes recorded instead of drawn.
#include "tests/support/mock_gpu_backend.h"

#include "engine/gpu/gpu_context.h"
#include "engine/gpu/gpu_pixels.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_programs.h"
#include "engine/gpu/gpu_texture_pool.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvalith::engine::gpu {

// Completes the type so that deviceState below can be an object. The functions here take or return
// it by reference and do not read its field.
struct GpuDeviceState {
    uint32_t unused;
};

} // namespace korvalith::engine::gpu

namespace korvalith::testing {

using namespace engine::gpu;

MockGpuBackend& mockGpuBackend() {
    // Built on first use, with the format caps filled in before any caller sees it. Later resets
    // assign to this same object, so a reference taken earlier stays valid.
    static MockGpuBackend backend = [] {
        MockGpuBackend made;
        made.caps = vulkanFormatCaps();
        return made;
    }();
    return backend;
}

// Clears the logs and counters and also undoes useOpenGlRules and the failure switches. Texture
// and buffer storage hangs on the objects themselves and is not freed here; one destroyed after a
// reset counts in the new counters.
void resetMockGpuBackend() {
    mockGpuBackend() = MockGpuBackend{};
    mockGpuBackend().caps = vulkanFormatCaps();
}

FormatCaps vulkanFormatCaps() {
    FormatCaps caps;
    std::fill(std::begin(caps.usage), std::end(caps.usage), uint8_t(0xFF));
    // Index 1 is type 0, column 1 in the type * 4 + column order that openGlFormatCaps fills: the
    // one entry that supports no usage.
    caps.usage[1] = 0;
    return caps;
}

FormatCaps openGlFormatCaps() {
    FormatCaps caps{};
    // Sets columns 0 and 2 of each type, that is indices 0, 2, 4 and so on to 14; the rest stay
    // zero from the initialiser and support no usage.
    for (uint32_t type = 0; type < 4; ++type) {
        caps.usage[type * 4 + 0] = 0xFF;
        caps.usage[type * 4 + 2] = 0xFF;
    }
    return caps;
}

// Replaces the traits and caps and leaves logs, counters and failure switches alone. Call it after
// a reset, which would undo it, and before textures are made, since the pixel layouts read the
// traits anew at each call.
void useOpenGlRules() {
    MockGpuBackend& mock = mockGpuBackend();
    mock.traits = GpuBackendTraits{96, TexturePoolRules_OpenGL, ChannelOrder_BGRA, true, 0};
    mock.caps = openGlFormatCaps();
}

} // namespace korvalith::testing

namespace korvalith::engine::gpu {

using korvalith::testing::MockClear;
using korvalith::testing::MockDraw;
using korvalith::testing::mockGpuBackend;

namespace {

GpuDeviceState deviceState;
// Not touched by resetMockGpuBackend, so textures made before and after a reset still have
// different ids.
uint32_t nextTextureId = 1;

// Logs names in call order. Some functions, such as mapTextureLevel and destroyProgram, do not
// log, so their absence from the list proves nothing.
void record(const char* operation) { mockGpuBackend().calls.emplace_back(operation); }

// The cast is unchecked: the texture must really be a MockTexture, whose size is asserted below to
// fit the engine's record.
MockTexture& mockOf(GpuTexture& texture) { return static_cast<MockTexture&>(texture); }

// Stops at 0 instead of wrapping below it, so the short side of a texture stays one pixel: 8 x 2
// has log2 sizes 3 and 1, and level 2 has 1 and 0.
uint32_t levelLog2(uint32_t log2Size, uint32_t level) { return log2Size - std::min(log2Size, level); }

uint64_t levelBytes(const GpuTextureDesc& desc, uint32_t level) {
    return textureByteSize(desc.format, levelLog2(desc.log2Width, level), levelLog2(desc.log2Height, level));
}

// Levels lie back to back, largest first. With levels of 64, 16 and 4 bytes, level 2 starts at 80;
// passing the level count, 3, gives the total of 84.
uint64_t levelOffset(const GpuTextureDesc& desc, uint32_t level) {
    uint64_t offset = 0;
    for (uint32_t i = 0; i < level; ++i) offset += levelBytes(desc, i);
    return offset;
}

PixelLayout levelLayout(const GpuTextureDesc& desc, uint32_t level) {
    PixelLayout layout{};
    layout.log2Width = uint8_t(levelLog2(desc.log2Width, level));
    layout.log2Height = uint8_t(levelLog2(desc.log2Height, level));
    layout.format = desc.format;
    layout.srgb = desc.flags & kTextureDescSrgb;
    // The pitch follows from the level's own width, not that of level 0, because each level is
    // stored tightly by itself.
    layout.rowPitch = textureRowPitch(desc.format, layout.log2Width);
    layout.channelOrder = resolveChannelOrder(desc.format, 0, gpuBackendTraits().rgba8Order);
    return layout;
}

uint8_t* programBlock(GpuProgram& program) { return program.blockSize != 0 ? program.block : nullptr; }

// A draw leaves the pass open only when asked to, once.
void endPass(PassTarget& target) {
    // KeepOpen is used up by turning into Open. A first draw with KeepOpen leaves Open set; a
    // second one without it clears Open. Callers that record whether the pass was open must read
    // the flag before this.
    if ((target.flags & PassFlag_KeepOpen) != 0)
        target.flags = uint16_t((target.flags & ~PassFlag_KeepOpen) | PassFlag_Open);
    else
        target.flags &= uint16_t(~PassFlag_Open);
}

static_assert(sizeof(MockTexture) <= 96, "a mock texture fits the OpenGL engine's records");

} // namespace

const GpuBackendTraits& gpuBackendTraits() { return mockGpuBackend().traits; }
GpuDeviceState& gpuDeviceState() { return deviceState; }
void releaseDeviceState(GpuDeviceState&) { ++mockGpuBackend().deviceReleases; }
uint32_t maxTextureLog2Size(const GpuDeviceState&, uint32_t dimension) {
    return dimension == 2 ? mockGpuBackend().maxLog2Size : 0;
}
void waitGpuIdle(GpuDeviceState&) { ++mockGpuBackend().idleWaits; }
int64_t deviceMemoryLimit(const GpuDeviceState&) { return -1; }

bool createTextureObject(GpuTexture& texture, GpuBackendRecord&, GpuTextureDesc desc) {
    record("createTextureObject");
    // The attempt is already logged here, so a forced failure shows in the calls but not in
    // texturesCreated, and the texture gets no storage.
    if (mockGpuBackend().failTextureObjects) return false;
    MockTexture& mock = mockOf(texture);
    const uint32_t levels = textureLevelCount(desc);
    mock.storageBytes = levelOffset(desc, levels);
    // The trailing parentheses zero the bytes, so a new texture has defined contents. The texture
    // owns the array until destroyTextureObject.
    mock.storage = new uint8_t[mock.storageBytes]();
    mock.id = nextTextureId++;
    ++mockGpuBackend().texturesCreated;
    return true;
}

void destroyTextureObject(GpuTexture& texture, GpuBackendRecord&) {
    record("destroyTextureObject");
    delete[] mockOf(texture).storage;
    // With the pointer cleared, mapTextureLevel returns null for a destroyed texture instead of an
    // address in freed memory.
    mockOf(texture).storage = nullptr;
    ++mockGpuBackend().texturesDestroyed;
}

uint8_t* mapTextureLevel(GpuTexture& texture, GpuBackendRecord&, TextureAccess, PixelLayout* layout,
                         uint32_t level) {
    // Tested before anything is written, so on a null return the caller's layout is unchanged.
    if (level >= textureLevelCount(texture.desc) || mockOf(texture).storage == nullptr) return nullptr;
    if (layout != nullptr) *layout = levelLayout(texture.desc, level);
    return mockOf(texture).storage + levelOffset(texture.desc, level);
}

// Nothing to write back: mapTextureLevel hands out the storage itself, and writes are in place at
// once.
void endTextureAccess(GpuTexture&, GpuBackendRecord&, uint32_t) {}

GpuTextureRef* commitStagedTexture(GpuBackendRecord& backend, uint8_t usage, GpuTextureRef& staged) {
    record("commitStagedTexture");
    GpuTextureDesc desc = staged.texture->desc;
    desc.usage = usage & kDeviceMemoryUsage;
    const uint32_t channels = uint32_t(std::popcount(staged.channelMask));
    // The copy below overwrites whole texels, so another lease's channels in the same texture
    // would be lost; hence the exclusive request. The staged lease is not released here.
    GpuTextureRef* lease = acquireTexture(*backend.textures, desc, channels | kExclusiveLease, nullptr, 0);
    if (lease == nullptr) return nullptr;
    // The smaller storage bounds the raw copy, which covers the mip levels too and converts
    // nothing.
    const uint64_t bytes = std::min(mockOf(*lease->texture).storageBytes, mockOf(*staged.texture).storageBytes);
    std::memcpy(mockOf(*lease->texture).storage, mockOf(*staged.texture).storage, bytes);
    return lease;
}

void readTexture(GpuBackendRecord&, GpuTexture& texture, uint8_t sourceMask, uint8_t* destination,
                 const PixelLayout& destinationLayout, uint8_t destinationMask) {
    record("readTexture");
    // Reads level 0, which starts at the beginning of the storage.
    convertPixels(destination, destinationLayout, destinationMask, mockOf(texture).storage,
                  levelLayout(texture.desc, 0), sourceMask, gpuBackendTraits().rgba8Order);
}

GpuTextureRef* uploadImage(GpuBackendRecord& backend, uint8_t usage, uint8_t dimension, const uint8_t* source,
                           const PixelLayout& sourceLayout, uint8_t sourceMask) {
    record("uploadImage");
    const uint32_t channels = uint32_t(std::popcount(uint32_t(sourceMask)));
    GpuPixelFormat wanted = sourceLayout.format;
    // A mask that leaves out channels of the source format, such as 0b0100 of four, asks for a
    // single-channel texture instead of one with unused channels.
    if (sourceMask != fullChannelMask(channelCountOf(wanted))) wanted = singleChannelOf(wanted);
    GpuTextureDesc desc{};
    desc.log2Width = sourceLayout.log2Width;
    desc.log2Height = sourceLayout.log2Height;
    desc.dimension = dimension;
    desc.usage = usage & uint8_t(~GpuUsage_CpuStaging);
    // The usage must be set before this call, because the format is chosen among those that
    // support it.
    desc.format = nearestSupportedFormat(backend.caps, wanted, desc.usage);
    desc.mipCount = (usage & GpuUsage_Mipmapped) != 0 ? 0 : 1;
    GpuTextureRef* lease = acquireTexture(*backend.textures, desc, channels, nullptr, 0);
    if (lease == nullptr) return nullptr;
    GpuTexture& texture = *lease->texture;
    // A single channel goes to whichever channel the pool leased, and the others in that texture
    // keep their contents. With lease mask 0b0010, the source channel lands in the second one.
    // Larger uploads fill the whole format.
    const uint32_t dstMask = channels == 1 ? lease->channelMask : fullChannelMask(channelCountOf(desc.format));
    convertPixels(mockOf(texture).storage, levelLayout(texture.desc, 0), dstMask, source, sourceLayout, sourceMask,
                  gpuBackendTraits().rgba8Order);
    // Must follow the conversion, since the smaller levels derive from level 0. The same mask
    // limits them to the leased channel.
    if ((texture.desc.usage & GpuUsage_Mipmapped) != 0) buildMipChainCpu(backend, texture, dstMask);
    return lease;
}

GpuTextureRef* ensureTextureUsage(GpuBackendRecord&, uint8_t, GpuTextureRef& lease) {
    record("ensureTextureUsage");
    // The lease comes back as it is, with no usage added and no new texture.
    return &lease;
}

bool acquirePassTarget(PassTarget& target, GpuBackendRecord& backend, GpuTextureDesc desc,
                       GpuTextureRef* const* avoid, uint32_t count) {
    record("acquirePassTarget");
    // Reset first, so after a failed lease the target holds just the backend and the request, with
    // no stale texture from an earlier use.
    target = PassTarget{};
    target.backend = &backend;
    target.requested = desc;
    // Counted before the format may be replaced: a request for one channel still leases one
    // channel when the nearest supported format has four.
    const uint32_t channels = channelCountOf(desc.format);
    desc.usage |= GpuUsage_RenderTarget;
    desc.format = nearestSupportedFormat(backend.caps, desc.format, desc.usage);
    GpuTextureRef* lease = acquireTexture(*backend.textures, desc, channels, avoid, count);
    if (lease == nullptr) return false;
    target.texture = lease->texture;
    target.lease = lease;
    target.channelMask = lease->channelMask;
    return true;
}

// The colour is recorded but no pixel is written, so the texture's storage keeps its old bytes.
// The pass ends by the same rule as after a draw.
void clearTarget(PassTarget& target, const float (&colour)[4]) {
    record("clearTarget");
    MockClear clear{target.texture, target.channelMask, {colour[0], colour[1], colour[2], colour[3]}};
    mockGpuBackend().clears.push_back(clear);
    endPass(target);
}

void fillTargetByDraw(PassTarget&, const float (&)[4]) { record("fillTargetByDraw"); }

void drawCopyPass(GpuBackendRecord&, PassTarget& target, GpuTexture&, uint8_t, const CopyTransform*,
                  const SamplerState*) {
    record("drawCopyPass");
    endPass(target);
}

void prepareInputSampler(GpuBackendRecord&, PassInput& input) {
    record("prepareInputSampler");
    // Draws copy their inputs, so a recorded input shows by this 1 that its sampler was prepared
    // at the time of the draw.
    input.deviceSampler = 1;
}

void releaseInputSampler(GpuBackendRecord&, PassInput& input) {
    record("releaseInputSampler");
    input.deviceSampler = 0;
}

uint8_t* programUniformBlock(GpuBackendRecord&, GpuProgram& program) { return programBlock(program); }

int32_t programMemberOffset(const GpuProgram& program, uint32_t member) {
    const BuiltinProgramLayout* layout = builtinProgramLayout(program.fragment);
    // The index is tested before it reaches the members array, and an entry without a name counts
    // as no member.
    if (layout == nullptr || member >= kMaxProgramMembers || layout->members[member].name == nullptr) return -1;
    return layout->members[member].offset;
}

uint32_t programBlockSize(const GpuProgram& program) { return program.blockSize; }

void drawNodePass(PassTarget& target, GpuProgram& program, const PassInput* inputs, uint32_t inputCount) {
    record("drawNodePass");
    MockDraw draw{};
    draw.fragment = program.fragment;
    draw.vertex = program.vertex;
    // Block and inputs are copied, because the caller may refill them for the next draw while the
    // record is kept.
    draw.block.assign(program.block, program.block + program.blockSize);
    draw.inputs.assign(inputs, inputs + inputCount);
    draw.target = target.texture;
    draw.channelMask = target.channelMask;
    draw.scissor[0] = target.x0;
    draw.scissor[1] = target.y0;
    draw.scissor[2] = target.x1;
    draw.scissor[3] = target.y1;
    // Read before endPass changes the flag: it is true when this draw had to open the pass itself.
    draw.openedPass = (target.flags & PassFlag_Open) == 0;
    mockGpuBackend().draws.push_back(draw);
    endPass(target);
}

void drawDynamicProgramPass(PassTarget& target, GpuProgram& program, const PassInput* inputs, uint32_t inputCount,
                            const DynamicProgramValues&) {
    record("drawDynamicProgramPass");
    // Block and scissor stay empty and zero for dynamic programs, and the values passed in are not
    // recorded.
    MockDraw draw{};
    draw.fragment = program.fragment;
    draw.vertex = program.vertex;
    draw.inputs.assign(inputs, inputs + inputCount);
    draw.target = target.texture;
    draw.channelMask = target.channelMask;
    draw.openedPass = (target.flags & PassFlag_Open) == 0;
    mockGpuBackend().draws.push_back(draw);
    endPass(target);
}

GpuVertexShader* buildVertexShader(ProgramTable&, uint32_t index) {
    record("buildVertexShader");
    if (mockGpuBackend().failPrograms) return nullptr;
    ++mockGpuBackend().vertexShadersBuilt;
    return new GpuVertexShader{index};
}

void destroyVertexShader(ProgramTable&, GpuVertexShader& shader) { delete &shader; }

GpuProgram* buildProgram(ProgramTable&, uint32_t vertexIndex, uint32_t fragmentIndex) {
    record("buildProgram");
    if (mockGpuBackend().failPrograms) return nullptr;
    ++mockGpuBackend().programsBuilt;
    auto* program = new GpuProgram{};
    program->fragment = fragmentIndex;
    program->vertex = vertexIndex;
    // The fragment index must have a built-in layout; the result is used without a null test.
    program->blockSize = builtinProgramLayout(fragmentIndex)->blockSize;
    return program;
}

void destroyProgram(ProgramTable&, GpuProgram& program) {
    ++mockGpuBackend().programsDestroyed;
    delete &program;
}

GpuProgram* createDynamicProgram(ProgramTable&, uint32_t vertexIndex, const DynamicShaderSource& source) {
    record("createDynamicProgram");
    const std::string& rejected = mockGpuBackend().rejectedShaderText;
    // Matches the beginning of the text, so a test can have one shader refused whatever follows
    // that prefix.
    if (std::string_view(source.text, source.textLength).starts_with(rejected)) return nullptr;
    ++mockGpuBackend().dynamicProgramsBuilt;
    auto* program = new GpuProgram{};
    program->fragment = 0xFFFFFFFF;
    program->vertex = vertexIndex;
    // Clamped to the program's own array, so that code reading blockSize bytes of it stays inside.
    program->blockSize = std::min(source.uniformBlockSize, uint32_t(sizeof(program->block)));
    return program;
}

void destroyDynamicProgram(ProgramTable&, GpuProgram& program) {
    ++mockGpuBackend().dynamicProgramsDestroyed;
    delete &program;
}

static_assert(sizeof(MockBuffer) <= 96, "a mock buffer fits the OpenGL engine's records");

bool createBufferObject(GpuBuffer& buffer, GpuBackendRecord&, uint32_t capacity, uint32_t) {
    record("createBufferObject");
    if (mockGpuBackend().failBuffers) return false;
    auto& mock = static_cast<MockBuffer&>(buffer);
    mock.storage = new uint8_t[capacity]();
    mock.mapped = false;
    ++mockGpuBackend().buffersCreated;
    return true;
}

void destroyBufferObject(GpuBuffer& buffer, GpuBackendRecord&) {
    delete[] static_cast<MockBuffer&>(buffer).storage;
    ++mockGpuBackend().buffersDestroyed;
}

void openTargetPass(PassTarget& target) {
    record("openTargetPass");
    target.flags |= PassFlag_Open;
}

void closeTargetPass(PassTarget& target) {
    record("closeTargetPass");
    // Follows the same rule as a draw, so a pending KeepOpen turns into Open here as well.
    endPass(target);
}

bool preparePatternDrawing(GpuContext& gpu) {
    record("preparePatternDrawing");
    if (getVertexShader(gpu.programs, 2) == nullptr) return false;
    // Set after the shader lookup has succeeded, so a failure leaves the flag clear. Bit 0 stands
    // for pattern drawing and bit 1 for vector drawing, each prepared on its own.
    gpu.instancingFlags |= 1;
    return true;
}

bool prepareVectorDrawing(GpuContext& gpu) {
    record("prepareVectorDrawing");
    if (getVertexShader(gpu.programs, 1) == nullptr) return false;
    gpu.instancingFlags |= 2;
    return true;
}

uint8_t* mapInstanceBuffer(GpuBackendRecord&, GpuBuffer& buffer) {
    record("mapInstanceBuffer");
    auto& mock = static_cast<MockBuffer&>(buffer);
    // A buffer can be mapped once at a time: a second call before the unmap gets null and leaves
    // mappedBuffers unchanged.
    if (mockGpuBackend().failMappings || mock.mapped) return nullptr;
    mock.mapped = true;
    ++mockGpuBackend().mappedBuffers;
    return mock.storage;
}

void unmapInstanceBuffer(GpuBackendRecord&, GpuBuffer& buffer) {
    record("unmapInstanceBuffer");
    auto& mock = static_cast<MockBuffer&>(buffer);
    // A buffer that is not mapped is ignored, which keeps mappedBuffers in step with the
    // successful mappings.
    if (!mock.mapped) return;
    mock.mapped = false;
    --mockGpuBackend().mappedBuffers;
}

namespace {

void submitMockBatch(InstanceBatchWalk& walk, InstanceBatcher& batcher, uint32_t key, bool image) {
    korvalith::testing::MockInstanceDraw draw{key, image, batcher.current, {}, walk.blendCodes[key & 1]};
    const auto count = size_t(batcher.writePosition - batcher.start) / kInstanceBytes;
    draw.instances.resize(count);
    // The instances must be copied before endInstanceMapping, as they lie in the mapped buffer. An
    // empty batch skips the copy but is still recorded as a draw.
    if (count != 0) std::memcpy(draw.instances.data(), batcher.start, count * kInstanceBytes);
    endInstanceMapping(*walk.backend, batcher);
    mockGpuBackend().instanceDraws.push_back(std::move(draw));
    walk.backend->blendCode = walk.blendCodes[key & 1];
    // Happens last, because the record above must name the buffer that held these instances.
    if (walk.walking) flipInstanceBuffers(*walk.backend, batcher);
}

} // namespace

void drawInstanceBatch(InstanceBatchWalk& walk, InstanceBatcher& batcher, uint32_t key) {
    record("drawInstanceBatch");
    walk.bound.kind = InstanceBatchKind_Shapes;
    walk.bound.key = int32_t(key);
    submitMockBatch(walk, batcher, key, false);
}

void drawTexturedInstanceBatch(InstanceBatchWalk& walk, InstanceBatcher& batcher, uint32_t key) {
    record("drawTexturedInstanceBatch");
    // The bits above the low four are the image index, and bit 0 picks the blend code: key 0x35
    // means image 3 with blendCodes[1].
    const uint32_t image = key >> 4;
    const bool drawable = walk.images != nullptr && image < walk.imageCount && walk.images[image].lease != nullptr &&
                          walk.images[image].lease->channelMask == walk.target->channelMask;
    if (!drawable) {
        // The instances are dropped unrecorded, but the mapping is ended and the buffers flipped
        // as after a draw, so the batcher can go on. The bound state stays as it was.
        endInstanceMapping(*walk.backend, batcher);
        if (walk.walking) flipInstanceBuffers(*walk.backend, batcher);
        return;
    }
    walk.bound.kind = InstanceBatchKind_Images;
    walk.bound.key = int32_t(key);
    submitMockBatch(walk, batcher, key, true);
}

void drawInstanceBatchRun(InstanceBatchWalk& walk, InstanceBatcher* const* batchers, uint32_t count, uint32_t key,
                          bool image) {
    record("drawInstanceBatchRun");
    walk.bound.kind = image ? InstanceBatchKind_Images : InstanceBatchKind_Shapes;
    walk.bound.key = int32_t(key);
    // One draw of the batches' instances in the order given.
    korvalith::testing::MockInstanceDraw draw{key, image, count != 0 ? batchers[0]->current : nullptr, {},
                                              walk.blendCodes[key & 1], count};
    for (uint32_t i = 0; i < count; ++i) {
        InstanceBatcher& batcher = *batchers[i];
        const auto instances = size_t(batcher.writePosition - batcher.start) / kInstanceBytes;
        // Each batch is appended behind the earlier ones: with 2 and then 3 instances, the second
        // starts at index 2 and the total is 5. Unlike a single batch, the buffers are not flipped
        // afterwards.
        const size_t at = draw.instances.size();
        draw.instances.resize(at + instances);
        if (instances != 0) std::memcpy(draw.instances.data() + at, batcher.start, instances * kInstanceBytes);
        endInstanceMapping(*walk.backend, batcher);
    }
    mockGpuBackend().instanceDraws.push_back(std::move(draw));
    walk.backend->blendCode = walk.blendCodes[key & 1];
}

void endInstanceBatchState(InstanceBatchWalk& walk) {
    record("endInstanceBatchState");
    walk.bound.kind = InstanceBatchKind_None;
    walk.bound.key = -1;
}

void drawShapeStrip(PassTarget& target, GpuProgram& program, const PassInput* inputs, uint32_t inputCount,
                    const float* points, uint32_t count, bool lines) {
    record("drawShapeStrip");
    korvalith::testing::MockShapeStrip strip{};
    strip.fragment = program.fragment;
    strip.vertex = program.vertex;
    strip.block.assign(program.block, program.block + program.blockSize);
    strip.inputs.assign(inputs, inputs + inputCount);
    // A point is two floats, so 4 points copy 8.
    strip.points.assign(points, points + 2 * size_t(count));
    strip.lines = lines;
    strip.passWasOpen = (target.flags & PassFlag_Open) != 0;
    mockGpuBackend().shapeStrips.push_back(std::move(strip));
    // Sets Open without going through endPass, so strips drawn in a row share one pass until
    // something else ends it. The line above had to read the flag first.
    target.flags |= PassFlag_Open;
}

} // namespace korvalith::engine::gpu
