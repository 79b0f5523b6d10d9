// The per-device tables handed out by queryDeviceInterface, and the device
// operations they are made of.
#pragma once

#include "render/vulkan/devices/vulkan_state.h"
#include "render/vulkan/resources/semaphores.h"
#include "render/vulkan/resources/staging_allocator.h"

namespace korvalith::render::vulkan {

IQVRDeviceRenderer deviceRendererTable(QVRVulkanDeviceState& state);
QVRVulkanMemoryStatisticsInterface memoryStatisticsTable(QVRVulkanDeviceState& state);

void attachDevice(void* userData, uint32_t layer);
void detachDevice(void* userData);

// Submission execution is devices/submission_execution.cpp, staging
// allocators and semaphore values are under resources/, completion is
// frames/submission_completion.cpp, the statistics
// memory/memory_statistics.cpp.
void executeSubmission(void* userData, uint32_t submissionSlot, uint64_t listCount, QVRCommandList* const* lists,
                       uint64_t contextCount, QVRResourceContext* const* contexts);
// For tests: "Invalid queue" may be logged again.
void resetSubmissionLogOnce();
uint32_t isSubmissionComplete(void* userData, uint32_t submissionSlot);
void waitSubmission(void* userData, uint32_t submissionSlot);
void finishSubmission(void* userData, uint32_t submissionSlot);
void getMemoryBudgets(void* userData, void* out);
void getMemoryStatistics(void* userData, void* out);

} // namespace korvalith::render::vulkan
