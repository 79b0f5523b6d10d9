// FunctionBytecode as the writer lays it out: golden words of the examples,
// jumps, temporaries, variables, inputs, seeds and samples, and the mends:
// booleans compare as booleans, integer constants convert signed in every
// integer type, integer quotients truncate, one-component factors scale
// every component, global variables never share slots with temporaries;
// and the components a link keeps for its next function.
#include "linker/dyncl/bytecode/bytecode_op.h"
#include "tests/support/function_oracles/oracle_runs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using korvalith::linker::BinaryFixup;
using korvalith::linker::FixupKind_BytecodeJump;
using korvalith::linker::FixupKind_Class1Slot;
using korvalith::linker::FixupKind_Class3Slot;
using korvalith::linker::FixupKind_InputSlot;

constexpr uint32_t f(float value) { return std::bit_cast<uint32_t>(value); }
// An instruction word has the opcode in its low half and the operand in its high half. The tests
// give opcodes as plain numbers, so a renumbering of the opcodes shows up here.
constexpr uint32_t w(uint32_t op, uint32_t operand = 0) { return bytecodeWord(op, operand); }

struct Written {
    std::vector<uint32_t> words;
    korvalith::linker::FixupList fixups;
};

// Encodes the graph, decodes it again and writes it as bytecode without running it. The slots in
// the words are not final: the fixups say which words still get one.
Written write(const FunctionGraphWriter& writer, const FunctionWorld& world = {},
              BytecodeMode mode = BytecodeMode_Main) {
    TestFunctionContext context(world);
    const BytecodeProgram program = writeBytecodeProgram(context, decodeWritten(writer), mode);
    return {program.words, program.fixups};
}

// Runs the bytecode with exact arithmetic and returns all that is left on the stack, so a test can
// check the result apart from the layout of the words.
std::vector<uint32_t> run(const FunctionGraphWriter& writer, const FunctionWorld& world = {}) {
    return runBytecodeOf(decodeWritten(writer), world, FloatSemantics(MathModel::Exact)).stack;
}

// Finds the fixup of an instruction by its word index. A fixup points at the operand half, two
// bytes into the word. The result points into the given Written, which has to outlive it, and is
// null when the word has no fixup.
const BinaryFixup* fixupAt(const Written& written, size_t word) {
    for (const BinaryFixup& fixup : written.fixups)
        if (fixup.position == 4 * word + 2) return &fixup;
    return nullptr;
}

