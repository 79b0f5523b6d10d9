/* The framework's memory service (IQVRMemory) and its sub-tables. */
#ifndef KORVALITH_RENDER_QVR_MEMORY_H
#define KORVALITH_RENDER_QVR_MEMORY_H

#include "korvalith/render/qvr_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A general allocator; userData is the first argument of each function. A
 * realloc to newSize 0 frees and gives null. */
typedef struct QVRAllocator {
    void* (*alloc)(void* userData, uint64_t size, uint32_t align);
    void* (*realloc)(void* userData, void* pointer, uint64_t oldSize, uint64_t newSize);
    void (*free)(void* userData, void* pointer);
    void* userData;
} QVRAllocator;

typedef struct QVRVirtualMemory {
    /* Null when the system refuses the reservation. */
    void* (*reserveMemory)(uint64_t size);
    void (*commitMemory)(void* address, uint64_t size);
    void (*releaseMemory)(void* base);
} QVRVirtualMemory;

/* An arena lives in a caller buffer whose first 32 bytes are its header
 * (growth size, then the buffer's QVRArenaChunk words). */
typedef struct QVRStackArena {
    void (*initArena)(void* buffer, uint64_t bufferSize);
    void (*releaseArena)(void* arena);
    void* (*arenaAlloc)(void* arena, uint64_t size, uint32_t align);
    char* (*arenaPrintf)(void* arena, const char* format, ...);
} QVRStackArena;

/* Header of an arena's buffer and of every extra chunk (data follows). */
typedef struct QVRArenaChunk {
    uint64_t bytesLeft;
    char* current;
    struct QVRArenaChunk* link;
} QVRArenaChunk;

/* Caller-owned, 64 bytes. The first four words form a QVRAllocator, so a
 * pointer to the object serves wherever one is expected; userData points to
 * the state words. */
typedef struct QVRLinearAllocator {
    void* (*alloc)(void* userData, uint64_t size, uint32_t align);
    void* (*realloc)(void* userData, void* pointer, uint64_t oldSize, uint64_t newSize);
    void (*free)(void* userData, void* pointer);
    void* userData;
    void (*resetLinearAllocator)(struct QVRLinearAllocator* allocator);
    /* Normal variant: current pointer, page tag, bytes left in the current
     * block. Debug variant: the page tag only, in state[0]. */
    uint64_t state[3];
} QVRLinearAllocator;

typedef struct QVRLinearAllocatorFactory {
    void (*initLinearAllocator)(QVRLinearAllocator* storage);
} QVRLinearAllocatorFactory;

typedef struct QVRPageHeap {
    void* (*allocTaggedPages)(uint64_t tag, uint64_t size);
    void (*freeTaggedPages)(uint64_t tag);
    uint64_t (*newPageTag)(void);
    uint32_t (*pageHeapBlockSize)(void);
} QVRPageHeap;

/* IQVRMemory: the active variant's sub-tables. */
typedef struct IQVRMemory {
    const QVRAllocator* allocator;
    const QVRVirtualMemory* virtualMemory;
    const QVRStackArena* stackArena;
    const QVRLinearAllocatorFactory* linearAllocatorFactory;
    const QVRPageHeap* pageHeap;
} IQVRMemory;

#define QVR_DEBUG_ALLOCATOR_VARIABLE "QVR_DEBUG_ALLOCATOR"

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(QVRAllocator) == 32);
static_assert(offsetof(QVRAllocator, userData) == 24);
static_assert(sizeof(QVRVirtualMemory) == 24);
static_assert(sizeof(QVRStackArena) == 32);
static_assert(sizeof(QVRArenaChunk) == 24);
static_assert(sizeof(QVRLinearAllocator) == 64);
static_assert(offsetof(QVRLinearAllocator, resetLinearAllocator) == 32);
static_assert(offsetof(QVRLinearAllocator, state) == 40);
static_assert(sizeof(QVRLinearAllocatorFactory) == 8);
static_assert(sizeof(QVRPageHeap) == 32);
static_assert(sizeof(IQVRMemory) == QVRInterfaceSize_IQVRMemory);
static_assert(offsetof(IQVRMemory, pageHeap) == 32);
#endif

#endif
