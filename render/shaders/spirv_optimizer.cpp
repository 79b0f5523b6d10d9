#include "render/shaders/spirv_optimizer.h"

#include "render/shaders/fixup/uniform_struct_opaque_fixup.h"
#include "render/shaders/shader_messages.h"

#include <spirv-tools/optimizer.hpp>

namespace korvalith::render {
namespace {

spv_target_env environmentOf(uint32_t stage) {
    return stage & QVRShaderStage_Spirv14Mask ? SPV_ENV_VULKAN_1_1_SPIRV_1_4 : SPV_ENV_VULKAN_1_1;
}

constexpr const char* kOpaqueFixupFlag = "--uniform-struct-opaque-fixup";

// One optimiser run over `words` with the passes of `flags` (the library's
// own) and the validator off. An unknown flag fails the run with the
// library's message.
bool runLibraryFlags(std::vector<uint32_t>& words, const QVRShaderSourceDesc2& desc,
                     const std::vector<std::string>& flags) {
    spvtools::Optimizer optimizer(environmentOf(desc.stage));
    optimizer.SetMessageConsumer(
        [&desc](spv_message_level_t, const char*, const spv_position_t&, const char* message) {
            reportShaderMessage(desc, message);
        });
    if (!optimizer.RegisterPassesFromFlags(flags)) return false;
    spvtools::OptimizerOptions options;
    options.set_run_validator(false);
    std::vector<uint32_t> optimized;
    if (!optimizer.Run(words.data(), words.size(), &optimized, options))
        return false;
    words.swap(optimized);
    return true;
}

bool runOpaqueFixup(std::vector<uint32_t>& words, const QVRShaderSourceDesc2& desc) {
    const auto consume = [&desc](spv_message_level_t, const char* text) { reportShaderMessage(desc, text); };
    return spirv::runUniformStructOpaqueFixup(words, 0, environmentOf(desc.stage), consume) !=
           spirv::PassStatus::Failure;
}

} // namespace

bool optimizerRuns(uint32_t options) {
    return !(options & QVRShaderOption_KeepDebugInfo) || (options & QVRShaderOption_RelaxedVulkanRules) ||
           !(options & QVRShaderOption_NoOptimization);
}

bool runOptimizerFlags(std::vector<uint32_t>& words, const QVRShaderSourceDesc2& desc,
                       const std::vector<std::string>& flags) {
    // The fixup rewrites the words between optimiser runs: the packaged
    // library's flag parser cannot be given a pass of ours. The library's
    // flags around it run as one run each side.
    std::vector<std::string> library;
    for (const std::string& flag : flags) {
        if (flag != kOpaqueFixupFlag) {
            library.push_back(flag);
            continue;
        }
        if (!library.empty() && !runLibraryFlags(words, desc, library)) return false;
        library.clear();
        if (!runOpaqueFixup(words, desc)) return false;
    }
    return library.empty() || runLibraryFlags(words, desc, library);
}

bool optimizeShaderWords(std::vector<uint32_t>& words, const QVRShaderSourceDesc2& desc) {
    const uint32_t options = desc.options;
    std::vector<std::string> flags;
    if (!(options & QVRShaderOption_NoOptimization))
        flags.emplace_back(options & QVRShaderOption_OptimizeSize ? "-Os" : "-O");
    if (options & QVRShaderOption_RelaxedVulkanRules) flags.emplace_back(kOpaqueFixupFlag);
    if (!(options & QVRShaderOption_KeepDebugInfo)) flags.emplace_back("--strip-debug");
    return runOptimizerFlags(words, desc, flags);
}

} // namespace korvalith::render