TEST(BytecodeWriterTest, ConstantsOfTheExamples) {
    struct Case {
        const char* name;
        uint32_t valueType;
        uint32_t word;
        std::vector<uint32_t> words;
    };
    // Opcode 1 pushes the word behind it, while 43 and 42 push 1.0 and 0.0 without one. The short
    // form for zero depends on the bits, so -0.0 needs the long form to keep its sign.
    const std::vector<Case> cases = {
        {"0.5", FunctionValueType_Float1, f(0.5f), {w(1), f(0.5f), w(0)}},
        {"1.0", FunctionValueType_Float1, f(1.0f), {w(43), w(0)}},
        {"0.0", FunctionValueType_Float1, 0, {w(42), w(0)}},
        {"-0.0 is not zero", FunctionValueType_Float1, 0x80000000, {w(1), 0x80000000, w(0)}},
        {"-1 as Integer1", FunctionValueType_Integer1, 0xFFFFFFFF, {w(1), f(-1.0f), w(0)}},
        // Signed like native code, not 4294967295.0.
        {"-1 as Integer", FunctionValueType_Integer, 0xFFFFFFFF, {w(1), f(-1.0f), w(0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FunctionGraphWriter writer;
        writer.constant(c.valueType, {c.word});
        EXPECT_THAT(write(writer).words, ElementsAreArray(c.words));
    }
    FunctionGraphWriter boolean;
    boolean.constantBoolean(true);
    // A boolean true is a mask with every bit set and not the number one.
    EXPECT_THAT(write(boolean).words, ElementsAre(w(1), 0xFFFFFFFFu, w(0)));
    // In a seed function integers keep their bits.
    for (uint32_t valueType : {uint32_t(FunctionValueType_Integer), uint32_t(FunctionValueType_Integer1)}) {
        FunctionGraphWriter seed;
        seed.constant(valueType, {0xFFFFFFFF});
        // The value goes straight to opcode 38, which sets the seed, and the function has no
        // return word.
        EXPECT_THAT(write(seed, {}, BytecodeMode_SetSeed).words, ElementsAre(w(1), 0xFFFFFFFFu, w(38)));
    }
}

TEST(BytecodeWriterTest, AnEmptyGraphIsAReturn) {
    EXPECT_THAT(write(FunctionGraphWriter{}).words, ElementsAre(w(0)));
}

TEST(BytecodeWriterTest, GreaterEqualIsNotLess) {
    FunctionGraphWriter writer;
    const uint32_t a = writer.constant(2.0f), b = writer.constant(3.0f);
    writer.node(FunctionNodeType_GreaterEqual, FunctionValueType_Boolean, {a, b});
    // There is no opcode of its own for this comparison: 15 is less, and 21 inverts its result.
    EXPECT_THAT(write(writer).words, ElementsAre(w(1), f(2.0f), w(1), f(3.0f), w(15), w(21), w(0)));
}

TEST(BytecodeWriterTest, IfElseJumpsOverTheElsePartToTheThenPart) {
    FunctionGraphWriter writer;
    const uint32_t condition = writer.input(7, FunctionValueType_Boolean);
    const uint32_t yes = writer.constant(5.0f);
    const uint32_t no = writer.node(FunctionNodeType_Negate, FunctionValueType_Float1, {writer.constant(3.0f)});
    writer.node(FunctionNodeType_IfElse, FunctionValueType_Float1, {condition, yes, no});
    const Written written = write(writer);
    // cond, 23 (else part + 1), else part (3 words), 22 (then part), then part (2 words).
    EXPECT_THAT(written.words, ElementsAre(w(41), w(23, 4), w(1), f(3.0f), w(11), w(22, 2), w(1), f(5.0f), w(0)));
    // Both distances are already complete in the words, so the jumps of this function leave
    // nothing to fix up.
    EXPECT_TRUE(std::none_of(written.fixups.begin(), written.fixups.end(),
                             [](const BinaryFixup& fixup) { return fixup.kind == FixupKind_BytecodeJump; }));
    ASSERT_NE(fixupAt(written, 0), nullptr);
    // The slot of an input is not known while the function is written; the fixup leaves it to be
    // filled in.
    EXPECT_EQ(fixupAt(written, 0)->kind, uint32_t(FixupKind_InputSlot));
    FunctionWorld world;
    world.inputs[7] = {1, 0, 0, 0}; // any non-zero word is true
    EXPECT_THAT(run(writer, world), ElementsAre(f(5.0f)));
    world.inputs[7] = {0, 0, 0, 0};
    EXPECT_THAT(run(writer, world), ElementsAre(f(-3.0f)));
}

TEST(BytecodeWriterTest, AValueUsedTwiceIsKeptInATemporaryAndReloaded) {
    FunctionGraphWriter writer;
    const uint32_t shared = writer.node(FunctionNodeType_Negate, FunctionValueType_Float1, {writer.input(9)});
    const uint32_t a = writer.node(FunctionNodeType_Add, FunctionValueType_Float1, {shared, writer.constant(2.0f)});
    const uint32_t b = writer.node(FunctionNodeType_Multiply, FunctionValueType_Float1, {shared, writer.constant(4.0f)});
    writer.node(FunctionNodeType_Add, FunctionValueType_Float1, {a, b});
    const Written written = write(writer);
    // The store, opcode 6, leaves the value on the stack, so the first Add uses it directly and
    // only the Multiply loads it again. Without the temporary, the load and the Negate would be
    // written twice.
    EXPECT_THAT(written.words, ElementsAre(w(5), w(11), w(6), w(1), f(2.0f), w(7), w(5), w(1), f(4.0f), w(9), w(7), w(0)));
    // Word 2 stores the temporary and word 6 reloads it, so both must name the same slot. Opcode 5
    // also loads inputs (word 0), and only the kind of the fixup tells the two apart.
    for (size_t word : {2u, 6u}) {
        ASSERT_NE(fixupAt(written, word), nullptr);
        EXPECT_EQ(fixupAt(written, word)->kind, uint32_t(FixupKind_Class3Slot));
        EXPECT_EQ(fixupAt(written, word)->target, 0u);
    }
    FunctionWorld world;
    world.inputs[9] = {f(1.5f)};
    // -1.5 + 2 is 0.5 and -1.5 * 4 is -6, so the result is -5.5.
    EXPECT_THAT(run(writer, world), ElementsAre(f((-1.5f + 2.0f) + (-1.5f * 4.0f))));
}

// The words of `graph` written as a main function by a writer that uses
// the given components (a fresh writer's own when none).
std::vector<uint32_t> wordsWith(const FunctionGraph& graph, BytecodeComponents* components) {
    const FunctionWorld world;
    // Context, buffer, pool and writer are new on each call. Only the components can carry
    // something from one call to the next, so a difference in the words has to come from them.
    TestFunctionContext context(world);
    korvalith::linker::BinaryBuffer buffer;
    korvalith::linker::BlockPool pool;
    korvalith::linker::BinaryBlock& block = pool.newBlock(4);
    korvalith::linker::BinaryWriter out(block, buffer);
    if (components != nullptr) {
        BytecodeWriter(context, out, *components).writeFunction(graph, BytecodeMode_Main);
    } else {
        BytecodeWriter(context, out).writeFunction(graph, BytecodeMode_Main);
    }
    // The bytes of the block are read only after the writer has finished.
    out.finish();
    const auto bytes = block.bytes();
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

TEST(BytecodeWriterTest, ComponentsALinkKeepsCarryNothingIntoItsNextFunction) {
    // A value with five users (more than a component keeps inline), a
    // vector node, a branch and a loop; then a small graph; then the large
    // one again.
    FunctionGraphWriter large;
    // This node gets the five Adds below as its users.
    const uint32_t shared = large.node(FunctionNodeType_Negate, FunctionValueType_Float1, {large.input(9)});
    std::vector<uint32_t> users;
    for (float k : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f})
        users.push_back(large.node(FunctionNodeType_Add, FunctionValueType_Float1, {shared, large.constant(k)}));
    const uint32_t pair = large.node(FunctionNodeType_Compose13, FunctionValueType_Float2, {users[0], users[1]});
    const uint32_t condition = large.node(FunctionNodeType_Less, FunctionValueType_Boolean, {users[2], users[3]});
    const uint32_t branch = large.node(FunctionNodeType_IfElse, FunctionValueType_Float1,
                                       {condition, large.swizzle(pair, 1, FunctionValueType_Float1), users[4]});
    // The branch result starts the local variable that the loop body multiplies, so the branch,
    // the variable and the loop hang on one another and all are reached from the last node.
    const uint32_t start = large.setVariable(FunctionNodeType_SetLocalVariable, 0, branch, FunctionValueType_Float1);
    const uint32_t current = large.getVariable(FunctionNodeType_GetLocalVariable, 0, FunctionValueType_Float1);
    const uint32_t body = large.setVariable(
        FunctionNodeType_SetLocalVariable, 0,
        large.node(FunctionNodeType_Multiply, FunctionValueType_Float1, {current, large.constant(1.5f)}),
        FunctionValueType_Float1);
    large.loop(start, kNone, body, 3, FunctionValueType_Float1);
    FunctionGraphWriter small;
    small.node(FunctionNodeType_Negate, FunctionValueType_Float1, {small.constant(2.0f)});

    const FunctionGraph largeGraph = decodeWritten(large);
    const FunctionGraph smallGraph = decodeWritten(small);
    // The words of fresh components are the reference for both runs with the kept ones.
    const std::vector<uint32_t> largeWords = wordsWith(largeGraph, nullptr);
    // Makes sure the large graph was really written, since two nearly empty results would also be
    // equal.
    ASSERT_GT(largeWords.size(), 20u);
    BytecodeComponents kept;
    // The first use fills the components. The small graph then shows whether anything of the large
    // one is left over, and the last run whether the large one still fits after the small.
    EXPECT_EQ(wordsWith(largeGraph, &kept), largeWords);
    EXPECT_EQ(wordsWith(smallGraph, &kept), wordsWith(smallGraph, nullptr));
    EXPECT_EQ(wordsWith(largeGraph, &kept), largeWords);
}

TEST(BytecodeWriterTest, OnlyAMainFunctionWithRandomNodesStartsTheRandomStream) {
    FunctionGraphWriter writer;
    writer.node(FunctionNodeType_Random, FunctionValueType_Float1, {writer.constant(1.0f)});
    // Opcode 37 starts the random stream and has to come before any node that draws from it, so it
    // is the first word.
    EXPECT_EQ(write(writer).words.front(), w(37));
    EXPECT_NE(write(writer, {}, BytecodeMode_SetSeed).words.front(), w(37));
}

TEST(BytecodeWriterTest, EveryAddOfASeedFunctionFeedsTheSeed) {
    FunctionGraphWriter writer;
    const uint32_t a = writer.constantInteger(3), b = writer.constantInteger(-5);
    writer.node(FunctionNodeType_Add, FunctionValueType_Integer1, {a, b});
    // No Add opcode (7) appears: the first operand sets the seed with 38, and where the sum would
    // be, 39 adds the second operand to it. The integers stay as raw bits.
    EXPECT_THAT(write(writer, {}, BytecodeMode_SetSeed).words, ElementsAre(w(1), 3u, w(38), w(1), uint32_t(-5), w(39)));
    // The only difference from the mode above is the first operand, which is added to the existing
    // seed with 39 instead of replacing it.
    EXPECT_THAT(write(writer, {}, BytecodeMode_AddSeed).words, ElementsAre(w(1), 3u, w(39), w(1), uint32_t(-5), w(39)));
}

TEST(BytecodeWriterTest, PolarToCartesianAsTheResultLeavesBothComponents) {
    FunctionGraphWriter writer;
    const uint32_t radius = writer.input(1), angle = writer.input(2);
    writer.node(FunctionNodeType_PolarToCartesian, FunctionValueType_Float2, {radius, angle});
    const Written written = write(writer);
    // Opcode 36 takes radius and angle and leaves two values. As both are the result, in order, no
    // temporary is needed.
    EXPECT_THAT(written.words, ElementsAre(w(5), w(5), w(36), w(0)));
}

TEST(BytecodeWriterTest, SampleColorOfAGreyImageAsTheResultIsGreyThreeTimesAndOne) {
    FunctionWorld world;
    world.images.push_back({1, 1, 0, {128}});
    FunctionGraphWriter writer;
    const uint32_t x = writer.input(1), y = writer.input(2);
    const uint32_t position = writer.node(FunctionNodeType_Compose13, FunctionValueType_Float2, {x, y});
    writer.sample(FunctionNodeType_SampleColor, position, 0, 0, FunctionValueType_Float4);
    // The sample, opcode 44, leaves a single grey value. Opcode 3 duplicates it twice for the
    // other two colours, and 43 adds an alpha of 1.0.
    EXPECT_THAT(write(writer, world).words, ElementsAre(w(5), w(5), w(44, 0), w(3), w(3), w(43), w(0)));
    // Bilinear sampling is bit 8 of the opcode half.
    FunctionGraphWriter bilinear;
    const uint32_t p = bilinear.node(FunctionNodeType_Compose13, FunctionValueType_Float2,
                                     {bilinear.input(1), bilinear.input(2)});
    bilinear.sample(FunctionNodeType_SampleGrayscale, p, 0, 1, FunctionValueType_Float1);
    // 300 is 44 + 256, the same sample opcode with the filter bit set.
    EXPECT_THAT(write(bilinear, world).words, ElementsAre(w(5), w(5), w(300, 0), w(0)));
    // An image index that names no image is zero, all four components of a result.
    FunctionGraphWriter unbound;
    const uint32_t q = unbound.node(FunctionNodeType_Compose13, FunctionValueType_Float2, {unbound.input(1)});
    unbound.sample(FunctionNodeType_SampleColor, q, 4, 0, FunctionValueType_Float4);
    // The position is not computed either: its input load is missing from the words.
    EXPECT_THAT(write(unbound, world).words, ElementsAre(w(42), w(42), w(42), w(42), w(0)));
}

TEST(BytecodeWriterTest, BooleansCompareAsOneAndZero) {
    FunctionGraphWriter writer;
    const uint32_t yes = writer.constantBoolean(true);
    writer.node(FunctionNodeType_Equal, FunctionValueType_Boolean, {yes, yes});
    // As a float the mask of true is a NaN, which is not equal even to itself. Each operand is
    // therefore combined with 1.0 by opcode 19 first, which turns true into 1.0, before 17
    // compares. The constant is written out twice, not kept in a temporary, although the node has
    // two uses.
    EXPECT_THAT(write(writer).words,
                ElementsAre(w(1), 0xFFFFFFFFu, w(43), w(19), w(1), 0xFFFFFFFFu, w(43), w(19), w(17), w(0)));
    EXPECT_THAT(run(writer), ElementsAre(0xFFFFFFFFu));
    FunctionGraphWriter mixed;
    const uint32_t one = mixed.constant(1.0f);
    mixed.node(FunctionNodeType_Greater, FunctionValueType_Boolean, {mixed.constantBoolean(true), one});
    EXPECT_THAT(run(mixed), ElementsAre(0u)); // true is 1.0, not above 1.0
}

TEST(BytecodeWriterTest, IntegerQuotientsAndRemaindersTruncateTowardZero) {
    struct Case {
        uint32_t type;
        int32_t a, b;
        float expected;
    };
    // The quotients drop their fraction: -3.5 becomes -3. The remainders take the sign of the
    // divisor: -7 and 2 give 1, 7 and -2 give -1. Quotient and remainder therefore do not combine
    // to the dividend here, as -3 * 2 + 1 is -5.
    const Case cases[] = {{FunctionNodeType_Divide, -7, 2, -3.0f}, {FunctionNodeType_Divide, 7, -2, -3.0f},
                          {FunctionNodeType_Divide, 7, 2, 3.0f},   {FunctionNodeType_Modulo, -7, 2, 1.0f},
                          {FunctionNodeType_Modulo, 7, -2, -1.0f}};
    for (const Case& c : cases) {
        FunctionGraphWriter writer;
        const uint32_t a = writer.constantInteger(c.a), b = writer.constantInteger(c.b);
        // The operands are integers, but the stack holds floats in a main function, so the result
        // is compared as a float.
        writer.node(c.type, FunctionValueType_Integer1, {a, b});
        EXPECT_THAT(run(writer), ElementsAre(f(c.expected))) << c.type << " " << c.a << " " << c.b;
    }
    FunctionGraphWriter cast;
    cast.node(FunctionNodeType_Cast, FunctionValueType_Integer1, {cast.constant(-1.5f)});
    // The cast gives -2 for -1.5, where dropping the fraction as the division does would give -1.
    EXPECT_THAT(run(cast), ElementsAre(f(-2.0f)));
}

TEST(BytecodeWriterTest, AOneComponentFactorScalesEveryComponent) {
    FunctionGraphWriter writer;
    const uint32_t vector = writer.constant(FunctionValueType_Float3, {f(1), f(2), f(3)});
    const uint32_t scale = writer.constant(10.0f);
    const uint32_t scaled = writer.node(FunctionNodeType_Multiply, FunctionValueType_Float3, {vector, scale});
    const uint32_t two = writer.constant(2.0f);
    writer.node(FunctionNodeType_Add, FunctionValueType_Float3,
                {scaled, writer.node(FunctionNodeType_Multiply, FunctionValueType_Float3, {two, two})});
    // The scaled vector is (10, 20, 30). The other product has one component on both sides but
    // three in its type, so its 4 is added to each: 14, 24, 34.
    EXPECT_THAT(run(writer), ElementsAre(f(14), f(24), f(34)));
}

TEST(BytecodeWriterTest, VariablesLoadEveryComponentOnceAndTemporariesFollowGlobalSlots) {
    FunctionWorld world;
    FunctionGraphWriter writer;
    const uint32_t value = writer.constant(FunctionValueType_Float2, {f(3), f(4)});
    const uint32_t stored = writer.setVariable(FunctionNodeType_SetGlobalVariable, 0, value, FunctionValueType_Float2);
    const uint32_t read = writer.getVariable(FunctionNodeType_GetGlobalVariable, 0, FunctionValueType_Float2);
    // This local variable is never set and reads as zero in the run, so the sum is the stored
    // vector unchanged.
    const uint32_t local = writer.getVariable(FunctionNodeType_GetLocalVariable, 5, FunctionValueType_Float1);
    const uint32_t sum = writer.node(FunctionNodeType_Add, FunctionValueType_Float2, {read, local});
    // The sequence puts the store before the sum and has the sum as its value. Without it nothing
    // would make the read see the stored 3 and 4.
    writer.node(FunctionNodeType_Sequence, FunctionValueType_Float2, {stored, sum});
    TestFunctionContext context(world);
    const BytecodeProgram program = writeBytecodeProgram(context, decodeWritten(writer));
    // Starts at the largest value, so the check below also fails when no temporary is stored at
    // all.
    uint32_t lowestTemporary = 0xFFFFFFFF;
    for (const BinaryFixup& fixup : program.fixups) {
        const uint32_t word = program.words[fixup.position / 4];
        // Global variables and temporaries share slot class 3. The bound of 2 leaves out the
        // stores to the variable itself, which has two components and takes slots 0 and 1.
        if (fixup.kind == FixupKind_Class3Slot && bytecodeOpcode(word) == BytecodeOp_Store && fixup.target >= 2)
            lowestTemporary = std::min(lowestTemporary, uint32_t(fixup.target));
    }
    // The variable takes global slots 0 and 1; the temporaries start above them.
    EXPECT_EQ(lowestTemporary, 2u);
    EXPECT_GT(context.slotMarks[3], 2u); // slots 0-1 and the temporaries above
    // One load serves both components of the sum, so a single access is recorded.
    ASSERT_EQ(context.localAccesses.size(), 1u);
    EXPECT_EQ(context.localAccesses[0].second, 5u);
    // Slot 5 is in use, so the mark, one past the highest slot, has to be 6 or more.
    EXPECT_GE(context.slotMarks[1], 6u);
    EXPECT_THAT(run(writer, world), ElementsAre(f(3), f(4)));
}

TEST(BytecodeWriterTest, InputsLoadByValueClassAndConstantInputsAreConstants) {
    FunctionWorld world;
    // The graph reads UID 3, but the value belongs to UID 30, the number after renumbering. With
    // the old number the run would not find it.
    world.renumbering[3] = 30;
    world.inputs[30] = {f(1.5f), f(2.5f)};
    world.inputs[4] = {uint32_t(-2)};
    world.inputs[5] = {1};
    world.inputs[6] = {f(7.0f)};
    world.constantInputs.insert(6);
    FunctionGraphWriter writer;
    const uint32_t vector = writer.input(3, FunctionValueType_Float2);
    const uint32_t integer = writer.input(4, FunctionValueType_Integer1);
    const uint32_t boolean = writer.input(5, FunctionValueType_Boolean);
    const uint32_t constant = writer.input(6, FunctionValueType_Float1);
    writer.node(FunctionNodeType_Compose13, FunctionValueType_Float4,
                {writer.swizzle(vector, 1, FunctionValueType_Float1), integer, boolean, constant});
    TestFunctionContext context(world);
    const BytecodeProgram program = writeBytecodeProgram(context, decodeWritten(writer));
    // Only the second component of the vector is read, so there is one load with operand 1. Opcode
    // 40 loads an integer and converts it to a float, 41 loads a boolean as a mask, and the
    // constant input is written as its value 7.0.
    EXPECT_THAT(program.words, ElementsAre(w(5, 1), w(40), w(41), w(1), f(7.0f), w(0)));
    // Three loads, three fixups: the constant input has no slot, and it is missing from the inputs
    // read as well.
    ASSERT_EQ(program.fixups.size(), 3u);
    EXPECT_EQ(program.fixups[0].target, 30u); // the renumbered UID
    EXPECT_THAT(context.inputsRead, ElementsAre(30u, 4u, 5u));
    // The raw word 1 of the boolean input arrives as all bits set, and the integer -2 as -2.0.
    EXPECT_THAT(run(writer, world), ElementsAre(f(2.5f), f(-2.0f), 0xFFFFFFFFu, f(7.0f)));
}

TEST(BytecodeWriterTest, LoopsOpenCloseAndRunTheirPasses) {
    // Counted loop without condition: three passes add 2 to a local variable.
    FunctionGraphWriter writer;
    const uint32_t start = writer.setVariable(FunctionNodeType_SetLocalVariable, 0, writer.constant(1.0f),
                                              FunctionValueType_Float1);
    const uint32_t current = writer.getVariable(FunctionNodeType_GetLocalVariable, 0, FunctionValueType_Float1);
    const uint32_t body = writer.setVariable(
        FunctionNodeType_SetLocalVariable, 0,
        writer.node(FunctionNodeType_Add, FunctionValueType_Float1, {current, writer.constant(2.0f)}),
        FunctionValueType_Float1);
    // The start sets the variable to 1, there is no condition, and the body runs three times.
    writer.loop(start, kNone, body, 3, FunctionValueType_Float1);
    const Written written = write(writer);
    // Opcode 47 opens a loop and 49 closes it; each has to appear once for the single loop.
    EXPECT_EQ(std::count(written.words.begin(), written.words.end(), w(47)), 1);
    EXPECT_EQ(std::count(written.words.begin(), written.words.end(), w(49)), 1);
    // Three passes of + 2 on the initial 1 give 7. The loop's value is that of its last pass.
    EXPECT_THAT(run(writer), ElementsAre(f(7.0f)));
    // A Float2 loop whose only the second component is read still closes.
    FunctionGraphWriter vector;
    const uint32_t pair = vector.constant(FunctionValueType_Float2, {f(1), f(2)});
    const uint32_t loop = vector.loop(kNone, kNone, pair, 2, FunctionValueType_Float2);
    // Only component 1 of the loop is asked for, so the writer never gets a request for component
    // 0. The closing word must not depend on that, or the loop would stay open.
    vector.swizzle(loop, 1, FunctionValueType_Float1);
    const Written closed = write(vector);
    EXPECT_EQ(std::count(closed.words.begin(), closed.words.end(), w(47)),
              std::count(closed.words.begin(), closed.words.end(), w(49)));
    EXPECT_THAT(run(vector), ElementsAre(f(2.0f)));
}

} // namespace
} // namespace korvalith::testing
