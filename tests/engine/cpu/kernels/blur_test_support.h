// Shared by the blur kernel tests: one job of a kind 1 or kind 4 kernel
// with its words and tiling word, run on the calling thread.
#pragma once

#include "tests/support/sampling_reference/blur_reference.h"
#include "tests/support/sampling_reference/test_image.h"

namespace korvalith::test {

inline void runBlurKernel(engine::ImageKernelId id, OwnedImage& output, OwnedImage& source,
                          const BlurJobWords& words) {
    InlineJob job(id, output.get(), source.get());
    for (uint32_t i = 0; i < 4; ++i) job.word(i, words.word[i]);
    job.tiling(words.tiling).run();
}

} // namespace korvalith::test
