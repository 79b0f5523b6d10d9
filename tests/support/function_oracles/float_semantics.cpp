/*
 * Evaluates float functions one scalar at a time, choosing by the stored math model between the C
 * library and polynomial expansions. The expansions take their coefficients from the engine
 * constant table and keep a fixed order of operations, since regrouping or fusing a multiply and
 * an add could change the last bits. The sine and exponential expansions build on the model's own
 * rounding and integer conversion, so a change there reaches them too. Power is composed from log
 * and exp, tangent and polar from sine and cosine. An object holds nothing but its model, so calls
 * do not depend on each other.
 */
#include "tests/support/function_oracles/float_semantics.h"

#include "korvalith/native_contract.h"
#include "linker/dyncl/ir/compiler_base.h"

#include <cmath>
#include <limits>

namespace korvalith::testing {

using namespace korvalith::linker::dyncl;

namespace {

constexpr uint32_t kSign = 0x80000000;

float k(uint32_t constant) { return engineConstant(constant); }

float andBits(float a, uint32_t mask) { return fromBits(bitsOf(a) & mask); }

} // namespace

int32_t truncateToInt(float value) {
    // Negated so that NaN, which fails both comparisons, takes the overflow result as well;
    // casting such a value directly would be undefined behaviour.
    if (!(value >= -2147483648.0f && value < 2147483648.0f)) return std::numeric_limits<int32_t>::min();
    return int32_t(value);
}

int32_t truncateToIntNeon(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.0f) return INT32_MAX;
    if (value < -2147483648.0f) return INT32_MIN;
    return int32_t(value);
}

float minNeon(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    // -0 and +0 compare equal, so the sign bit has to decide between them.
    if (a == b) return std::signbit(a) ? a : b;
    return a < b ? a : b;
}

float maxNeon(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    if (a == b) return std::signbit(a) ? b : a;
    return a > b ? a : b;
}

float engineConstant(uint32_t constant) { return fromBits(native::kCompilerConstants[constant].lane[0]); }

// sse41 matters for the Sse backend alone. Exact is not returned for any backend; a caller wanting
// it constructs the object directly.
FloatSemantics FloatSemantics::forBackend(BackendKind backend, bool sse41) {
    switch (backend) {
    case BackendKind::Sse:
        return FloatSemantics(sse41 ? MathModel::Sse41 : MathModel::Sse2);
    case BackendKind::Neon:
        return FloatSemantics(MathModel::Neon);
    case BackendKind::D3D1x:
        return FloatSemantics(MathModel::D3D1x);
    case BackendKind::Glsl:
        break;
    }
    return FloatSemantics(MathModel::Glsl);
}

// Without SSE4.1 rounding goes through CVTTPS2DQ.
float FloatSemantics::trunc(float x) const {
    if (model_ == MathModel::Sse2) return float(truncateToInt(x));
    return std::trunc(x);
}

float FloatSemantics::floor(float x) const {
    if (model_ != MathModel::Sse2) return std::floor(x);
    // Truncation moves negative fractions up, so one is taken off again: -1.5 gives t = -1, and as
    // -1.5 < -1 the result is -2.
    const float t = float(toInt(x));
    return t - (x < t ? 1.0f : 0.0f);
}

float FloatSemantics::ceil(float x) const {
    if (model_ != MathModel::Sse2) return std::ceil(x);
    const float t = float(toInt(x));
    return t + (t < x ? 1.0f : 0.0f);
}

// Counts x in periods and folds it to w in [-0.25, 0.25], where an odd polynomial gives the sine
// of w periods. The phase selects the function: at x = 0 a quarter gives w = 0 and thus 0, a half
// gives w = 0.25 and thus about 1.
float FloatSemantics::sinCosCore(float phase, float x) const {
    const float periods = x * k(EngineConstant_InverseTwoPi) + phase;
    // Dropping the sign is harmless because the triangle below, the distance to the nearest whole
    // period, is the same for p and -p.
    const float magnitude = andBits(periods, ~kSign);
    const float fraction = magnitude - trunc(magnitude);
    const float triangle = minSse(fraction, k(EngineConstant_One) - fraction);
    const float w = triangle - k(EngineConstant_Quarter);
    const float w2 = w * w, w3 = w2 * w, w5 = w3 * w2, w7 = w5 * w2;
    return ((w * k(EngineConstant_TwoPi) - w3 * k(EngineConstant_SinCube)) + w5 * k(EngineConstant_SinFifth)) -
           w7 * k(EngineConstant_SinSeventh);
}

