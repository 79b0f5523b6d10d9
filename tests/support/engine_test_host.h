// The host side of an engine for tests that drive it only through its
// exported functions: it installs the OutputMalloc, OutputCompleted and
// JobCompleted callbacks on a context, renders outputs of a handle
// synchronously, and hands back each output's texture with its mip levels
// copied out of the engine's block or of the buffers it gave the engine.
// The callbacks find the host of the handle they are called for, so several
// hosts may share one context. The host calls the engine through its
// function table: the linked engine's, or a loaded library's.
//
//   EngineTestHost host(context);
//   host.attach(handle);
//   host.render(handle, {0, 1});
//   RenderedOutput out = host.takeOutput(handle, 0);
//   EXPECT_TRUE(out.levels[0].uniform(expected));
#pragma once

#include "korvalith/engine_api.h"
#include "tests/support/aligned_bytes.h"
#include "tests/support/engine_functions.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

namespace korvalith::testing {

// Bytes of one pixel, or of one 4x4 block for block-compressed formats, as
// a KorvalithPixelFormat is delivered (three-channel formats as four 8-bit
// channels).
uint32_t deliveredUnitBytes(uint32_t pixelFormat);
bool isBlockFormat(uint32_t pixelFormat);

// One mip level, rows packed without padding.
struct RenderedLevel {
    uint32_t width = 0, height = 0; // in pixels
    uint32_t unitBytes = 0;
    uint64_t pitch = 0; // the pitch the level was written at
    std::vector<uint8_t> bytes;

    // Bytes of pixel (x, y) of an uncompressed level.
    // True when every pixel's bytes equal the given ones.
    bool uniform(const std::vector<uint8_t>& pixelBytes) const;
};

struct RenderedOutput {
    KorvalithTexture_ texture{};
    bool hostBuffers = false; // levels came from OutputMalloc buffers
    std::vector<RenderedLevel> levels;
};

// Told of what a host does with one handle, so that a test can do the same
// on another engine's handle and compare what each delivers.
class HandleObserver {
public:
    virtual ~HandleObserver() = default;
    // After the host pushed the job and started the handle.
    virtual void rendered(std::span<const uint32_t> outputs, uint64_t userValue) = 0;
    // After the host pushed an input's value words.
    virtual void inputSet(uint32_t input, uint32_t type, std::initializer_list<float> values) = 0;
    // After the host took an output (with no levels when it had none).
    virtual void taken(uint32_t output, const RenderedOutput& rendered) = 0;
};

class EngineTestHost {
public:
    // How OutputMalloc answers.
    struct BufferPolicy {
        bool provide = false;       // false: the callback answers null (the engine uses one block)
        uint32_t failFromLevel = 0; // with provide: answer null from this level on (0 = never)
        uint64_t pitchPadding = 0;  // bytes added to the pitch the engine proposes
    };

    EngineTestHost(const EngineFunctions& engine, KorvalithContext_* context);
    explicit EngineTestHost(KorvalithContext_* context) : EngineTestHost(linkedEngineFunctions(), context) {}
    ~EngineTestHost();
    EngineTestHost(const EngineTestHost&) = delete;
    EngineTestHost& operator=(const EngineTestHost&) = delete;

    // Makes this the host of the handle; an observer of an earlier handle
    // at the same address is forgotten.
    void attach(KorvalithHandle_* handle);
    // The observer is told of the attached handle's renders, inputs and
    // outputs from now on (null: no longer); it must outlive that.
    void observe(KorvalithHandle_* handle, HandleObserver* observer);
    void setBufferPolicy(const BufferPolicy& policy) { policy_ = policy; }

    // Pushes the outputs as one job and starts the handle synchronously;
    // returns the start's code.
    KorvalithErrorCode render(KorvalithHandle_* handle, std::initializer_list<uint32_t> outputs,
                              uint64_t userValue = 1) {
        return render(handle, std::span<const uint32_t>(outputs.begin(), outputs.size()), userValue);
    }
    KorvalithErrorCode render(KorvalithHandle_* handle, std::span<const uint32_t> outputs, uint64_t userValue = 1);
    // Pushes an input's value words: floats for the float types, the values
    // truncated to integers for the integer types.
    KorvalithErrorCode setInput(KorvalithHandle_* handle, uint32_t input, uint32_t type,
                                std::initializer_list<float> values);

    // Takes a completed output from the handle and copies its levels out;
    // the engine's block is released, the host's buffers freed. A texture
    // with no levels when the output was not completed.
    RenderedOutput takeOutput(KorvalithHandle_* handle, uint32_t output);
    // The same for a texture an encoder filled directly.
    RenderedOutput collect(KorvalithHandle_* handle, uint32_t output, const KorvalithTexture_& texture);

    // Every (output, job user value) OutputCompleted reported, in order.
    const std::vector<std::pair<uint32_t, uint64_t>>& completed() const { return completed_; }
    // Every (output, level, job user value) OutputMalloc was asked for.
    struct BufferRequest {
        uint32_t output, level;
        uint64_t userValue, pitch, levelBytes, alignment;
    };
    const std::vector<BufferRequest>& bufferRequests() const { return requests_; }
    const std::vector<uint64_t>& jobsCompleted() const { return jobsCompleted_; }
    void clearRecords();

private:
    struct Buffer {
        AlignedBytes bytes;
        uint64_t pitch = 0;
    };
    using BufferKey = std::tuple<KorvalithHandle_*, uint32_t, uint32_t>; // handle, output, level
    static void* onOutputMalloc(KorvalithHandle_* handle, uint64_t jobUserValue, uint32_t output, uint32_t level,
                                uint64_t* rowBytes, uint64_t levelBytes, uint64_t alignment);
    static void onOutputCompleted(KorvalithHandle_* handle, uint32_t output, uint64_t jobUserValue);
    static void onJobCompleted(KorvalithHandle_* handle, uint64_t userValue);
    static EngineTestHost& hostOf(KorvalithHandle_* handle);

    const EngineFunctions& engine_;
    KorvalithContext_* context_;
    BufferPolicy policy_;
    std::map<BufferKey, Buffer> buffers_; // the latest job's buffer of each level
    std::vector<std::pair<uint32_t, uint64_t>> completed_;
    std::vector<BufferRequest> requests_;
    std::vector<uint64_t> jobsCompleted_;
    std::map<KorvalithHandle_*, HandleObserver*> observers_;
};

} // namespace korvalith::testing
