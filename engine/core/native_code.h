// Running the generated x86-64 functions of an engine binary: the
// executable copy of its NativeCodeBlock, the NativeStateBlock against which
// parameters are decoded and functions run, its DynamicValueBlock, and the
// EngineConstantPool every call receives.
#pragma once

#include "engine/core/binary_view.h"
#include "korvalith/native_contract.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace korvalith::engine {

using native::EngineConstantPool;
using native::NativeCallState;

// fn(pool, state): the contract of generated code. Placement functions of
// pattern trees also take the tree entry and the 16 destination words; other
// functions ignore further arguments.
using NativeFunction = void (*)(const EngineConstantPool* pool, NativeCallState* state, const void* entry,
                                float* destination);

// The process-wide pool, 16-byte aligned and read-only.
const EngineConstantPool& engineConstantPool();

// Anonymous private pages holding a copy of native code. The pages are
// written while readable and writable, then switched to readable and
// executable; they are never writable and executable at once.
class ExecutableCodePages {
public:
    ExecutableCodePages() = default;
    ExecutableCodePages(const ExecutableCodePages&) = delete;
    ExecutableCodePages& operator=(const ExecutableCodePages&) = delete;
    ExecutableCodePages(ExecutableCodePages&& other) noexcept;
    ExecutableCodePages& operator=(ExecutableCodePages&& other) noexcept;
    ~ExecutableCodePages();

    // Copies the code into fresh pages; nullopt when mapping or protecting
    // fails. Empty code gives an empty object (data() is null).
    static std::optional<ExecutableCodePages> map(std::span<const uint8_t> code);

    const uint8_t* data() const { return static_cast<const uint8_t*>(pages_); }
    size_t codeSize() const { return codeSize_; }

private:
    void release();
    void* pages_ = nullptr;
    size_t mappedSize_ = 0;
    size_t codeSize_ = 0;
};

// The per-thread record of decoding and native calls. One belongs to one
// thread at a time: calls write its result slots and seed, and decoding
// writes words 1-4 of its value block.
// What a value slot may hold besides plain words: the first slot of an
// image or string input holds a pointer the host pushed. Only such slots
// are ever read as pointers, so a binary cannot make the engine follow an
// address of its own choosing.
enum SlotKind : uint8_t {
    SlotKind_Plain = 0,
    SlotKind_ImagePointer = 1,
    SlotKind_StringPointer = 2,
};
constexpr uint32_t slotKindMask(SlotKind kind) { return 1u << kind; }

// On cache lines of its own: the workers' states lie side by side in one
// array, and every call writes its thread's result slots and seed.
struct alignas(64) NativeStateBlock {
    EngineBinaryView view;
    const uint8_t* slotKinds = nullptr; // one SlotKind per value-block word; null: no pointer slots
    const uint8_t* nativeCode = nullptr; // executable copy of the NativeCodeBlock; null without code
    NativeCallState call{};
    uint8_t maxWidthLog2 = 15;
    uint8_t maxHeightLog2 = 15;
};

// Words of a state's DynamicValueBlock (64 + value slots).
inline uint64_t valueBlockWords(const NativeStateBlock& state) { return dynamicStateSize(state.view) / 4; }

// Copies the view into the state and gives it its value block
// (dynamicStateSize bytes, 16-byte aligned, owned by the caller).
void initNativeStateView(const EngineBinaryView& view, NativeStateBlock& state, uint32_t* valueBlock);

// Gives the state its slot kinds (one byte per value-block word, owned by
// the caller): the first slot of each image and string input may hold a
// host pointer. Whatever the binary's initial values put in those slots is
// cleared, since pointers come from the host's pushes only. False when an
// input's words overlap another input's pointer pair (inputs sharing one
// slot must then be of one pointer type), so that no pushed plain value can
// become a pointer.
bool markPointerSlots(NativeStateBlock& state, uint8_t* slotKinds);

// Copies view, slot kinds, native code, constant pool and maximum node size from source;
// the destination keeps its own value block, whose contents are not copied.
void copyNativeState(NativeStateBlock& destination, const NativeStateBlock& source, uint32_t* valueBlock);

// Header words 0 (0.0), 1-2 (1.0), 3-4 (0.0), 14-15 (0) and the binary's
// InitialValues at word 16.
void initValueBlock(NativeStateBlock& state);

// Whether the offset names a place inside the state's native code.
bool hasNativeFunction(const NativeStateBlock& state, uint32_t functionOffset);

// Runs the NativeFunction at the given offset of the state's native code
// and returns its result slots; null (nothing run) when the state has no
// native code or the offset lies outside it.
const float* evalNativeFunction(NativeStateBlock& state, uint32_t functionOffset);

// Runs a pattern placement function: entry is the pattern-tree entry the
// function reads and destination its 16 result words. False when the
// offset lies outside the native code.
bool evalPlacementFunction(NativeStateBlock& state, uint32_t functionOffset, const void* entry, float* destination);

// Two consecutive words of the value block read as one 64-bit value (image,
// string and font inputs); nullopt when they lie outside the block.
std::optional<uint64_t> readValueSlotPair(const NativeStateBlock& state, uint64_t slot);

} // namespace korvalith::engine
