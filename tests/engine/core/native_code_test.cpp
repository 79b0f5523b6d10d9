/*
 * Checks the engine's constant pool, the executable mapping of code bytes, and calls from C++ into
 * machine code assembled by the tests. Most tests go through loadFunctions, which appends their
 * functions to a one-node binary and loads it; evalNativeFunction then enters the code at one of
 * the recorded offsets. Inputs such as the seed and value block, and the result slots, live in the
 * state block of the loaded binary, so one call's writes are visible to the next. The code bytes
 * are x86 and the permission check reads /proc, so these tests need Linux on that processor.
 */
#include "engine/core/native_code.h"

#include "tests/support/engine_binary_builder.h"
#include "tests/support/loaded_engine_binary.h"
#include "tests/support/x86_test_code.h"

#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <sstream>

using namespace korvalith::binary;
using namespace korvalith::engine;
using namespace korvalith::testing;
namespace native = korvalith::native;

namespace {

bool allLanes(const native::ConstantLanes& entry, uint32_t bits) {
    return entry.lane[0] == bits && entry.lane[1] == bits && entry.lane[2] == bits && entry.lane[3] == bits;
}

TEST(EngineConstantPool, EntriesAsEveryEngineKeepsThem) {
    const EngineConstantPool& pool = engineConstantPool();
    // The pool must start on a 16-byte boundary because native code reads it with movaps, which
    // faults on any other address.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&pool) % 16, 0u);
    EXPECT_EQ(sizeof(pool), 83u * 16u);
    for (int e = 0; e <= 2; ++e) EXPECT_TRUE(allLanes(pool.entry[e], 0)) << e;
    EXPECT_TRUE(allLanes(pool.entry[3], 0xFFFFFFFF));
    EXPECT_TRUE(allLanes(pool.entry[4], 0x80000000));
    EXPECT_TRUE(allLanes(pool.entry[7], std::bit_cast<uint32_t>(1.0f)));
    EXPECT_TRUE(allLanes(pool.entry[10], 0x3B808081));
    EXPECT_TRUE(allLanes(pool.entry[47], 0x3F317218));
    EXPECT_TRUE(allLanes(pool.entry[58], std::bit_cast<uint32_t>(127.0f)));
    const native::ConstantLanes halfQuarter = pool.entry[13];
    EXPECT_EQ(halfQuarter.lane[0], std::bit_cast<uint32_t>(0.5f));
    EXPECT_EQ(halfQuarter.lane[1], std::bit_cast<uint32_t>(0.25f));
    // Entries 53 to 56 differ between lanes.
    for (int e = 53; e <= 56; ++e) EXPECT_NE(pool.entry[e].lane[0], pool.entry[e].lane[1]) << e;
    EXPECT_EQ(pool.entry[55].lane[0], 0xFFFFFFFCu);
    EXPECT_EQ(pool.entry[56].lane[1], 0xFFFFFFF0u);
    // Random generators: multiplier and increment pairs from entry 59.
    EXPECT_TRUE(allLanes(pool.entry[59], 0x7FF8A3ED));
    EXPECT_TRUE(allLanes(pool.entry[60], 0x2AA01D31));
    // Generator g has its multiplier at entry 59 + 2g and its increment at 60 + 2g. Entry 75 is
    // thus the multiplier of generator 8, and entry 82, the last of the 83, is the increment of
    // generator 11.
    EXPECT_TRUE(allLanes(pool.entry[75], 0x0019660D));
    EXPECT_TRUE(allLanes(pool.entry[82], 0x0000C39D));
    EXPECT_EQ(pool.entry[61].lane[0], pool.entry[63].lane[0]); // generators 1 and 2 share
    EXPECT_EQ(pool.entry[62].lane[0], pool.entry[64].lane[0]);
}

// The permissions of the mapping that holds the address, from /proc/self/maps.
std::string mappingPermissions(const void* address) {
    // Each line starts with "start-end permissions", and the later fields are not needed. The
    // addresses are hexadecimal without a prefix, hence the explicit base 16 below.
    std::ifstream maps("/proc/self/maps");
    const auto target = reinterpret_cast<uintptr_t>(address);
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, permissions;
        fields >> range >> permissions;
        const size_t dash = range.find('-');
        const uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
        const uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        // The end address is exclusive: an address equal to it belongs to the next mapping, if
        // there is one.
        if (target >= start && target < end) return permissions;
    }
    // With no mapping found, the caller's substr(0, 3) on the empty string is still valid, and the
    // comparison fails instead of throwing.
    return "";
}

