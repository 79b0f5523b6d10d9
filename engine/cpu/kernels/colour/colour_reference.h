// Plain scalar references of the colour kernels (kinds 7, 8, 9, 10, 14 and
// 28): one pixel and one channel at a time, from the closed formulas. Tests
// and benchmarks run them in place of the registered kernel (same job, same
// cursor) and compare the outputs bit for bit. Never registered.
//
// They assume a job that fits (images of the kernel's formats and sizes,
// tables of the kernel's size): what the kernels do with any other job is
// tested against zeros. Float steps whose form a compiler may choose (max,
// min, truncation) go through scalar_lane_ops.h, so the references compute
// what the kernels compute on the engine's threads at any optimisation
// level.
#pragma once

#include "engine/core/image_job.h"

namespace korvalith::engine {

// Each dispatches on the slot of the job's kernel id and computes phase-4
// tiles only (a setup phase of the kernel leaves nothing they read).
void gradientMapReferenceKernel(TileCursor* cursor);
void curvesReferenceKernel(TileCursor* cursor);
void grayscaleReferenceKernel(TileCursor* cursor);
void hslReferenceKernel(TileCursor* cursor);
void channelShuffleReferenceKernel(TileCursor* cursor);
void levelsReferenceKernel(TileCursor* cursor);

} // namespace korvalith::engine
