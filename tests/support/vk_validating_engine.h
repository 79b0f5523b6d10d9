// What the test-only Vulkan engine library with the validation layer on
// (vk_validating_engine.cpp) exports besides the engine's interface.
#pragma once

#include <cstdint>

extern "C" {

typedef void (*KorvalithLayerMessageFn)(void* userData, const char* message);

// Hands each layer message kept since the last call to `each` (which may be
// null), forgets them, and returns how many there were.
typedef uint32_t (*KorvalithTakeLayerMessagesFn)(KorvalithLayerMessageFn each, void* userData);
uint32_t korvalithTestingTakeLayerMessages(KorvalithLayerMessageFn each, void* userData);

} // extern "C"

// The name tests look the function up by.
inline constexpr const char* kTakeLayerMessagesName = "korvalithTestingTakeLayerMessages";
