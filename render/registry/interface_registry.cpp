// The process-wide interface registry. It has no lock: every registry call
// runs on the thread that brings the device up, renders and releases it.
#include "korvalith/render/qvr_registry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvalith::render {
namespace {

struct QVRInterfaceEntry {
    void* block = nullptr; // calloc'ed, `size` bytes, owned by the registry
    uint64_t size = 0;
    bool registered = false; // false: created by acquire as a placeholder
};

struct Implementation {
    void* table; // private copy, `size` bytes, malloc'ed
    uint64_t size;
};

// Never destroyed: blocks handed out stay valid through static destruction,
// and placeholders nobody fills live for the life of the process.
std::unordered_map<std::string, QVRInterfaceEntry>& entries() {
    static auto* map = new std::unordered_map<std::string, QVRInterfaceEntry>();
    return *map;
}
std::unordered_map<std::string, std::vector<Implementation>>& implementations() {
    static auto* map = new std::unordered_map<std::string, std::vector<Implementation>>();
    return *map;
}

void* newBlock(uint64_t size) {
    // One byte at least, so that a zero-sized name still has a distinct block.
    return std::calloc(1, std::max<uint64_t>(size, 1));
}

void* registerInterface(const char* name, uint64_t size, const void* table) {
    auto [it, created] = entries().try_emplace(name);
    QVRInterfaceEntry& entry = it->second;
    if (created)
        entry = {newBlock(size), size, true};
    // The block keeps the size it was made with: a caller passing another
    // size copies no more than the block holds.
    if (table)
        std::memcpy(entry.block, table, std::min(size, entry.size));
    return entry.block;
}

void unregisterInterface(const char* name, uint64_t size) {
    auto it = entries().find(name);
    if (it == entries().end())
        return;
    std::memset(it->second.block, 0, std::min(size, it->second.size));
    std::free(it->second.block);
    entries().erase(it);
}

void acquireInterface(const char* name, uint64_t size, void** out) {
    auto [it, created] = entries().try_emplace(name);
    if (created)
        it->second = {newBlock(size), size, false};
    *out = it->second.block;
}

uint8_t isInterfaceRegistered(const char* name) {
    auto it = entries().find(name);
    return it != entries().end() && it->second.registered ? 1 : 0;
}

void addInterfaceImplementation(const char* name, uint64_t size, const void* table) {
    if (!table)
        return;
    void* copy = std::malloc(std::max<uint64_t>(size, 1));
    std::memcpy(copy, table, size);
    implementations()[name].push_back({copy, size});
}

// Removes every copy equal to the table over the caller's size; a copy of
// another size never matches.
void removeInterfaceImplementation(const char* name, uint64_t size, const void* table) {
    if (!table)
        return;
    auto& list = implementations()[name];
    std::erase_if(list, [&](const Implementation& copy) {
        if (copy.size != size || std::memcmp(copy.table, table, size) != 0)
            return false;
        std::free(copy.table);
        return true;
    });
}

uint32_t getInterfaceImplementations(const char* name, uint32_t capacity, void** out) {
    const auto& list = implementations()[name];
    const auto count = static_cast<uint32_t>(list.size());
    if (!out)
        return count;
    const uint32_t copied = std::min(count, capacity);
    for (uint32_t i = 0; i < copied; ++i)
        out[i] = list[i].table;
    for (uint32_t i = copied; i < capacity; ++i)
        out[i] = nullptr;
    return count;
}

constexpr IQVRInterfaceRegistry registryTable = {
    registerInterface,          unregisterInterface,           acquireInterface,
    isInterfaceRegistered,      addInterfaceImplementation,    removeInterfaceImplementation,
    getInterfaceImplementations,
};

} // namespace
} // namespace korvalith::render

const IQVRInterfaceRegistry* qvrGetInterfaceRegistry() { return &korvalith::render::registryTable; }
