// Stack arenas: scratch memory laid in a caller buffer, overflowing into
// chunks of the general allocator (normal variant) or into debug page blocks
// of the arena's own tag (debug variant).
#include "render/memory/formatting.h"
#include "render/memory/memory_service.h"
#include "render/memory/page_heap.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace korvalith::render {
namespace {

// The header at the start of the caller's buffer.
struct ArenaHeader {
    uint64_t growthSize;
    QVRArenaChunk buffer; // buffer.link: the newest extra chunk
};
static_assert(sizeof(ArenaHeader) == 32);

constexpr uint64_t chunkHeaderBytes = sizeof(QVRArenaChunk);

bool tryServe(QVRArenaChunk& chunk, uint64_t size, uint64_t align, void*& result) {
    const auto at = reinterpret_cast<uint64_t>(chunk.current);
    const uint64_t gap = (align - at % align) % align;
    if (size > chunk.bytesLeft || gap > chunk.bytesLeft - size)
        return false;
    result = chunk.current + gap;
    chunk.current += gap + size;
    chunk.bytesLeft -= gap + size;
    return true;
}

void initArena(void* buffer, uint64_t bufferSize) {
    auto* header = static_cast<ArenaHeader*>(buffer);
    header->growthSize = bufferSize;
    // A buffer no larger than the header serves nothing from itself.
    const uint64_t left = bufferSize > sizeof(ArenaHeader) ? bufferSize - sizeof(ArenaHeader) : 0;
    header->buffer = {left, static_cast<char*>(buffer) + sizeof(ArenaHeader), nullptr};
}

// Every request starts with the caller's buffer; one that does not fit
// takes a fresh chunk of twice the last growth size (or size + header).
void* arenaAlloc(void* arena, uint64_t size, uint32_t align) {
    if (!isUsableAlignment(align) || size > (uint64_t{1} << 62))
        return nullptr;
    auto* header = static_cast<ArenaHeader*>(arena);
    void* result = nullptr;
    if (tryServe(header->buffer, size, align, result))
        return result;
    const QVRAllocator& heap = *activeMemory().allocator;
    for (;;) {
        if (header->growthSize > (uint64_t{1} << 62))
            return nullptr;
        header->growthSize = std::max<uint64_t>(header->growthSize * 2, 64);
        const uint64_t chunkBytes = std::max(header->growthSize, size + chunkHeaderBytes);
        auto* chunk = static_cast<QVRArenaChunk*>(heap.alloc(heap.userData, chunkBytes, 16));
        if (!chunk)
            return nullptr;
        *chunk = {chunkBytes - chunkHeaderBytes, reinterpret_cast<char*>(chunk) + chunkHeaderBytes, header->buffer.link};
        header->buffer.link = chunk;
        if (tryServe(*chunk, size, align, result))
            return result;
    }
}

void releaseArena(void* arena) {
    auto* header = static_cast<ArenaHeader*>(arena);
    const QVRAllocator& heap = *activeMemory().allocator;
    for (QVRArenaChunk* chunk = header->buffer.link; chunk;) {
        QVRArenaChunk* previous = chunk->link;
        heap.free(heap.userData, chunk);
        chunk = previous;
    }
}

// Debug variant: the buffer's first word is the arena's page tag.
void initDebugArena(void* buffer, uint64_t) { *static_cast<uint64_t*>(buffer) = newPageTag(); }

void* debugArenaAlloc(void* arena, uint64_t size, uint32_t align) {
    if (!isUsableAlignment(align))
        return nullptr;
    return debugAllocAlignedPages(*static_cast<uint64_t*>(arena), size, align);
}

void releaseDebugArena(void* arena) { debugPageHeap.freeTaggedPages(*static_cast<uint64_t*>(arena)); }

char* arenaPrintf(void* arena, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int length = formattedLength(format, arguments);
    char* text = nullptr;
    if (length >= 0) {
        const auto bytes = static_cast<uint64_t>(length) + 1;
        text = static_cast<char*>(activeMemory().stackArena->arenaAlloc(arena, bytes, 1));
        if (text)
            std::vsnprintf(text, bytes, format, arguments);
    }
    va_end(arguments);
    return text;
}

} // namespace

const QVRStackArena normalStackArena = {initArena, releaseArena, arenaAlloc, arenaPrintf};
const QVRStackArena debugStackArena = {initDebugArena, releaseDebugArena, debugArenaAlloc, arenaPrintf};

} // namespace korvalith::render
