// The oracles themselves: the intermediate-form interpreter executes SSE's
// corner cases (MINPS and MAXPS return their second operand when either is
// NaN, CVTTPS2DQ gives 0x80000000 out of range and for NaN, shifts past 31
// clear or fill with the sign); the backends' models of the transcendental
// functions stay within the accuracy of their polynomials of the C library.
#include "tests/support/function_oracles/oracle_runs.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;

constexpr uint32_t f(float value) { return std::bit_cast<uint32_t>(value); }
const float kNan = std::numeric_limits<float>::quiet_NaN();

IrInstruction instruction(uint32_t opcode, uint32_t a = kNoValue, uint32_t b = kNoValue, uint32_t immediate = 0,
                          uint32_t flags = 0) {
    return {opcode, 1, {a, b, kNoValue}, immediate, flags, kNoValue, kNoValue, {kNoValue, kNoValue, kNoValue},
            0,      {0, 0, 0}};
}

// Runs `op` on the two values given as binary constants, result to slot 0.
uint32_t runOn(uint32_t opcode, uint32_t a, uint32_t b = 0, uint32_t immediate = 0) {
    korvalith::linker::ConstantPool pool;
    pool.entries.push_back({{a, a, a, a}, 1, 1, 0});
    pool.entries.push_back({{b, b, b, b}, 1, 1, 0});
    const uint32_t load = IrOperandClass_BinaryConstant;
    const std::vector<IrInstruction> code = {instruction(IrOp_Load, kNoValue, kNoValue, 0, load),
                                             instruction(IrOp_Load, kNoValue, kNoValue, 1, load),
                                             instruction(opcode, 0, 1, immediate),
                                             instruction(IrOp_Store, 2, kNoValue, 0, IrOperandClass_CallSlot)};
    return runIr(code, pool, {}, {}, BackendKind::Sse).callSlots.at(0);
}

TEST(IrInterpreterTest, MinAndMaxReturnTheSecondOperandWhenEitherIsNan) {
    EXPECT_EQ(runOn(IrOp_Min, f(kNan), f(1.0f)), f(1.0f));
    EXPECT_TRUE(std::isnan(std::bit_cast<float>(runOn(IrOp_Min, f(1.0f), f(kNan)))));
    EXPECT_EQ(runOn(IrOp_Max, f(kNan), f(-1.0f)), f(-1.0f));
    EXPECT_TRUE(std::isnan(std::bit_cast<float>(runOn(IrOp_Max, f(-1.0f), f(kNan)))));
    EXPECT_EQ(runOn(IrOp_Min, f(-0.0f), f(0.0f)), f(0.0f)); // equal: the second
}

TEST(IrInterpreterTest, FloatToIntegerOverflowsToTheIndefiniteInteger) {
    EXPECT_EQ(runOn(IrOp_FloatToInt, f(3e9f)), 0x80000000u);
    EXPECT_EQ(runOn(IrOp_FloatToInt, f(-3e9f)), 0x80000000u);
    EXPECT_EQ(runOn(IrOp_FloatToInt, f(kNan)), 0x80000000u);
    EXPECT_EQ(runOn(IrOp_FloatToInt, f(-2.9f)), uint32_t(-2));
    EXPECT_EQ(runOn(IrOp_FloatToInt, f(2147483520.0f)), 2147483520u);
}

TEST(IrInterpreterTest, ShiftsPastTheLaneClearOrFillWithTheSign) {
    EXPECT_EQ(runOn(IrOp_ShiftLeft, 1, 0, 32), 0u);
    EXPECT_EQ(runOn(IrOp_ShiftRightArithmetic, 0x80000000u, 0, 40), 0xFFFFFFFFu);
    EXPECT_EQ(runOn(IrOp_ShiftRightLogicalVariable, 0x80000000u, 33), 0u);
    EXPECT_EQ(runOn(IrOp_ShiftLeftVariable, 3, 4), 48u);
}

TEST(IrInterpreterTest, CodeThatBreaksTheFormIsRefused) {
    korvalith::linker::ConstantPool pool;
    EXPECT_THROW(runIr({instruction(IrOp_Add, 0, 0)}, pool, {}, {}, BackendKind::Sse), std::runtime_error);
    EXPECT_THROW(runIr({instruction(IrOp_LoopBegin, kNoValue, kNoValue, 3)}, pool, {}, {}, BackendKind::Sse),
                 std::runtime_error);
    const std::vector<IrInstruction> endless = {instruction(IrOp_LoopBegin, kNoValue, kNoValue, 3),
                                                instruction(IrOp_LoopEnd, kNoValue, kNoValue, 3)};
    EXPECT_THROW(runIr(endless, pool, {}, {}, BackendKind::Sse), std::runtime_error);
}

struct Accuracy {
    MathModel model;
    float sinCos, atan, logAbsolute, expRelative;
};

// The polynomials' largest errors over their useful ranges.
TEST(FloatSemanticsTest, BackendModelsApproximateTheCLibrary) {
    const Accuracy models[] = {{MathModel::Sse41, 2e-5f, 3e-4f, 1e-6f, 1e-6f},
                               {MathModel::Sse2, 2e-5f, 3e-4f, 1e-6f, 1e-6f},
                               {MathModel::Neon, 2e-5f, 3e-4f, 1e-6f, 1e-6f},
                               {MathModel::D3D1x, 0, 3e-4f, 1e-6f, 1e-6f}};
    const FloatSemantics exact(MathModel::Exact);
    for (const Accuracy& a : models) {
        const FloatSemantics m(a.model);
        for (float x = -20.0f; x <= 20.0f; x += 0.0137f) {
            EXPECT_NEAR(m.sin(x), exact.sin(x), a.sinCos) << x;
            EXPECT_NEAR(m.cos(x), exact.cos(x), a.sinCos) << x;
            EXPECT_NEAR(m.atan2(x, 1.3f), exact.atan2(x, 1.3f), a.atan) << x;
            EXPECT_NEAR(m.atan2(-1.1f, x), exact.atan2(-1.1f, x), a.atan) << x;
            const float e = exact.exp(x * 0.5f);
            EXPECT_NEAR(m.exp(x * 0.5f), e, e * a.expRelative) << x;
            const float e2 = exact.exp2(x);
            EXPECT_NEAR(m.exp2(x), e2, e2 * a.expRelative) << x;
            if (x > 0) {
                EXPECT_NEAR(m.log(x), exact.log(x), a.logAbsolute) << x;
            }
        }
    }
}

} // namespace
} // namespace korvalith::testing