float FloatSemantics::sin(float x) const { return cpu() ? sinCosCore(k(EngineConstant_Quarter), x) : std::sin(x); }

float FloatSemantics::cos(float x) const { return cpu() ? sinCosCore(k(EngineConstant_Half), x) : std::cos(x); }

float FloatSemantics::tan(float x) const { return sin(x) / cos(x); }

std::pair<float, float> FloatSemantics::polar(float r, float theta) const { return {cos(theta) * r, sin(theta) * r}; }

float FloatSemantics::atan2Polynomial(float y, float x) const {
    const uint32_t steep = std::fabs(x) < std::fabs(y) ? 0xFFFFFFFF : 0;
    const float halfPi = k(EngineConstant_HalfPi);
    // Half pi when steep, otherwise pi. It then takes the sign of y, and is cleared unless the
    // point is steep or x has its sign bit set.
    uint32_t offset = bitsOf(fromBits(~steep & bitsOf(halfPi)) + halfPi);
    offset |= kSign & bitsOf(y);
    offset &= uint32_t(int32_t(bitsOf(x)) >> 31) | steep;
    // Swaps the operands without a branch. When steep, d = x - y turns the quotient into x / -y;
    // otherwise d is 0 and it stays y / x. For y = 1, x = 0 that is 0 / -1, and the offset alone
    // supplies half pi.
    const float d = fromBits(bitsOf(x - y) & steep);
    const float denominator = fromBits(bitsOf(x - d) ^ (steep << 31));
    const float numerator = y + d;
    const float t = numerator / denominator;
    // The polynomial is fitted to a magnitude, so the sign is taken off here and put back at the
    // end.
    const uint32_t tSign = kSign & bitsOf(t);
    const float a = fromBits(bitsOf(t) ^ tSign);
    const float a2 = a * a;
    float p = a * k(EngineConstant_Atan1) + a2 * k(EngineConstant_Atan2);
    p = p + (a * a2) * k(EngineConstant_Atan3);
    p = p + (a2 * a2) * k(EngineConstant_Atan4);
    return fromBits(bitsOf(p) | tSign) + fromBits(offset);
}

float FloatSemantics::atan2(float y, float x) const {
    return model_ == MathModel::Exact || model_ == MathModel::Glsl ? std::atan2(y, x) : atan2Polynomial(y, x);
}

float FloatSemantics::logExpansion(float x) const {
    const bool positive = 0.0f < x;
    // Splits x into a mantissa in [0.5, 1) and a power of two. For 8 the exponent field is 130, so
    // the exponent is 4 and the mantissa 0.5.
    const float mantissa = fromBits((bitsOf(x) & 0x807FFFFF) | 0x3F000000);
    const float exponent = float(int32_t(bitsOf(x) >> 23)) - k(EngineConstant_126);
    const float t = k(EngineConstant_One) - mantissa;
    float p = k(EngineConstant_LogCoefficient9 + 8);
    // Horner's scheme from the last coefficient down to the first; writing the test as c + 1 keeps
    // it right even if the first index were 0 and c wrapped.
    for (uint32_t c = EngineConstant_LogCoefficient9 + 7; c + 1 > EngineConstant_LogCoefficient9; --c) p = t * p + k(c);
    p = t * p + k(EngineConstant_One);
    const float logMantissa = p * -t;
    // Zero, negative and NaN inputs give 0 here, not minus infinity or NaN.
    return positive ? logMantissa + exponent * k(EngineConstant_Ln2) : 0.0f;
}

