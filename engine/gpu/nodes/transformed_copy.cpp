#include "engine/gpu/nodes/transformed_copy.h"

#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_programs.h"

namespace korvalith::engine::gpu {

bool drawTransformedPass(GpuContext& gpu, PassTarget& target, const PassInput& input,
                         const CopyTransform* transform) {
    GpuProgram* program = getProgram(gpu.programs, 0, BuiltinProgram_TransformedCopy);
    if (program == nullptr || input.lease == nullptr) return false;
    UniformWriter writer(gpu.backend, *program);
    writer.set(0, input.weights, 4);
    writer.set(1, transform != nullptr ? *transform : kIdentityTransform);
    PassInput bound = input;
    bound.slot = 0;
    drawNodePass(target, *program, &bound, 1);
    return true;
}

GpuTextureRef* renderTransformedCopy(GpuContext& gpu, GpuTextureDesc desc, PassInput& input,
                                     const CopyTransform* transform, const PixelRect* rect) {
    const CopyTransform& matrix = transform != nullptr ? *transform : kIdentityTransform;
    return drawProgramPass(gpu, desc, BuiltinProgram_TransformedCopy, &input, 1, {rect},
                           [&](UniformWriter& writer) { writer.set(1, matrix); });
}

} // namespace korvalith::engine::gpu
