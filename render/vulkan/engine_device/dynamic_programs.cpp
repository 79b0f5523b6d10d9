// Generated programs of the Vulkan device layer. Not carried by this build
// yet: every generated shader is refused, so program nodes run on the CPU.
#include "render/vulkan/engine_device/device_state.h"

namespace korvalith::engine::gpu {

GpuProgram* createDynamicProgram(ProgramTable&, uint32_t, const DynamicShaderSource&) { return nullptr; }
void destroyDynamicProgram(ProgramTable&, GpuProgram&) {}
void drawDynamicProgramPass(PassTarget& target, GpuProgram&, const PassInput*, uint32_t, const DynamicProgramValues&) {
    closeTargetPass(target);
}

} // namespace korvalith::engine::gpu
