// Physical devices as adapter records: enumeration (once per module life),
// the filling of one record, and its release.
#pragma once

#include "render/vulkan/devices/vulkan_state.h"

namespace korvalith::render::vulkan {

void enumerateAdapters(uint32_t* count, QVRAdapterDesc* descs);

// Fills a zeroed record; false when memory for its lists ran out.
bool queryAdapter(QVRVulkanAdapter& adapter, VkPhysicalDevice physicalDevice);
// Frees the record's lists (null lists are skipped).
void releaseAdapter(QVRVulkanAdapter& adapter);

bool adapterListsExtension(const QVRVulkanAdapter& adapter, const char* name);

} // namespace korvalith::render::vulkan
