// The framework's callbacks registered on the engine context (slots 2, 4, 5,
// 6, 9, 10 and 11) and on the linker context (UID collisions). They run on
// the render thread (allocation: on any engine thread) and let no exception
// escape into the engine or the linker.
#pragma once

#include "korvalith/engine_api.h"
#include "korvalith/linker_api.h"

extern "C" {

void vantorelDetailsEngineCallbackOutputCompleted(KorvalithHandle_* handle, uint32_t output, uint64_t jobUserValue);
void vantorelDetailsEngineCallbackJobCompleted(KorvalithHandle_* handle, uint64_t jobUserValue);
void vantorelDetailsEngineCallbackInputImageLock(KorvalithHandle_* handle, uint64_t inputUserValue, uint32_t input,
                                                 void** imageCell, const KorvalithInputImageDesc* wanted);
void vantorelDetailsEngineCallbackInputImageUnlock(KorvalithHandle_* handle, uint64_t inputUserValue,
                                                   uint32_t input, void* image);
void vantorelDetailsEngineCallbackCacheEvict(KorvalithHandle_* handle, uint32_t flags, uint32_t id, void* buffer,
                                             uint64_t size);
void* vantorelDetailsEngineCallbackMalloc(uint64_t size, uint64_t alignment);
void vantorelDetailsEngineCallbackFree(void* pointer);
void vantorelDetailsLinkerCallbackUIDCollision(KorvalithLinkerHandle_* linkerHandle,
                                               KorvalithLinkerUIDCollisionType type, uint32_t previousUid,
                                               uint32_t newUid);
}
