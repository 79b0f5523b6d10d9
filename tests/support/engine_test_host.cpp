/*
 * Acts as an engine's host: it answers the engine's callbacks, pushes inputs and outputs, and
 * copies finished mip levels into tightly packed vectors. The callbacks are static, so they look
 * up their host by handle address in a map that a mutex guards; a handle must therefore be
 * attached before it renders. Level buffers handed out during a render stay in the host until
 * collect reads them, whereas levels in the engine's own block are read from there and the block
 * is then released. An observer of a handle is told of its renders, inputs and taken outputs after
 * the engine calls were made.
 */
#include "tests/support/engine_test_host.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace korvalith::testing {

namespace {

// One level's geometry as the host expects it: units (pixels or blocks)
// per row and rows.
struct LevelGeometry {
    uint32_t width, height;
    uint64_t rowBytes;
    uint32_t rows;
};

// Each level halves the size but never drops below one pixel or one block. A 256x256 texture with
// 16-byte blocks has 2x2 pixels at level 7, which still takes one block: 16 bytes in one row. The
// shift is capped at 31 because shifting a 32-bit value by 32 or more is undefined.
LevelGeometry levelGeometry(const KorvalithTexture_& texture, uint32_t level) {
    const uint32_t width = std::max(1u, uint32_t(texture.width) >> std::min(level, 31u));
    const uint32_t height = std::max(1u, uint32_t(texture.height) >> std::min(level, 31u));
    const bool blocks = isBlockFormat(texture.pixelFormat);
    const uint32_t columns = blocks ? std::max(1u, width / 4) : width;
    const uint32_t rows = blocks ? std::max(1u, height / 4) : height;
    return {width, height, uint64_t(columns) * deliveredUnitBytes(texture.pixelFormat), rows};
}

// Which host each handle was attached to. The callbacks cannot ask the
// handle for its user data: they do not know which engine's handle it is.
std::mutex attachedMutex;
// Built on first use. Hold attachedMutex for as long as the returned reference is used, as attach,
// hostOf and the destructor do.
std::map<KorvalithHandle_*, EngineTestHost*>& attachedHosts() {
    static std::map<KorvalithHandle_*, EngineTestHost*> hosts;
    return hosts;
}

} // namespace

bool isBlockFormat(uint32_t pixelFormat) { return (pixelFormat & 3) != 0; }

uint32_t deliveredUnitBytes(uint32_t pixelFormat) {
    // The mask drops bits 0x20 and 0x80, so formats that differ only in those bits share a size.
    switch (pixelFormat & 0x5F) {
    case KorvalithPixelFormat_DXT1:
    case KorvalithPixelFormat_ATI1: return 8;
    case KorvalithPixelFormat_DXT2:
    case KorvalithPixelFormat_DXT3:
    case KorvalithPixelFormat_DXT4:
    case KorvalithPixelFormat_DXT5:
    case KorvalithPixelFormat_ATI2: return 16;
    case KorvalithPixelFormat_L8: return 1;
    case KorvalithPixelFormat_L16:
    case KorvalithPixelFormat_L16F: return 2;
    case KorvalithPixelFormat_RGBA16:
    case KorvalithPixelFormat_RGBA16F: return 8;
    case KorvalithPixelFormat_L32F: return 4;
    case KorvalithPixelFormat_RGBA32F: return 16;
    default: return 4; // RGBA8, and the three-channel formats delivered as RGBA8
    }
}

// An empty level or a pixel of the wrong size gives false, so a level that delivered nothing
// cannot pass for a match.
bool RenderedLevel::uniform(const std::vector<uint8_t>& pixelBytes) const {
    if (pixelBytes.size() != unitBytes || bytes.empty()) return false;
    for (size_t offset = 0; offset < bytes.size(); offset += unitBytes)
        if (std::memcmp(bytes.data() + offset, pixelBytes.data(), unitBytes) != 0) return false;
    return true;
}

