/*
 * Runs one image kernel job on the calling thread and again through a CPU engine context with a
 * chosen number of workers, then compares the output bytes. On both paths the job is created from
 * the kernel id and writeJobWords then puts the set-up's words over it. The inline bytes are the
 * expectation: bandInvariant takes them, makes new JobImages for each worker count, and runInBands
 * finishes the queue before the output is read.
 */
#include "tests/support/band_invariance.h"

#include "engine/cpu/cpu_image_jobs.h"
#include "engine/cpu/cpu_images.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

namespace korvalith::testing {

// The images of one run: a fresh output filled with 0xCD, and the
// caller's inputs as they are: kernels only read their inputs, and copies
// of large images for every run are what made the checks slow under the
// thread sanitizer.
class JobImages {
public:
    explicit JobImages(const KernelJobSetup& setup)
        : output_(setup.output.log2Width, setup.output.log2Height, setup.output.format) {
        for (size_t i = 0; i < setup.inputs.size(); ++i) inputs_[i] = const_cast<test::OwnedImage*>(setup.inputs[i]);
    }

    test::OwnedImage& output() { return output_; }
    test::OwnedImage* input(size_t i) { return inputs_[i]; }
    std::vector<uint8_t> outputBytes() const { return {output_.bytes(), output_.bytes() + output_.size()}; }
    std::span<const uint8_t> outputView() const { return {output_.bytes(), output_.size()}; }

private:
    test::OwnedImage output_;
    std::array<test::OwnedImage*, 3> inputs_{};
};

namespace {

using engine::TiledImage;

// Called once the job is set up, so these words replace what the set-up left there, while the
// dispatch flags still come from the kernel id. Words past kImageJobParamWords are dropped, and a
// short list leaves zeros behind it.
void writeJobWords(engine::ImageJob& job, const KernelJobSetup& setup) {
    std::memset(job.params, 0, sizeof job.params);
    std::copy_n(setup.words.begin(), std::min<size_t>(setup.words.size(), engine::kImageJobParamWords), job.params);
    job.edgeMode = setup.tilingWord;
    if (setup.kernelOverride != nullptr) job.kernel = setup.kernelOverride;
}

::testing::AssertionResult sameBytes(std::span<const uint8_t> inline_, std::span<const uint8_t> banded,
                                     uint32_t workers, uint32_t pixelBytes) {
    // memcmp and mismatch below take their length from inline_ alone, so unequal sizes must stop
    // here.
    if (inline_.size() != banded.size())
        return ::testing::AssertionFailure() << "output sizes differ with " << workers << " workers";
    // One comparison of the whole block first: byte by byte is slow under
    // the thread sanitizer, and only a failure needs the byte.
    if (std::memcmp(inline_.data(), banded.data(), inline_.size()) == 0) return ::testing::AssertionSuccess();
    const auto [at, _] = std::mismatch(inline_.begin(), inline_.end(), banded.begin());
    if (at == inline_.end()) return ::testing::AssertionSuccess();
    // With 4-byte pixels, byte 13 is reported as pixel 3. The int casts make the stream print
    // numbers, as a uint8_t would print as a character.
    const size_t byte = size_t(at - inline_.begin());
    return ::testing::AssertionFailure() << "with " << workers << " workers byte " << byte << " (pixel "
                                         << byte / pixelBytes << ") is " << int(banded[byte]) << ", inline "
                                         << int(inline_[byte]);
}

} // namespace

std::unique_ptr<test::OwnedImage> runKernelJobInlineImage(const KernelJobSetup& setup) {
    if (setup.kernelOverride == nullptr) test::registerKernelsOnce();
    auto output = std::make_unique<test::OwnedImage>(setup.output.log2Width, setup.output.log2Height,
                                                     setup.output.format);
    auto job = std::make_unique<engine::ImageJob>();
    auto record = [&](size_t i) {
        return setup.inputs[i] != nullptr ? const_cast<test::OwnedImage*>(setup.inputs[i])->get() : nullptr;
    };
    engine::initImageJob(*job, setup.kernel, output->get(), record(0), record(1), record(2));
    engine::computeDispatchFlags(*job);
    writeJobWords(*job, setup);
    engine::runImageJobInline(*job);
    return output;
}

std::vector<uint8_t> runKernelJobInline(const KernelJobSetup& setup) {
    const std::unique_ptr<test::OwnedImage> output = runKernelJobInlineImage(setup);
    return {output->bytes(), output->bytes() + output->size()};
}

std::vector<uint32_t> bandWorkerCounts(uint32_t contextWorkers) {
    // 8 workers give 1, 2, 8; 2 give 1, 2; 0 or 1 give just 1, so no count is run twice.
    std::vector<uint32_t> counts = {1};
    if (contextWorkers >= 2) counts.push_back(2);
    if (contextWorkers > 2) counts.push_back(contextWorkers);
    return counts;
}

std::vector<uint8_t> BandInvarianceTest::runKernelJobInBands(const KernelJobSetup& setup, uint32_t workers) {
    JobImages images(setup);
    runInBands(setup, workers, images);
    return images.outputBytes();
}

void BandInvarianceTest::runInBands(const KernelJobSetup& setup, uint32_t workers, JobImages& images) {
    useWorkers(workers);
    // Small test images too run in bands, not inline.
    cpu().inlineChainTileJobs = 0;
    // Records of the context's pool over the run's own memory: the job
    // holds references on them, the pixels are never the engine's to free.
    auto record = [&](test::OwnedImage* image) -> TiledImage* {
        if (image == nullptr) return nullptr;
        const TiledImage& shape = image->image();
        TiledImage* made = engine::createImage(cpu().imagePool, *context, shape.log2Width, shape.log2Height,
                                               shape.format);
        if (made != nullptr) engine::setImagePixels(*made, image->bytes());
        return made;
    };
    TiledImage* output = record(&images.output());
    TiledImage* inputs[3] = {record(images.input(0)), record(images.input(1)), record(images.input(2))};
    engine::ImageJob* job = engine::createImageJob(*handle, setup.kernel, output, inputs[0], inputs[1], inputs[2]);
    // EXPECT rather than ASSERT: a missing job must not return early, since the records below
    // still have to be released and the queue finished.
    EXPECT_NE(job, nullptr) << "kernel id 0x" << std::hex << setup.kernel;
    if (job != nullptr) {
        writeJobWords(*job, setup);
        engine::queueImageJob(*handle, *job);
    }
    release(output);
    for (TiledImage* input : inputs) release(input);
    // The workers write straight into the memory of `images`, so the queue must be finished before
    // the caller reads or destroys the output.
    engine::finishImageJobs(*handle);
}

::testing::AssertionResult BandInvarianceTest::bandInvariant(const KernelJobSetup& setup) {
    // The inline run is done once and serves every worker count; the temporary vector lives until
    // the call returns, which keeps the span valid.
    return bandInvariant(setup, runKernelJobInline(setup));
}

::testing::AssertionResult BandInvarianceTest::bandInvariant(const KernelJobSetup& setup,
                                                             std::span<const uint8_t> expected) {
    // 16 bits per pixel has log2 4, giving 16 / 8 = 2 bytes. Below 8 bits the division gives 0,
    // and the floor of 1 keeps sameBytes from dividing by zero.
    const uint32_t pixelBytes = std::max<uint32_t>(1, (1u << engine::log2BitsPerPixel(setup.output.format)) / 8);
    for (const uint32_t workers : bandWorkerCounts(context->workerCount)) {
        // A new output for each count: bytes that a run skips cannot match through values left by
        // the previous count.
        JobImages images(setup);
        runInBands(setup, workers, images);
        const ::testing::AssertionResult same = sameBytes(expected, images.outputView(), workers, pixelBytes);
        if (!same) return same;
    }
    return ::testing::AssertionSuccess();
}

} // namespace korvalith::testing
