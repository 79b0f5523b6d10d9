// Draw, DrawIndexed and Dispatch: the command's pipeline variant is bound
// for the open pass, then its resource lists, its input assembly and its
// push constants, and the work is recorded. A command whose pipeline or
// resource lists cannot be bound records nothing further.
#include "render/vulkan/commands/command_execution.h"

#include "render/vulkan/pipelines/pipeline_binding.h"
#include "render/vulkan/resources/input_assembly.h"
#include "render/vulkan/resources/resource_payloads.h"
#include "render/vulkan/ray_tracing/shader_binding_tables.h"

namespace korvalith::render::vulkan {

namespace {

// The pass pipelines are built for now: none outside a pass.
QVRVulkanPipelineTarget currentTarget(const QVRVulkanExecutionContext& context) {
    const QVRVulkanOpenRenderPass& pass = context.renderPass;
    if (!pass.pass || !pass.payload)
        return {VK_NULL_HANDLE, 0, 1};
    return {pass.compatible, pass.payload->colourCount, pass.samples};
}

// The payload's entries follow its fixed part and its two counts; the
// push bytes follow the entries.
struct CommandBindings {
    uint32_t entryCount;
    const QVRResourceListEntry* entries;
    const uint8_t* pushData;
    uint32_t pushByteCount;
};

template <typename Payload>
CommandBindings bindingsOf(const Payload& payload) {
    const QVRResourceListEntry* entries = qvrBindingEntries(payload.entryCount);
    return {payload.entryCount, entries, reinterpret_cast<const uint8_t*>(entries + payload.entryCount),
            qvrPushByteCount(payload.entryCount)};
}

// Every push-constant range of the bound pipeline must lie within the
// bytes the command carries: a shorter payload would have the range read
// past its end. False (logged every time) when one does not.
bool pushRangesFit(const QVRVulkanExecutionContext& context, const CommandBindings& bindings, const char* command) {
    const QVRVulkanPipeline& pipeline = *context.binding.bound;
    for (uint32_t i = 0; i < pipeline.pushConstantRangeCount; ++i) {
        const VkPushConstantRange& range = pipeline.pushConstantRanges[i];
        if (uint64_t{range.offset} + range.size > bindings.pushByteCount) {
            logVulkan(QVRLogLevel_Error, "%s skipped: push constants [%u, %u) beyond the %u bytes given", command,
                      range.offset, range.offset + range.size, bindings.pushByteCount);
            return false;
        }
    }
    return true;
}

// Every push-constant range of the bound pipeline, from the push bytes at
// the range's own offset (pushRangesFit has checked them).
void pushConstants(const QVRVulkanExecutionContext& context, VkCommandBuffer commandBuffer, const uint8_t* data) {
    const QVRVulkanPipeline& pipeline = *context.binding.bound;
    for (uint32_t i = 0; i < pipeline.pushConstantRangeCount; ++i) {
        const VkPushConstantRange& range = pipeline.pushConstantRanges[i];
        vkCmdPushConstants(commandBuffer, pipeline.layout, range.stageFlags, range.offset, range.size,
                           data + range.offset);
    }
}

// The vertex-input key of an input assembly (its vertex layout), or
// noVertexInput without one. False (logged) when the handle does not
// resolve.
bool vertexInputKey(const QVRVulkanExecutionContext& context, QVRResourceHandle inputAssembly, uint32_t& key) {
    key = noVertexInput;
    if (!inputAssembly)
        return true;
    const auto* assembly =
        findPayload<QVRVulkanInputAssembly>(*context.state, inputAssembly, QVRLayeredResourceType_InputAssembly);
    if (!assembly)
        return false;
    if (assembly->vertexLayout < noVertexInput)
        key = static_cast<uint32_t>(assembly->vertexLayout);
    return true;
}

// Binds all a draw needs; the command buffer to draw on, or null.
VkCommandBuffer prepareDraw(QVRVulkanExecutionContext& context, QVRResourceHandle pipeline, uint32_t stateBlock,
                            QVRResourceHandle inputAssembly, const CommandBindings& bindings) {
    uint32_t key;
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    if (!commandBuffer || !vertexInputKey(context, inputAssembly, key) ||
        !bindPipeline(context, commandBuffer, pipeline, key, stateBlock, bindings.entryCount, currentTarget(context)) ||
        !pushRangesFit(context, bindings, "Draw") ||
        !bindResourceLists(context, commandBuffer, bindings.entryCount, bindings.entries))
        return VK_NULL_HANDLE;
    bindInputAssembly(context, commandBuffer, inputAssembly);
    pushConstants(context, commandBuffer, bindings.pushData);
    return commandBuffer;
}

} // namespace

void drawCommand(QVRVulkanExecutionContext& context, const void* payload) {
    const auto& draw = *static_cast<const QVRDrawPayload*>(payload);
    if (VkCommandBuffer commandBuffer =
            prepareDraw(context, draw.pipeline, draw.stateBlock, draw.inputAssembly, bindingsOf(draw)))
        vkCmdDraw(commandBuffer, draw.vertexCount, draw.instanceCount, draw.firstVertex, draw.firstInstance);
}

void drawIndexedCommand(QVRVulkanExecutionContext& context, const void* payload) {
    const auto& draw = *static_cast<const QVRDrawIndexedPayload*>(payload);
    if (VkCommandBuffer commandBuffer =
            prepareDraw(context, draw.pipeline, draw.stateBlock, draw.inputAssembly, bindingsOf(draw)))
        vkCmdDrawIndexed(commandBuffer, draw.indexCount, draw.instanceCount, draw.firstIndex, draw.vertexOffset,
                         draw.firstInstance);
}

// Dispatches are recorded outside render passes, with no vertex input and
// state block 0.
void dispatchCommand(QVRVulkanExecutionContext& context, const void* payload) {
    const auto& dispatch = *static_cast<const QVRDispatchPayload*>(payload);
    if (!outsideRenderPass(context, "Dispatch"))
        return;
    const CommandBindings bindings = bindingsOf(dispatch);
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    if (!commandBuffer ||
        !bindPipeline(context, commandBuffer, dispatch.pipeline, noVertexInput, 0, bindings.entryCount,
                      currentTarget(context)) ||
        !pushRangesFit(context, bindings, "Dispatch") ||
        !bindResourceLists(context, commandBuffer, bindings.entryCount, bindings.entries))
        return;
    pushConstants(context, commandBuffer, bindings.pushData);
    vkCmdDispatch(commandBuffer, dispatch.groupCountX, dispatch.groupCountY, dispatch.groupCountZ);
}

// Rays are traced outside render passes with the table's regions, on
// devices that enabled ray-tracing pipelines only. Only ray-generation
// index 0 is meaningful: the region is passed unchanged whatever the index.
void traceRaysCommand(QVRVulkanExecutionContext& context, const void* payload) {
    if (!context.state->rayTracingPipeline)
        return;
    const auto& trace = *static_cast<const QVRTraceRaysPayload*>(payload);
    const auto* table = findPayload<QVRVulkanShaderBindingTable>(*context.state, trace.shaderBindingTable,
                                                                 QVRLayeredResourceType_ShaderBindingTable);
    if (!table || !outsideRenderPass(context, "TraceRays"))
        return;
    const CommandBindings bindings = bindingsOf(trace);
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    if (!commandBuffer ||
        !bindPipeline(context, commandBuffer, trace.pipeline, 0, 0, bindings.entryCount, currentTarget(context)) ||
        !pushRangesFit(context, bindings, "TraceRays") ||
        !bindResourceLists(context, commandBuffer, bindings.entryCount, bindings.entries))
        return;
    pushConstants(context, commandBuffer, bindings.pushData);
    vkCmdTraceRaysKHR(commandBuffer, &table->regions[ShaderBindingRegion_RayGeneration],
                      &table->regions[ShaderBindingRegion_Miss], &table->regions[ShaderBindingRegion_Hit],
                      &table->regions[ShaderBindingRegion_Callable], trace.width, trace.height, trace.depth);
}

} // namespace korvalith::render::vulkan
