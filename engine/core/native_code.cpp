/*
 * Maps machine code into executable pages and calls functions in it by their offset, with a state
 * block as their working memory. A state gets its view and value block from initNativeStateView
 * first, because markPointerSlots and initValueBlock read the view and write through the block.
 * The eval functions then check the offset and pass the shared constant pool, the state's call
 * data and optional arguments to the code. Copied states share code and slot kinds but have
 * separate value blocks.
 */
#include "engine/core/native_code.h"

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <utility>

namespace korvalith::engine {

namespace {

// Built at compile time; every native call and engineConstantPool use this one object.
constexpr EngineConstantPool kEnginePool = native::makeEngineConstantPool();

size_t pageSize() {
    const long size = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure, which must not reach the rounding in map.
    return size > 0 ? static_cast<size_t>(size) : 4096;
}

// Does not check the offset; callers must have passed hasNativeFunction first.
void callNative(NativeStateBlock& state, uint32_t functionOffset, const void* entry, float* destination) {
    const auto function = reinterpret_cast<NativeFunction>(const_cast<uint8_t*>(state.nativeCode + functionOffset));
    function(&kEnginePool, &state.call, entry, destination);
}

} // namespace

const EngineConstantPool& engineConstantPool() { return kEnginePool; }

// The offset must lie strictly inside the code, so a size of 0 rules out every function.
bool hasNativeFunction(const NativeStateBlock& state, uint32_t functionOffset) {
    return state.nativeCode != nullptr && functionOffset < state.view.directory.nativeCodeSize;
}

// The source is left empty, so its destructor does not unmap the pages that moved.
ExecutableCodePages::ExecutableCodePages(ExecutableCodePages&& other) noexcept
    : pages_(std::exchange(other.pages_, nullptr)), mappedSize_(std::exchange(other.mappedSize_, 0)),
      codeSize_(std::exchange(other.codeSize_, 0)) {}

ExecutableCodePages& ExecutableCodePages::operator=(ExecutableCodePages&& other) noexcept {
    // Without this test a self-move would unmap the pages it is meant to keep.
    if (this != &other) {
        release();
        pages_ = std::exchange(other.pages_, nullptr);
        mappedSize_ = std::exchange(other.mappedSize_, 0);
        codeSize_ = std::exchange(other.codeSize_, 0);
    }
    return *this;
}

ExecutableCodePages::~ExecutableCodePages() { release(); }

// Clearing the fields makes a second call harmless.
void ExecutableCodePages::release() {
    if (pages_ != nullptr) munmap(pages_, mappedSize_);
    pages_ = nullptr;
    mappedSize_ = 0;
    codeSize_ = 0;
}

// Empty code yields an object without pages, which is a success; nullopt means that mapping or
// protecting failed.
std::optional<ExecutableCodePages> ExecutableCodePages::map(std::span<const uint8_t> code) {
    ExecutableCodePages pages;
    if (code.empty()) return pages;
    const size_t page = pageSize();
    // Rounds up to whole pages: 5000 bytes with 4096-byte pages map 8192.
    const size_t mappedSize = (code.size() + page - 1) / page * page;
    void* memory = mmap(nullptr, mappedSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return std::nullopt;
    // The object takes ownership before mprotect, so the failure return below unmaps the memory
    // through the destructor.
    pages.pages_ = memory;
    pages.mappedSize_ = mappedSize;
    pages.codeSize_ = code.size();
    std::memcpy(memory, code.data(), code.size());
    // The pages are writable only while the code is copied and executable only afterwards, never
    // both at once.
    if (mprotect(memory, mappedSize, PROT_READ | PROT_EXEC) != 0) return std::nullopt;
    return pages;
}

void initNativeStateView(const EngineBinaryView& view, NativeStateBlock& state, uint32_t* valueBlock) {
    state.view = view;
    state.call.valueBlock = valueBlock;
}

// The code and slot kinds are shared by pointer, so they must outlive both states. The contents of
// the source's value block are not copied; the caller fills the new one.
void copyNativeState(NativeStateBlock& destination, const NativeStateBlock& source, uint32_t* valueBlock) {
    destination.view = source.view;
    destination.slotKinds = source.slotKinds;
    destination.nativeCode = source.nativeCode;
    destination.call.constantPool = source.call.constantPool;
    destination.call.valueBlock = valueBlock;
    destination.maxWidthLog2 = source.maxWidthLog2;
    destination.maxHeightLog2 = source.maxHeightLog2;
}

// Fills one kind byte per state word and zeroes the pointer pairs in the value block. On false the
// slotKinds array may be partly written, but the state does not refer to it.
bool markPointerSlots(NativeStateBlock& state, uint8_t* slotKinds) {
    const EngineBinaryView& view = state.view;
    const uint64_t words = dynamicStateSize(view) / 4;
    std::memset(slotKinds, SlotKind_Plain, words);
    auto kindOf = [](uint32_t type) {
        return type == KorvalithIOType_Image    ? SlotKind_ImagePointer
               : type == KorvalithIOType_String ? SlotKind_StringPointer
                                                : SlotKind_Plain;
    };
    // Pointer pairs first. Two inputs may share one pair (fused inputs) but
    // no pair may straddle another, or a pointer could be read from halves
    // of two pushes: the second word carries the continuation bit.
    constexpr uint8_t kContinuation = 0x80;
    for (uint64_t input = 0; input < view.inputCount; ++input) {
        const binary::BinaryInputRecord record = view.inputRecord(input);
        const SlotKind kind = kindOf(binary::inputRecordType(record.head));
        if (kind == SlotKind_Plain || record.uid == binary::kReservedInputUid) continue;
        // Widened to 64 bits so that a slot near 2^32 cannot wrap past the check.
        if (uint64_t(record.valueSlot) + 2 > words) return false;
        uint8_t& first = slotKinds[record.valueSlot];
        uint8_t& second = slotKinds[record.valueSlot + 1];
        // With an image pair at slots 4 and 5, another image at 4 matches both bytes and is
        // accepted. One at 5 meets the continuation byte and one at 3 meets a first byte as its
        // second, so both are refused.
        if ((first != SlotKind_Plain && first != kind) || (second != SlotKind_Plain && second != (kind | kContinuation)))
            return false;
        first = kind;
        second = kind | kContinuation;
        // A pointer slot reads as null until a value is pushed.
        state.call.valueBlock[record.valueSlot] = 0;
        state.call.valueBlock[record.valueSlot + 1] = 0;
    }
    // A separate pass, so that a plain value overlapping a pointer is found whichever input comes
    // first. Plain values may overlap each other.
    for (uint64_t input = 0; input < view.inputCount; ++input) {
        const binary::BinaryInputRecord record = view.inputRecord(input);
        const uint32_t type = binary::inputRecordType(record.head);
        if (kindOf(type) != SlotKind_Plain || record.uid == binary::kReservedInputUid) continue;
        const uint32_t count = binary::valueWordsOfType(type);
        for (uint32_t w = 0; w < count && record.valueSlot + w < words; ++w)
            if (slotKinds[record.valueSlot + w] != SlotKind_Plain) return false;
    }
    // Only the first word of a pair names a pointer.
    for (uint64_t word = 0; word < words; ++word)
        if (slotKinds[word] & kContinuation) slotKinds[word] = SlotKind_Plain;
    // Set only once all checks have passed.
    state.slotKinds = slotKinds;
    return true;
}

void initValueBlock(NativeStateBlock& state) {
    uint32_t* words = state.call.valueBlock;
    const uint32_t one = std::bit_cast<uint32_t>(1.0f);
    words[native::DynamicValueWord_Zero] = 0;
    // The node starts as 1 by 1, which matches the log2 sizes of 0 below.
    words[native::DynamicValueWord_NodeWidth] = one;
    words[native::DynamicValueWord_NodeHeight] = one;
    words[native::DynamicValueWord_NodeLog2Width] = 0;
    words[native::DynamicValueWord_NodeLog2Height] = 0;
    words[native::DynamicValueWord_ImageRecords] = 0;
    words[native::DynamicValueWord_ImageRecords + 1] = 0;
    // Opening the view checked that the block fits behind the header.
    const std::span<const uint8_t> initial = state.view.initialValues();
    if (!initial.empty()) std::memcpy(words + native::DynamicValueWord_FirstSlot, initial.data(), initial.size());
}

// Returns the state's own results, which a later call on the same state may overwrite; null when
// there is no such function.
const float* evalNativeFunction(NativeStateBlock& state, uint32_t functionOffset) {
    if (!hasNativeFunction(state, functionOffset)) return nullptr;
    callNative(state, functionOffset, nullptr, nullptr);
    return state.call.results;
}

// On false nothing ran and destination is untouched.
bool evalPlacementFunction(NativeStateBlock& state, uint32_t functionOffset, const void* entry, float* destination) {
    if (!hasNativeFunction(state, functionOffset)) return false;
    callNative(state, functionOffset, entry, destination);
    return true;
}

std::optional<uint64_t> readValueSlotPair(const NativeStateBlock& state, uint64_t slot) {
    // The pair takes two words, so in a block of 20 words the last valid slot is 18.
    if (state.call.valueBlock == nullptr || slot > valueBlockWords(state) - 2) return std::nullopt;
    uint64_t value;
    // Copied bytewise because an odd slot is not aligned for a 64-bit read.
    std::memcpy(&value, state.call.valueBlock + slot, sizeof(value));
    return value;
}

} // namespace korvalith::engine