TEST(ExecutableCodePages, CodeIsReadableAndExecutableButNotWritable) {
    const std::vector<uint8_t> code = functionReturning({2.5f});
    auto pages = ExecutableCodePages::map(code);
    ASSERT_TRUE(pages.has_value());
    ASSERT_NE(pages->data(), nullptr);
    EXPECT_EQ(pages->codeSize(), code.size());
    EXPECT_EQ(std::memcmp(pages->data(), code.data(), code.size()), 0);
    // The fourth character tells private from shared mappings and is left out of the comparison.
    EXPECT_EQ(mappingPermissions(pages->data()).substr(0, 3), "r-x");

    // A move must leave the source with null data, so that two objects never refer to the same
    // pages.
    ExecutableCodePages moved = std::move(*pages);
    EXPECT_EQ(pages->data(), nullptr);
    EXPECT_NE(moved.data(), nullptr);

    // Empty code counts as success with a null pointer, so has_value() alone does not prove that
    // there is code to enter.
    auto empty = ExecutableCodePages::map({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->data(), nullptr);
}

// A binary whose native code holds the given functions; offsets in order.
struct CodeBinary {
    // Holds the state block that tests refer to by reference, so the CodeBinary must outlive those
    // references. Returning the struct moves only the pointer and leaves the state where it is.
    std::unique_ptr<LoadedEngineBinary> loaded;
    std::vector<uint32_t> offsets;
};

// The builder is taken by value, so a test can add inputs to its own builder first and pass it in.
// A failed load shows up as a null loaded pointer, which callers must check before touching the
// state.
CodeBinary loadFunctions(std::initializer_list<std::vector<uint8_t>> functions,
                         EngineBinaryBuilder builder = EngineBinaryBuilder()) {
    CodeBinary result;
    UniformColorRecord color{};
    color.header = nodeHeader(FilterKind_UniformColor, 4, 4);
    builder.addNode(RecordWriter(color));
    for (const auto& function : functions) result.offsets.push_back(builder.addNativeFunction(function));
    // These zeros are not what native code reads as its pool: a test below loads from byte 16 * 7
    // = 112, past these 64 bytes, and gets 1.0, the engine pool's entry 7.
    builder.setConstantPool(std::vector<uint8_t>(64, 0));
    result.loaded = LoadedEngineBinary::load(builder.build());
    return result;
}

TEST(NativeFunction, RunsWithTheCallStateAndPool) {
    CodeBinary binary = loadFunctions({
        functionReturning({1.5f, -2.0f}),
        X86TestCode().movEaxState(kStateSeed).movStateEax(stateResult(3)).ret().bytes(),
        X86TestCode().movapsXmm0Pool(16 * 7).movapsStateXmm0(stateResult(4)).ret().bytes(),
    });
    ASSERT_NE(binary.loaded, nullptr);
    NativeStateBlock& state = binary.loaded->state;
    EXPECT_EQ(binary.offsets[1] % 16, 0u);

    const float* results = evalNativeFunction(state, binary.offsets[0]);
    // The returned pointer is the state's own result array, not a copy, so read the values before
    // another call on the same state overwrites them.
    ASSERT_EQ(results, state.call.results);
    EXPECT_EQ(results[0], 1.5f);
    EXPECT_EQ(results[1], -2.0f);

    state.call.seed = 0xCAFE;
    evalNativeFunction(state, binary.offsets[1]);
    // The function copies the seed through eax as raw bits, so the slot is compared as an integer
    // and not as a float.
    EXPECT_EQ(std::bit_cast<uint32_t>(state.call.results[3]), 0xCAFEu);

    // An aligned 16-byte load from pool entry 7 into slots 4-7.
    evalNativeFunction(state, binary.offsets[2]);
    for (int slot = 4; slot < 8; ++slot) EXPECT_EQ(state.call.results[slot], 1.0f) << slot;
}

TEST(NativeFunction, ReadsTheValueBlockAndWritesTheSeed) {
    EngineBinaryBuilder builder;
    // addInput returns the word index of the value, which the generated function then reads. The
    // initial 0.75 travels from the binary through the value block into result slot 0.
    const uint16_t slot = builder.addInput(1, KorvalithIOType_Float, {std::bit_cast<uint32_t>(0.75f)}, {});
    CodeBinary binary = loadFunctions({functionReadingValueWord(slot), functionSettingSeed(0x1234)}, builder);
    ASSERT_NE(binary.loaded, nullptr);
    NativeStateBlock& state = binary.loaded->state;
    EXPECT_EQ(evalNativeFunction(state, binary.offsets[0])[0], 0.75f);
    evalNativeFunction(state, binary.offsets[1]);
    EXPECT_EQ(state.call.seed, 0x1234u);
}

TEST(NativeFunction, OffsetsOutsideTheCodeAreNotEntered) {
    CodeBinary binary = loadFunctions({functionReturning({1.0f})});
    ASSERT_NE(binary.loaded, nullptr);
    NativeStateBlock& state = binary.loaded->state;
    // Offset 16 is outside only while the single function ends by byte 16; a longer one would need
    // a larger offset here.
    EXPECT_EQ(evalNativeFunction(state, 16), nullptr);
    EXPECT_EQ(evalNativeFunction(state, 0xFFFFFFFF), nullptr);
    // Without a code pointer even offset 0, valid until now, must be refused.
    state.nativeCode = nullptr;
    EXPECT_EQ(evalNativeFunction(state, 0), nullptr);
}

TEST(NativeFunction, PlacementFunctionWritesItsDestination) {
    // The function stores the bits of 3.0f at rcx + 8. The destination arrives in rcx, and byte 8
    // is float 8 / 4 = 2.
    CodeBinary binary = loadFunctions({X86TestCode().movRcxImm(8, 0x40400000).ret().bytes()});
    ASSERT_NE(binary.loaded, nullptr);
    float destination[16] = {};
    EXPECT_TRUE(evalPlacementFunction(binary.loaded->state, binary.offsets[0], nullptr, destination));
    EXPECT_EQ(destination[2], 3.0f);
    EXPECT_FALSE(evalPlacementFunction(binary.loaded->state, 64, nullptr, destination));
}

TEST(ValueBlock, InitialisedFromHeaderAndInitialValues) {
    EngineBinaryBuilder builder;
    builder.addInput(1, KorvalithIOType_Float, {0x11111111}, {});
    builder.addInput(2, KorvalithIOType_Float3, {0x22, 0x33, 0x44}, {});
    CodeBinary binary = loadFunctions({}, builder);
    ASSERT_NE(binary.loaded, nullptr);
    const LoadedEngineBinary& loaded = *binary.loaded;
    EXPECT_EQ(loaded.valueWord(0), 0u);
    EXPECT_EQ(loaded.valueWord(1), std::bit_cast<uint32_t>(1.0f));
    EXPECT_EQ(loaded.valueWord(2), std::bit_cast<uint32_t>(1.0f));
    EXPECT_EQ(loaded.valueWord(3), 0u);
    EXPECT_EQ(loaded.valueWord(14), 0u);
    EXPECT_EQ(loaded.valueWord(16), 0x11111111u);
    // The Float3 starts at word 20, a multiple of four, so words 17 to 19 after the single float
    // stay unused. Its three components fill 20 to 22, and word 23 is marked with the padding
    // value instead of the free one.
    EXPECT_EQ(loaded.valueWord(17), kInitialValueFreeWord);
    EXPECT_EQ(loaded.valueWord(20), 0x22u);
    EXPECT_EQ(loaded.valueWord(22), 0x44u);
    EXPECT_EQ(loaded.valueWord(23), kInitialValuePadWord);
}

TEST(NativeState, CopyKeepsItsOwnValueBlock) {
    CodeBinary binary = loadFunctions({functionReturning({4.0f})});
    ASSERT_NE(binary.loaded, nullptr);
    NativeStateBlock& main = binary.loaded->state;
    // Set before the copy, so that the check below shows the worker receiving the current value of
    // the main state.
    main.maxWidthLog2 = 11;
    // The caller supplies the worker's value block, sized from the binary's view, and must keep it
    // alive as long as the worker uses it.
    AlignedBytes block(dynamicStateSize(main.view));
    NativeStateBlock worker;
    copyNativeState(worker, main, reinterpret_cast<uint32_t*>(block.data()));
    EXPECT_EQ(worker.call.valueBlock, reinterpret_cast<uint32_t*>(block.data()));
    EXPECT_EQ(worker.call.constantPool, main.call.constantPool);
    // The code is shared, not duplicated, so the loaded binary has to outlive the worker.
    EXPECT_EQ(worker.nativeCode, main.nativeCode);
    EXPECT_EQ(worker.maxWidthLog2, 11);
    EXPECT_EQ(worker.view.nodeCount, main.view.nodeCount);
    EXPECT_EQ(evalNativeFunction(worker, 0)[0], 4.0f);
    EXPECT_EQ(main.call.results[0], 0.0f); // the worker's results are its own
}

} // namespace
