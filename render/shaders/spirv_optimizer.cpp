#include "render/shaders/spirv_optimizer.h"

#include "render/shaders/fixup/uniform_struct_opaque_fixup.h"
#include "render/shaders/shader_messages.h"

#include <spirv-tools/optimizer.hpp>

namespace korvalith::render {
namespace {

spv_target_env environmentOf(uint32_t stage) {
    return stage & QVRShaderStage_Spirv14Mask ? SPV_ENV_VULKAN_1_1_SPIRV_1_4 : SPV_ENV_VULKAN_1_1;
}

// One optimiser run over `words` with the passes `registerPasses` adds and
// the validator off.
template <typename RegisterPasses>
bool runOptimizer(std::vector<uint32_t>& words, const QVRShaderSourceDesc2& desc, RegisterPasses registerPasses) {
    spvtools::Optimizer optimizer(environmentOf(desc.stage));
    optimizer.SetMessageConsumer(
        [&desc](spv_message_level_t, const char*, const spv_position_t&, const char* message) {
            reportShaderMessage(desc, message);
        });
    registerPasses(optimizer);
    spvtools::OptimizerOptions options;
    options.set_run_validator(false);
    std::vector<uint32_t> optimized;
    if (!optimizer.Run(words.data(), words.size(), &optimized, options))
        return false;
    words.swap(optimized);
    return true;
}

} // namespace

bool optimizerRuns(uint32_t options) {
    return !(options & QVRShaderOption_KeepDebugInfo) || (options & QVRShaderOption_RelaxedVulkanRules) ||
           !(options & QVRShaderOption_NoOptimization);
}

bool optimizeShaderWords(std::vector<uint32_t>& words, const QVRShaderSourceDesc2& desc) {
    const uint32_t options = desc.options;
    if (!(options & QVRShaderOption_NoOptimization)) {
        const bool size = options & QVRShaderOption_OptimizeSize;
        if (!runOptimizer(words, desc, [size](spvtools::Optimizer& optimizer) {
                size ? optimizer.RegisterSizePasses() : optimizer.RegisterPerformancePasses();
            }))
            return false;
    }
    if (options & QVRShaderOption_RelaxedVulkanRules) {
        const auto consume = [&desc](spv_message_level_t, const char* text) { reportShaderMessage(desc, text); };
        if (spirv::runUniformStructOpaqueFixup(words, 0, environmentOf(desc.stage), consume) ==
            spirv::PassStatus::Failure)
            return false;
    }
    if (!(options & QVRShaderOption_KeepDebugInfo))
        return runOptimizer(words, desc, [](spvtools::Optimizer& optimizer) {
            optimizer.RegisterPass(spvtools::CreateStripDebugInfoPass());
        });
    return true;
}

} // namespace korvalith::render
