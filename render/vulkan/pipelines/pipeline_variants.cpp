#include "render/vulkan/pipelines/pipeline_variants.h"

#include "render/vulkan/growable_array.h"

namespace korvalith::render::vulkan {

void releasePipelineVariants(QVRVulkanDeviceState& state) {
    for (uint32_t i = 0; i < arrayCount(state.pipelines); ++i)
        vkDestroyPipeline(state.device, state.pipelines[i], nullptr);
    releaseArray(state.pipelines);
    releaseHashMap(state.pipelineMap);
}

} // namespace korvalith::render::vulkan
