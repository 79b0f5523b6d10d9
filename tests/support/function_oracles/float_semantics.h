// The float semantics function graphs are evaluated with by the test-side
// oracles. Exact semantics compute transcendental functions with the C
// library; each backend's model computes them as that backend's lowering
// does (polynomials and expansions, operation for operation), so an
// evaluation under a backend's model agrees to the bit with an execution
// of that backend's intermediate form. Minimum and maximum follow SSE's
// MINPS/MAXPS (the second operand when either is NaN); float-to-integer
// conversion follows CVTTPS2DQ (0x80000000 on overflow or NaN); the NEON
// model follows FMINNM/FMAXNM and FCVTZS instead.
#pragma once

#include "linker/dyncl/ir/backend_traits.h"

#include <bit>
#include <cstdint>
#include <utility>

namespace korvalith::testing {

using korvalith::linker::dyncl::BackendKind;

inline float fromBits(uint32_t bits) { return std::bit_cast<float>(bits); }
inline uint32_t bitsOf(float value) { return std::bit_cast<uint32_t>(value); }

// CVTTPS2DQ of one lane.
int32_t truncateToInt(float value);
inline float minSse(float a, float b) { return a < b ? a : b; }
inline float maxSse(float a, float b) { return a > b ? a : b; }
// NEON's FCVTZS of one lane: saturates, NaN gives 0.
int32_t truncateToIntNeon(float value);
// NEON's FMINNM and FMAXNM: a NaN operand gives the other operand; -0 is
// below +0.
float minNeon(float a, float b);
float maxNeon(float a, float b);
// Engine constant k (EngineConstantPool entry k + 2), lane 0.
float engineConstant(uint32_t k);

enum class MathModel { Exact, Sse41, Sse2, Neon, D3D1x, Glsl };

class FloatSemantics {
public:
    explicit FloatSemantics(MathModel model) : model_(model) {}
    static FloatSemantics forBackend(BackendKind backend, bool sse41);

    MathModel model() const { return model_; }
    float floor(float x) const;
    float ceil(float x) const;
    float trunc(float x) const;
    float sin(float x) const;
    float cos(float x) const;
    float tan(float x) const;
    float atan2(float y, float x) const;
    float log(float x) const;
    float log2(float x) const;
    float exp(float x) const;
    float exp2(float x) const;
    float pow(float a, float b) const;
    // The Min and Max nodes: NEON's FMINNM and FMAXNM under the NEON
    // model, MINPS and MAXPS otherwise.
    float min(float a, float b) const { return model_ == MathModel::Neon ? minNeon(a, b) : minSse(a, b); }
    float max(float a, float b) const { return model_ == MathModel::Neon ? maxNeon(a, b) : maxSse(a, b); }
    // Float to integer, rounded toward zero: FCVTZS under the NEON model,
    // CVTTPS2DQ otherwise.
    int32_t toInt(float x) const { return model_ == MathModel::Neon ? truncateToIntNeon(x) : truncateToInt(x); }
    // (r cos theta, r sin theta)
    std::pair<float, float> polar(float r, float theta) const;

private:
    bool cpu() const { return model_ == MathModel::Sse41 || model_ == MathModel::Sse2 || model_ == MathModel::Neon; }
    float sinCosCore(float phase, float x) const;
    float atan2Polynomial(float y, float x) const;
    float logExpansion(float x) const;
    float expExpansion(float x) const;
    float exp2Expansion(float x) const;
    float powExpansion(float a, float b) const;

    MathModel model_;
};

} // namespace korvalith::testing
