// Executing one sorted command on the current queue's command buffer: one
// function per QVRCommandKind, found in one table. Kinds without a
// function (0, 4, 5, 7 and values above 34) do nothing.
#pragma once

#include "render/vulkan/resources/execution_context.h"

namespace korvalith::render::vulkan {

void executeCommand(QVRVulkanExecutionContext& context, QVRCommandKind kind, const void* payload);

// The command functions, by the unit that holds them. Each takes the
// kind's payload as the framework recorded it (qvr_command_payloads.h).
using QVRVulkanCommandFunction = void (*)(QVRVulkanExecutionContext& context, const void* payload);

// draw_commands.cpp
void drawCommand(QVRVulkanExecutionContext& context, const void* payload);
void drawIndexedCommand(QVRVulkanExecutionContext& context, const void* payload);
void dispatchCommand(QVRVulkanExecutionContext& context, const void* payload);
void traceRaysCommand(QVRVulkanExecutionContext& context, const void* payload);

// copy_commands.cpp
void uploadBufferCommand(QVRVulkanExecutionContext& context, const void* payload);
void uploadTextureCommand(QVRVulkanExecutionContext& context, const void* payload);
void copyBufferCommand(QVRVulkanExecutionContext& context, const void* payload);
void copyTextureCommand(QVRVulkanExecutionContext& context, const void* payload);
void copyBufferToTextureCommand(QVRVulkanExecutionContext& context, const void* payload);
void copyTextureToBufferCommand(QVRVulkanExecutionContext& context, const void* payload);
void generateMipsCommand(QVRVulkanExecutionContext& context, const void* payload);
void resolveTextureCommand(QVRVulkanExecutionContext& context, const void* payload);
void clearTextureCommand(QVRVulkanExecutionContext& context, const void* payload);

// transform_feedback_commands.cpp: only with the adapter's
// transform-feedback word.
void beginTransformFeedbackCommand(QVRVulkanExecutionContext& context, const void* payload);
void endTransformFeedbackCommand(QVRVulkanExecutionContext& context, const void* payload);

// readbacks.cpp
void readbackCommand(QVRVulkanExecutionContext& context, const void* payload);

// present_command.cpp
void presentCommand(QVRVulkanExecutionContext& context, const void* payload);

// Copies, clears and readbacks are recorded outside render passes: inside
// one they are logged (once per process) and dropped. True when no pass
// is open.
bool outsideRenderPass(const QVRVulkanExecutionContext& context, const char* command);

// For tests: the once-per-process messages may be logged again.
void resetCommandLogOnce();

} // namespace korvalith::render::vulkan