// The function table is kept by reference and the context by pointer. Both must outlive the host,
// since the destructor calls the engine once more.
EngineTestHost::EngineTestHost(const EngineFunctions& engine, KorvalithContext_* context)
    : engine_(engine), context_(context) {
    engine_.contextSetCallback(context, KorvalithCallbackSlot_OutputMalloc,
                                reinterpret_cast<KorvalithCallbackFn>(onOutputMalloc));
    engine_.contextSetCallback(context, KorvalithCallbackSlot_OutputCompleted,
                                reinterpret_cast<KorvalithCallbackFn>(onOutputCompleted));
    engine_.contextSetCallback(context, KorvalithCallbackSlot_JobCompleted,
                                reinterpret_cast<KorvalithCallbackFn>(onJobCompleted));
}

EngineTestHost::~EngineTestHost() {
    for (uint32_t slot : {KorvalithCallbackSlot_OutputMalloc, KorvalithCallbackSlot_OutputCompleted,
                          KorvalithCallbackSlot_JobCompleted})
        engine_.contextSetCallback(context_, slot, nullptr);
    const std::lock_guard lock(attachedMutex);
    // Entries are found by host, not by handle, because one host may have attached several
    // handles.
    std::erase_if(attachedHosts(), [this](const auto& entry) { return entry.second == this; });
}

void EngineTestHost::attach(KorvalithHandle_* handle) {
    observers_.erase(handle);
    engine_.handleSetUserData(handle, this);
    const std::lock_guard lock(attachedMutex);
    attachedHosts()[handle] = this;
}

void EngineTestHost::observe(KorvalithHandle_* handle, HandleObserver* observer) {
    if (observer == nullptr) observers_.erase(handle);
    else observers_[handle] = observer;
}

void EngineTestHost::clearRecords() {
    completed_.clear();
    requests_.clear();
    jobsCompleted_.clear();
}

// Throws std::out_of_range for a handle that was not attached or whose host is gone. The lock
// covers the lookup only.
EngineTestHost& EngineTestHost::hostOf(KorvalithHandle_* handle) {
    const std::lock_guard lock(attachedMutex);
    return *attachedHosts().at(handle);
}

void* EngineTestHost::onOutputMalloc(KorvalithHandle_* handle, uint64_t jobUserValue, uint32_t output,
                                     uint32_t level, uint64_t* rowBytes, uint64_t levelBytes, uint64_t alignment) {
    EngineTestHost& host = hostOf(handle);
    // Recorded before the policy is applied, so refused requests are listed too, with the pitch
    // the engine proposed.
    host.requests_.push_back({output, level, jobUserValue, *rowBytes, levelBytes, alignment});
    const BufferPolicy& policy = host.policy_;
    if (!policy.provide || (policy.failFromLevel != 0 && level >= policy.failFromLevel)) return nullptr;
    // The row count has to come from the proposed pitch, before padding is added. With 64 bytes
    // per row, 1024 level bytes and a padding of 32, there are 16 rows, the pitch becomes 96 and
    // the buffer 1536 bytes. The engine learns the new pitch through rowBytes.
    const uint64_t rows = *rowBytes != 0 ? levelBytes / *rowBytes : 0;
    *rowBytes += policy.pitchPadding;
    Buffer& buffer = host.buffers_[BufferKey{handle, output, level}];
    buffer.bytes = AlignedBytes(rows * *rowBytes);
    buffer.pitch = *rowBytes;
    return buffer.bytes.data();
}

void EngineTestHost::onOutputCompleted(KorvalithHandle_* handle, uint32_t output, uint64_t jobUserValue) {
    hostOf(handle).completed_.emplace_back(output, jobUserValue);
}

void EngineTestHost::onJobCompleted(KorvalithHandle_* handle, uint64_t userValue) {
    hostOf(handle).jobsCompleted_.push_back(userValue);
}

KorvalithErrorCode EngineTestHost::render(KorvalithHandle_* handle, std::span<const uint32_t> outputs,
                                          uint64_t userValue) {
    const std::vector<uint32_t> list(outputs.begin(), outputs.end());
    const KorvalithErrorCode pushed =
        engine_.handlePushOutputs(handle, 0, list.data(), uint32_t(list.size()), userValue);
    // A failed push returns before the start, and the observer hears nothing. A failed start is
    // still reported to it.
    if (pushed != KorvalithErrorCode_None) return pushed;
    const KorvalithErrorCode started = engine_.handleStart(handle, 0);
    if (const auto observer = observers_.find(handle); observer != observers_.end())
        observer->second->rendered(list, userValue);
    return started;
}

