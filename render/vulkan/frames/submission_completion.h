// Finishing a submission slot on a device: whether the GPU has reached the
// slot's completion waits, waiting for it, and finishing it (readbacks
// completed, then the frame context recycled). The IQVRDeviceRenderer
// operations of the same names; userData is the device state. Only the
// framework's completion thread calls them.
#pragma once

#include <cstdint>

namespace korvalith::render::vulkan {

inline constexpr uint32_t submissionSlotCount = 64;

uint32_t isSubmissionComplete(void* deviceState, uint32_t submissionSlot);
void waitSubmission(void* deviceState, uint32_t submissionSlot);
void finishSubmission(void* deviceState, uint32_t submissionSlot);

} // namespace korvalith::render::vulkan
