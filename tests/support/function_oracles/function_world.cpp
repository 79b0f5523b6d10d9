/*
 * Supplies the inputs of a test run: image samples, random numbers and the link's answers to a
 * function being compiled. Sampling turns a coordinate into wrapped texel indices, reads and
 * blends the raw channels, and normalises last. The random state belongs to the caller, who starts
 * it once from the world and passes it to each draw. The context reads the world by reference, so
 * the world must outlive it, and gathers slot marks, accesses and image bindings as it is asked.
 */
#include "tests/support/function_oracles/function_world.h"

#include "korvalith/native_contract.h"
#include "linker/dyncl/ir/compiler_base.h"
#include "tests/support/function_oracles/float_semantics.h"

#include <algorithm>

namespace korvalith::testing {

using namespace korvalith::linker::dyncl;

// The result also decides how the texel words are read, so they must be stored to suit it. Off the
// GPU, colour of any depth but 0 counts as float, and grey without the float bit as sixteen bits.
uint32_t texelFormatOf(const TestImage& image, bool gpuTarget) {
    const uint32_t depth = (image.descriptor >> 20) & 3;
    if (gpuTarget) return depth & 2 ? 2 : depth & 1 ? 1 : 0;
    if (image.colour()) return depth != 0 ? 2 : 0;
    return depth & 2 ? 2 : 1;
}

namespace {

// Does no bounds check; x and y must already be wrapped into the image.
float texelChannel(const TestImage& image, int32_t x, int32_t y, uint32_t channel, uint32_t format) {
    const uint32_t word = image.texels[(size_t(y) * image.width + size_t(x)) * image.channels() + channel];
    return format == 2 ? fromBits(word) : float(int32_t(word));
}

// Rounded toward minus infinity as the sampling computes it: truncation
// (saturating on NEON), minus 1 where the sign bit is set.
int32_t floorIndex(float p, bool neon) {
    const int32_t truncated = neon ? truncateToIntNeon(p) : truncateToInt(p);
    // -0.25 gives 0 - 1 = -1, but -2.0 gives -3. Bilinear sampling absorbs this, as the fraction
    // is then 1 and all weight falls on the second texel. Unsigned arithmetic lets the lowest
    // integer wrap.
    return int32_t(uint32_t(truncated) - (bitsOf(p) >> 31));
}

} // namespace

std::array<float, 4> sampleTestImage(const TestImage& image, float u, float v, uint32_t flags, bool gpuTarget,
                                     bool neon) {
    const uint32_t format = texelFormatOf(image, gpuTarget);
    const bool bilinear = (flags & 1) != 0;
    const bool clamp = (flags & 2) != 0;
    const int32_t masks[2] = {int32_t(image.width - 1), int32_t(image.height - 1)};
    float p[2] = {u * float(image.width), v * float(image.height)};
    int32_t first[2], second[2];
    float fraction[2] = {0, 0};
    for (int axis = 0; axis < 2; ++axis) {
        if (bilinear) {
            p[axis] = p[axis] - 0.5f;
            first[axis] = floorIndex(p[axis], neon);
            // Must come before the indices are clamped and wrapped, or the weight would be
            // measured from the wrong texel. With width 4 and u = 0, p is -0.5, the index -1 and
            // the fraction 0.5.
            fraction[axis] = p[axis] - float(first[axis]);
            second[axis] = int32_t(uint32_t(first[axis]) + 1);
        } else {
            // Turns -0 into +0; otherwise its sign bit would make floorIndex return -1.
            p[axis] = p[axis] + 0.0f;
            first[axis] = second[axis] = floorIndex(p[axis], neon);
        }
        for (int32_t* index : {&first[axis], &second[axis]}) {
            if (clamp) *index = std::min(std::max(*index, 0), masks[axis]);
            *index &= masks[axis];
        }
    }
    const uint32_t channels = image.channels();
    std::array<float, 4> texel{};
    for (uint32_t c = 0; c < channels; ++c) {
        if (!bilinear) {
            texel[c] = texelChannel(image, first[0], first[1], c, format);
            continue;
        }
        // The four texels run around the square, so t3, not t2, lies below t0.
        const float t0 = texelChannel(image, first[0], first[1], c, format);
        const float t1 = texelChannel(image, second[0], first[1], c, format);
        const float t2 = texelChannel(image, second[0], second[1], c, format);
        const float t3 = texelChannel(image, first[0], second[1], c, format);
        const float restX = 1.0f - fraction[0], restY = 1.0f - fraction[1];
        const float top = t0 * restX + t1 * fraction[0];
        const float bottom = t3 * restX + t2 * fraction[0];
        texel[c] = top * restY + bottom * fraction[1];
    }
    // Float texels are left unscaled. Sixteen-bit ones use a different scale on the GPU.
    const uint32_t scale = format == 0   ? EngineConstant_Inverse255
                           : format == 1 ? (gpuTarget ? EngineConstant_Inverse65535 : EngineConstant_Inverse32767)
                                         : kNoValue;
    if (scale != kNoValue)
        for (uint32_t c = 0; c < channels; ++c) texel[c] = texel[c] * engineConstant(scale);
    return texel;
}

uint32_t initialRandomState(const FunctionWorld& world) {
    uint32_t state = world.seed;
    if (world.resultMode != 1) return state;
    auto mix = [](uint32_t h) {
        const uint32_t h2 = h + (h << 10);
        return h2 ^ (h2 >> 6);
    };
    // The seed is mixed in as if added to a zero state, then the two position words; the order
    // affects the result.
    state = mix(state);
    state = mix(state + world.parameters[8]);
    state = mix(state + world.parameters[9]);
    const uint32_t t = state + (state << 3);
    state = t ^ (t >> 11);
    return state + (state << 15);
}

float nextRandomUnit(uint32_t& state, uint32_t resultMode) {
    state = state * native::kRandomConstants[2 * resultMode] + native::kRandomConstants[2 * resultMode + 1];
    // Discards the top eight state bits. State 0x00800000 gives 0.5 in either branch: as 1.5 - 1
    // from 23 mantissa bits, or as 8388608 scaled by 2^-24.
    const uint32_t shifted = state << 8;
    if (resultMode != 0) return fromBits((shifted >> 9) | bitsOf(1.0f)) - 1.0f;
    return float(int32_t(shifted >> 8)) * engineConstant(EngineConstant_Inverse2Pow24);
}

// A constant input without a stored value yields four zero words, not an empty result.
std::optional<std::array<uint32_t, 4>> TestFunctionContext::constantInput(uint32_t linkUid) {
    if (world_.constantInputs.count(linkUid) == 0) return std::nullopt;
    return world_.inputValue(linkUid);
}

uint32_t TestFunctionContext::localSlot(VariableAccess access, uint32_t variable) {
    localAccesses.emplace_back(access, variable);
    noteSlotUse(SlotClass_Local, variable);
    return variable;
}

void TestFunctionContext::noteSlotUse(SlotClass slotClass, uint32_t slot) {
    // Keeps the highest slot plus one, which is the size the class needs.
    slotMarks[slotClass] = std::max(slotMarks[slotClass], slot + 1);
}

std::optional<uint32_t> TestFunctionContext::imageDescriptor(uint32_t imageIndex) {
    if (imageIndex >= world_.images.size()) return std::nullopt;
    return world_.images[imageIndex].descriptor;
}

// Returns the position in binding order, reusing an earlier one: images 5, 2, 5 give 0, 1, 0.
uint32_t TestFunctionContext::bindImage(uint32_t imageIndex) {
    auto known = std::find(boundImages.begin(), boundImages.end(), imageIndex);
    if (known != boundImages.end()) return uint32_t(known - boundImages.begin());
    boundImages.push_back(imageIndex);
    return uint32_t(boundImages.size() - 1);
}

} // namespace korvalith::testing