KorvalithErrorCode EngineTestHost::setInput(KorvalithHandle_* handle, uint32_t input, uint32_t type,
                                            std::initializer_list<float> values) {
    uint32_t words[4] = {};
    // Relies on the enum's order: each type from Integer2 upward is taken as an integer type.
    const bool integer = type == KorvalithIOType_Integer || type >= KorvalithIOType_Integer2;
    uint32_t i = 0;
    for (float value : values) {
        if (i == 4) break;
        // The step through int32_t keeps negative values defined: -1.0 becomes 0xFFFFFFFF, while
        // converting a negative float straight to unsigned is undefined. Values after the fourth
        // are ignored and unset words stay zero.
        if (integer) words[i++] = uint32_t(int32_t(value));
        else std::memcpy(&words[i++], &value, 4);
    }
    const KorvalithErrorCode pushed = engine_.handlePushSetInput(handle, 0, input, type, words, nullptr);
    if (const auto observer = observers_.find(handle); observer != observers_.end())
        observer->second->inputSet(input, type, values);
    return pushed;
}

RenderedOutput EngineTestHost::takeOutput(KorvalithHandle_* handle, uint32_t output) {
    KorvalithTexture_ texture{};
    RenderedOutput rendered;
    if (engine_.handleGetOutputs(handle, 0, output, 1, &texture) == KorvalithErrorCode_None)
        rendered = collect(handle, output, texture);
    // The observer is told even when the engine had no output to give; it then sees a result
    // without levels.
    if (const auto observer = observers_.find(handle); observer != observers_.end())
        observer->second->taken(output, rendered);
    return rendered;
}

RenderedOutput EngineTestHost::collect(KorvalithHandle_* handle, uint32_t output, const KorvalithTexture_& texture) {
    RenderedOutput rendered;
    rendered.texture = texture;
    // A null block pointer is the sign that the levels were written to this host's buffers.
    rendered.hostBuffers = texture.buffer == nullptr;
    uint64_t blockOffset = 0;
    for (uint32_t level = 0; level < texture.mipCount; ++level) {
        const LevelGeometry geometry = levelGeometry(texture, level);
        RenderedLevel& copy = rendered.levels.emplace_back();
        copy.width = geometry.width;
        copy.height = geometry.height;
        copy.unitBytes = deliveredUnitBytes(texture.pixelFormat);
        copy.bytes.resize(geometry.rowBytes * geometry.rows);
        const uint8_t* source = nullptr;
        if (rendered.hostBuffers) {
            const auto found = buffers_.find(BufferKey{handle, output, level});
            // Without a buffer the level is still listed, with its size, zeroed bytes and a pitch
            // of 0.
            if (found == buffers_.end()) continue;
            source = found->second.bytes.data();
            copy.pitch = found->second.pitch;
        } else {
            source = static_cast<const uint8_t*>(texture.buffer) + blockOffset;
            copy.pitch = geometry.rowBytes;
            // In the engine's block the levels follow each other without gaps, so the next one
            // starts where this one's packed rows end.
            blockOffset += geometry.rowBytes * geometry.rows;
        }
        // Copies row by row because the source pitch may include padding that the packed copy
        // leaves out.
        for (uint32_t row = 0; row < geometry.rows; ++row)
            std::memcpy(copy.bytes.data() + row * geometry.rowBytes, source + row * copy.pitch, geometry.rowBytes);
    }
    // Must come after the copying above, which reads from the block.
    if (!rendered.hostBuffers) engine_.contextTextureRelease(context_, &rendered.texture);
    // Runs for engine blocks as well: buffers may have been handed out for the first levels before
    // a later level was refused. Other outputs of the handle keep theirs.
    for (auto it = buffers_.begin(); it != buffers_.end();) {
        if (std::get<0>(it->first) == handle && std::get<1>(it->first) == output) it = buffers_.erase(it);
        else ++it;
    }
    return rendered;
}

} // namespace korvalith::testing
