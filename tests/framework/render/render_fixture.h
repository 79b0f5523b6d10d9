// Shared by the renderer tests: engine libraries opened with dlopen (the
// real CPU engine, and stand-ins that compute nothing), packages made with
// Debian's 7z from an assembly the test writer produces and a description
// written with the XML writer, and render callbacks that record what the
// render thread reports.
#pragma once

#include "framework/core/callbacks.h"
#include "framework/desc/package_desc.h"
#include "framework/instance/graph_instance.h"
#include "framework/render/renderer.h"
#include "framework/result/render_result.h"
#include "tests/framework/render/blend_package.h"
#include "tests/framework/render/stub_engine_log.h"
#include "tests/support/assembly_writer.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Vantorel::fixtures {

using korvalith::testing::Bytes;

// Opened once and kept open for the process (renderers bound to it may
// still be alive at the end of a test).
void* cpuEngineLibrary();
// The stand-in engine: "stub_engine", "stub_engine_no_sync_get_label" or
// "stub_engine_old" (interface version 0x10008).
void* stubEngineLibrary(const std::string& name);
StubEngineLog& stubLog(void* library);

// A 7z package of one assembly and its description.
Bytes packageArchive(const Bytes& assembly, const std::string& description);
std::unique_ptr<PackageDesc> loadPackage(const Bytes& archive);

// The level-0 bytes of an image result (rows packed).
std::vector<uint8_t> levelBytes(const RenderResultImage& image, uint32_t bytesPerPixel);
bool uniformPixels(const std::vector<uint8_t>& bytes, const void* pixel, size_t pixelBytes);

class RecordingCallbacks : public RenderCallbacks {
public:
    struct Output {
        unsigned int jobUid;
        size_t userData;
        const GraphInstance* graph;
        unsigned int outputUid;
    };

    void outputComputed(unsigned int jobUid, size_t userData, const GraphInstance* graphInstance,
                        OutputInstance* outputInstance) override;
    void jobComputed(unsigned int jobUid, size_t userData) override;
    void profileEvent(ProfileEvent event) override;
    void jobFailed(unsigned int jobUid, size_t userData, const char* reason) override;

    // Runs inside outputComputed on the render thread (before recording).
    std::function<void(OutputInstance&)> onOutput;
    // Runs inside profileEvent on the render thread: at ComputeStart just
    // before the engine runs, at ComputeEnd once it has returned and before
    // the renderer judges what it brought back.
    std::function<void(ProfileEvent)> onProfileEvent;

    std::vector<Output> outputs() const;
    std::vector<unsigned int> jobs() const;
    // (job, reason) of every jobFailed, in order.
    std::vector<std::pair<unsigned int, std::string>> failures() const;
    size_t jobCount(unsigned int jobUid) const;
    size_t links() const;
    size_t computations() const;
    // Waits (bounded) until jobComputed arrived `count` times for the uid.
    bool waitForJob(unsigned int jobUid, size_t count = 1, std::chrono::seconds limit = std::chrono::seconds(30));
    void clear();

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Output> outputs_;
    std::vector<unsigned int> jobs_;
    std::vector<std::pair<unsigned int, std::string>> failures_;
    size_t links_ = 0;
    size_t computations_ = 0;
};

RenderOptions testOptions();

} // namespace Vantorel::fixtures
