// Vulkan's two-call list queries into the backend's growable arrays, and
// lookups in the lists they fill.
#pragma once

#include "render/vulkan/growable_array.h"

#include <volk.h>

#include <cstring>

namespace korvalith::render::vulkan {

// query(count*, elements*) -> VkResult: asked for the count, then filled
// into a list of exactly that capacity (kept from an earlier fill when it
// is large enough). False when either call fails or memory runs out.
template <typename T, typename Query>
bool fillFromCountQuery(T*& list, Query query) {
    uint32_t count = 0;
    if (query(&count, nullptr) != VK_SUCCESS)
        return false;
    setArrayCount(list, 0);
    if (count == 0)
        return true;
    if (!reserveArray(list, count))
        return false;
    // The list may have shrunk between the calls: INCOMPLETE keeps what fits.
    const VkResult result = query(&count, list);
    if (result != VK_SUCCESS && result != VK_INCOMPLETE)
        return false;
    setArrayCount(list, count);
    return true;
}

inline bool listsExtension(const VkExtensionProperties* list, const char* name) {
    for (uint32_t i = 0; i < arrayCount(list); ++i)
        if (std::strcmp(list[i].extensionName, name) == 0)
            return true;
    return false;
}

} // namespace korvalith::render::vulkan
