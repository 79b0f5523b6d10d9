/*
 * Loads engine libraries, packs and parses test packages, compares pixels and collects what the
 * render callbacks report. A test turns assembly bytes and a description into an archive, parses
 * that into a PackageDesc, renders with one of the libraries and checks the level bytes against an
 * expected pixel. The recorder's lists and counters share one mutex: callbacks change them under
 * it and getters return copies, so a test may read while rendering goes on. The two hooks are
 * called outside that mutex, so set them while no render is running.
 */
#include "tests/framework/render/render_fixture.h"

#include "tests/framework/description_fixture.h"
#include "tests/support/package_fixture.h"
#include "korvalith_test_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dlfcn.h>
#include <map>

namespace Vantorel::fixtures {

using namespace korvalith::testing;

namespace {

void* openLibrary(const std::string& path) {
    static std::mutex mutex;
    static std::map<std::string, void*> opened;
    std::lock_guard lock(mutex);
    // The reference points into the map, so the handle opened below is kept for later calls. A
    // failed open leaves null there, and the next call for that path tries again.
    void*& library = opened[path];
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a render.
    // RTLD_LOCAL keeps each library's symbols to itself, so engines exporting the same names can
    // be open together.
    if (library == nullptr) library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    return library;
}

} // namespace

void* cpuEngineLibrary() {
    void* library = openLibrary(std::string(KORVALITH_ENGINE_DIR) + "/libkorvalith_sse2_blend.so");
    // A failed expectation does not end the test, so the caller still receives the null handle.
    EXPECT_NE(library, nullptr) << dlerror();
    return library;
}

void* stubEngineLibrary(const std::string& name) {
    void* library = openLibrary(std::string(KORVALITH_STUB_ENGINE_DIR) + "/lib" + name + ".so");
    EXPECT_NE(library, nullptr) << dlerror();
    return library;
}

StubEngineLog& stubLog(void* library) {
    // The handle must come from a library that exports stubEngineLog, because the function found
    // is called at once.
    auto log = reinterpret_cast<StubEngineLogFn>(dlsym(library, "stubEngineLog"));
    return *log();
}

Bytes packageArchive(const Bytes& assembly, const std::string& description) {
    return makePackage({{"assemblies/content/0000/graph.kvxasm", assembly},
                        {"assemblies/content/0000/graph.xml", Bytes(description.begin(), description.end())}},
                       {"-m0=LZMA2"});
}

std::unique_ptr<PackageDesc> loadPackage(const Bytes& archive) {
    return std::make_unique<PackageDesc>(archive.data(), archive.size(), OutputOptions());
}

std::vector<uint8_t> levelBytes(const RenderResultImage& image, uint32_t bytesPerPixel) {
    const KorvalithTexture_& texture = image.getTexture().texture;
    const auto* bytes = static_cast<const uint8_t*>(texture.buffer);
    // The cast widens the product to size_t before multiplying: 4 x 4 pixels of 16 bytes copy 256
    // bytes. The copy stays valid after the image is destroyed.
    return std::vector<uint8_t>(bytes, bytes + size_t(texture.width) * texture.height * bytesPerPixel);
}

bool uniformPixels(const std::vector<uint8_t>& bytes, const void* pixel, size_t pixelBytes) {
    // An empty image must not pass as uniform, and a partial last pixel would make memcmp read
    // past the end. pixelBytes must not be zero.
    if (bytes.empty() || bytes.size() % pixelBytes != 0) return false;
    for (size_t at = 0; at < bytes.size(); at += pixelBytes)
        if (std::memcmp(bytes.data() + at, pixel, pixelBytes) != 0) return false;
    return true;
}

void RecordingCallbacks::outputComputed(unsigned int jobUid, size_t userData, const GraphInstance* graphInstance,
                                        OutputInstance* outputInstance) {
    // Called before the lock is taken, so the hook may use the recorder's own getters; the mutex
    // is not recursive.
    if (onOutput) onOutput(*outputInstance);
    std::lock_guard lock(mutex_);
    outputs_.push_back({jobUid, userData, graphInstance, outputInstance->mDesc.mUid});
    changed_.notify_all();
}

void RecordingCallbacks::jobComputed(unsigned int jobUid, size_t) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(jobUid);
    changed_.notify_all();
}

void RecordingCallbacks::profileEvent(ProfileEvent event) {
    if (onProfileEvent) onProfileEvent(event);
    std::lock_guard lock(mutex_);
    if (event == ProfileEvent_LinkStart) ++links_;
    if (event == ProfileEvent_ComputeStart) ++computations_;
}

void RecordingCallbacks::jobFailed(unsigned int jobUid, size_t, const char* reason) {
    // No notification is needed here, as waitForJob looks only at jobs_.
    std::lock_guard lock(mutex_);
    // Always just before the job's jobComputed.
    failures_.emplace_back(jobUid, std::string(reason));
}

std::vector<std::pair<unsigned int, std::string>> RecordingCallbacks::failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

std::vector<RecordingCallbacks::Output> RecordingCallbacks::outputs() const {
    std::lock_guard lock(mutex_);
    return outputs_;
}

std::vector<unsigned int> RecordingCallbacks::jobs() const {
    std::lock_guard lock(mutex_);
    return jobs_;
}

size_t RecordingCallbacks::jobCount(unsigned int jobUid) const {
    std::lock_guard lock(mutex_);
    return size_t(std::count(jobs_.begin(), jobs_.end(), jobUid));
}

size_t RecordingCallbacks::links() const {
    std::lock_guard lock(mutex_);
    return links_;
}

size_t RecordingCallbacks::computations() const {
    std::lock_guard lock(mutex_);
    return computations_;
}

bool RecordingCallbacks::waitForJob(unsigned int jobUid, size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so a job already reported returns at once; a
    // timeout returns false. Reports add up until clear(), so waiting for a second report of the
    // same uid needs a count of 2.
    return changed_.wait_for(lock, limit,
                             [&] { return size_t(std::count(jobs_.begin(), jobs_.end(), jobUid)) >= count; });
}

void RecordingCallbacks::clear() {
    std::lock_guard lock(mutex_);
    outputs_.clear();
    jobs_.clear();
    failures_.clear();
    links_ = 0;
    computations_ = 0;
}

RenderOptions testOptions() {
    RenderOptions options;
    options.mMemoryBudget = size_t(256) << 20;
    options.mCoresCount = 4;
    options.mMaxNodeSize = 15;
    return options;
}

} // namespace Vantorel::fixtures
