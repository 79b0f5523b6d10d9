// The logger: formats each message once into a shared buffer and hands it to
// every listener, all under one mutex, so messages never interleave.
#include "render/services/logger.h"

#include "render/memory/formatting.h"
#include "render/memory/qvr_array.h"
#include "render/registry/module_lifecycle.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace korvalith::render {
namespace {

struct LoggerState {
    std::mutex mutex;
    const QVRLogListener** listeners = nullptr; // QVRArray
    char* message = nullptr;                    // QVRArray; count = length
    IQVRMemory* memory = nullptr;               // acquired after registering
};

LoggerState& logger() {
    static auto* state = new LoggerState();
    return *state;
}

// Set while this thread runs listener callbacks: a listener that logs or
// changes the list from its callback is ignored instead of deadlocking on
// the mutex it already holds.
thread_local bool delivering = false;

const QVRAllocator* allocator(const LoggerState& state) {
    if (!state.memory || !state.memory->allocator || !state.memory->allocator->realloc)
        return nullptr;
    return state.memory->allocator;
}

// Room for length + 1 characters: exactly that at first, then at least
// double.
bool reserveMessage(LoggerState& state, uint32_t length) {
    const QVRAllocator* heap = allocator(state);
    if (!heap)
        return false;
    if (!state.message)
        return resizeArray(*heap, state.message, length + 1);
    const uint32_t capacity = arrayHeader(state.message).capacity;
    if (length + 1 < capacity)
        return true;
    return resizeArray(*heap, state.message, std::max(2 * capacity, length + 1));
}

void deliver(const LoggerState& state, uint32_t level, const char* category) {
    if (!state.listeners)
        return;
    delivering = true;
    const uint32_t count = arrayHeader(state.listeners).count;
    for (uint32_t i = 0; i < count; ++i)
        state.listeners[i]->callback(state.listeners[i]->userData, level, category, state.message);
    delivering = false;
}

void log(uint32_t level, const char* category, const char* format, ...) {
    if (delivering)
        return;
    LoggerState& state = logger();
    std::lock_guard lock(state.mutex);
    if (state.message)
        arrayHeader(state.message).count = 0;
    va_list arguments;
    va_start(arguments, format);
    const int length = formattedLength(format, arguments);
    // A message that cannot be measured or stored reaches nobody: a listener
    // never sees the previous text in its place.
    const bool formatted = length >= 0 && length < INT32_MAX && reserveMessage(state, static_cast<uint32_t>(length));
    if (formatted) {
        std::vsnprintf(state.message, static_cast<size_t>(length) + 1, format, arguments);
        arrayHeader(state.message).count = static_cast<uint32_t>(length);
    }
    va_end(arguments);
    if (formatted)
        deliver(state, level, category);
}

void addLogListener(const QVRLogListener* listener) {
    if (!listener || delivering)
        return;
    LoggerState& state = logger();
    std::lock_guard lock(state.mutex);
    const QVRAllocator* heap = allocator(state);
    if (!heap)
        return;
    if (state.listeners) {
        const QVRArrayHeader& header = arrayHeader(state.listeners);
        if (std::find(state.listeners, state.listeners + header.count, listener) != state.listeners + header.count)
            return;
        if (header.count + 1 >= header.capacity &&
            !resizeArray(*heap, state.listeners, std::max(2 * header.capacity, header.count + 1)))
            return;
    } else if (!resizeArray(*heap, state.listeners, 1)) {
        return;
    }
    QVRArrayHeader& header = arrayHeader(state.listeners);
    state.listeners[header.count++] = listener;
}

// The last listener takes the removed one's place: the order is not kept.
void removeLogListener(const QVRLogListener* listener) {
    if (delivering)
        return;
    LoggerState& state = logger();
    std::lock_guard lock(state.mutex);
    if (!state.listeners)
        return;
    QVRArrayHeader& header = arrayHeader(state.listeners);
    auto* end = state.listeners + header.count;
    auto* found = std::find(state.listeners, end, listener);
    if (found == end)
        return;
    *found = end[-1];
    --header.count;
}

constexpr IQVRLogger loggerTable = {addLogListener, removeLogListener, log};

} // namespace

uint32_t logMessageCapacity() {
    LoggerState& state = logger();
    std::lock_guard lock(state.mutex);
    return state.message ? arrayHeader(state.message).capacity : 0;
}

// Registers before acquiring the memory service, so that the placeholders
// of every module loaded earlier are filled first.
void qvrLoggerModuleEntry(const IQVRInterfaceRegistry* registry, QVRModuleReason reason) {
    LoggerState& state = logger();
    if (reason == QVRModuleReason_Load) {
        registry->registerInterface("IQVRLogger", sizeof loggerTable, &loggerTable);
        void* memory = nullptr;
        registry->acquireInterface("IQVRMemory", QVRInterfaceSize_IQVRMemory, &memory);
        std::lock_guard lock(state.mutex);
        state.memory = static_cast<IQVRMemory*>(memory);
    } else if (reason == QVRModuleReason_Unload) {
        registry->unregisterInterface("IQVRLogger", sizeof loggerTable);
        std::lock_guard lock(state.mutex);
        if (const QVRAllocator* heap = allocator(state)) {
            freeArray(*heap, state.listeners);
            freeArray(*heap, state.message);
        }
        state.listeners = nullptr;
        state.message = nullptr;
        state.memory = nullptr;
    }
}

} // namespace korvalith::render
