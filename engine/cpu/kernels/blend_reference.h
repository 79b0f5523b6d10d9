// Plain scalar reference of every blend kernel: one pixel and one channel
// at a time, from the closed formulas, without SIMD tricks. Tests and
// benchmarks run it in place of the registered kernel (same job, same
// cursor) and compare the outputs bit for bit. Never registered.
#pragma once

#include "engine/core/image_job.h"

namespace korvalith::engine {

// Mode and working format come from the job's kernel id (slot = mode x 4 +
// variant); the four empty slots do nothing, like noopImageKernel.
void blendReferenceKernel(TileCursor* cursor);

} // namespace korvalith::engine