float FloatSemantics::log(float x) const {
    switch (model_) {
    case MathModel::Exact:
    case MathModel::Glsl:
        return std::log(x);
    case MathModel::D3D1x:
        return std::log2(x) * k(EngineConstant_Ln2);
    default:
        return logExpansion(x);
    }
}

float FloatSemantics::log2(float x) const {
    if (model_ == MathModel::Exact || model_ == MathModel::Glsl || model_ == MathModel::D3D1x) return std::log2(x);
    return logExpansion(x) / k(EngineConstant_Ln2);
}

float FloatSemantics::expExpansion(float x) const {
    const float n = floor(x * k(EngineConstant_Log2E));
    // ln 2 is subtracted in two parts so that the remainder keeps its low bits. For x = 1, n is 1
    // and r about 0.307.
    const float r = (x - n * k(EngineConstant_Ln2High)) - n * k(EngineConstant_Ln2Low);
    float q = k(EngineConstant_ExpCoefficient1 + 5);
    for (uint32_t c = EngineConstant_ExpCoefficient1 + 4; c + 1 > EngineConstant_ExpCoefficient1; --c) q = r * q + k(c);
    q = r * q + k(EngineConstant_One);
    q = r * q + k(EngineConstant_One);
    const float biased = n + k(EngineConstant_127);
    // Builds 2^n by writing the biased exponent: n = 1 gives 128 << 23, which is 2.0. Outside the
    // normal range these bits are meaningless, and the two selections below replace the value with
    // 0 or infinity.
    const float scale = fromBits(uint32_t(toInt(biased)) << 23);
    float value = scale * q;
    value = 0.0f < biased ? value : 0.0f;
    return k(EngineConstant_127) < n ? k(EngineConstant_Infinity) : value;
}

float FloatSemantics::exp(float x) const { return model_ == MathModel::Exact ? std::exp(x) : expExpansion(x); }

float FloatSemantics::exp2Expansion(float x) const {
    // The operand order matters: a NaN x fails the comparison in maxSse and becomes the lower
    // limit.
    const float clamped = minSse(maxSse(x, -k(EngineConstant_126)), k(EngineConstant_126));
    const float whole = floor(clamped);
    const float fraction = clamped - whole;
    const float scale =
        fromBits(bitsOf(k(EngineConstant_Infinity)) & ((uint32_t(toInt(whole)) << 23) + 0x3F800000));
    const float y = fraction * k(EngineConstant_Ln2);
    float q = k(EngineConstant_Exp2Coefficient5 + 4);
    for (uint32_t c = EngineConstant_Exp2Coefficient5 + 3; c + 1 > EngineConstant_Exp2Coefficient5; --c)
        q = y * q + k(c);
    q = y * q + k(EngineConstant_Half);
    q = y * q + k(EngineConstant_One);
    q = y * q + k(EngineConstant_One);
    return scale * q;
}

float FloatSemantics::exp2(float x) const { return cpu() ? exp2Expansion(x) : std::exp2(x); }

// The sign rules of every model: a negative base gives -|a|^b for odd
// integral b, |a|^b for even integral b and 0 otherwise; a zero base 0 for
// b > 0, infinity for b < 0, 1 for b = 0.
float FloatSemantics::pow(float a, float b) const {
    const float magnitude = std::fabs(a);
    // A zero base also passes through log here; its result is discarded by the last test, which
    // must therefore stay after the sign rules.
    float power = model_ == MathModel::Exact ? std::pow(magnitude, b) : exp(log(magnitude) * b);
    const bool negative = a != magnitude;
    const int32_t whole = toInt(b);
    const bool integral = b == float(whole);
    const int32_t half = toInt(b / 2.0f);
    // Odd if doubling the truncated half does not give the number back: 3 halves to 1, and 2
    // differs from 3. The sum is unsigned so that it cannot overflow.
    const bool odd = whole != int32_t(uint32_t(half) + uint32_t(half));
    if (negative && integral && odd) power = -power;
    if (negative && !integral) power = 0.0f;
    if (magnitude == 0.0f) return 0.0f < b ? 0.0f : b < 0.0f ? k(EngineConstant_Infinity) : 1.0f;
    return power;
}

} // namespace korvalith::testing
