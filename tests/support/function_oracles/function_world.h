// The world a test runs function graphs in: parameter words, input values
// (some of them constant inputs of the link), the seed, the random
// generator pair, the images sampling nodes name, and a FunctionContext
// over it that records what the compiled function asked of its link.
#pragma once

#include "linker/dyncl/function_context.h"

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace korvalith::testing {

using korvalith::linker::dyncl::FunctionContext;
using korvalith::linker::dyncl::SlotClass;
using korvalith::linker::dyncl::VariableAccess;

// An input image: width and height powers of two, texels as raw channel
// values in row order (four per texel for colour, one for grey): integers
// for 8- and 16-bit formats, float bits for float.
struct TestImage {
    uint32_t width = 1;
    uint32_t height = 1;
    // Bit 0 colour, bits 20-21 bit depth: the descriptor word of the node
    // that holds the image.
    uint32_t descriptor = 0;
    std::vector<uint32_t> texels;

    bool colour() const { return (descriptor & 1) != 0; }
    uint32_t channels() const { return colour() ? 4 : 1; }
};

// 0 eight bits per channel, 1 sixteen, 2 float, as the target reads them.
uint32_t texelFormatOf(const TestImage& image, bool gpuTarget);

// A sample of the image as the engines' sampling computes it: texel
// coordinates rounded down (nearest) or the four texels around the point
// weighed (bilinear, flags bit 0); coordinates clamped to the image (flags
// bit 1) and wrapped; channels normalised by the format's scale. `neon`:
// coordinates convert to integers as NEON's FCVTZS does (saturating).
std::array<float, 4> sampleTestImage(const TestImage& image, float u, float v, uint32_t flags, bool gpuTarget,
                                     bool neon = false);

struct FunctionWorld {
    std::array<uint32_t, 16> parameters{};
    std::map<uint32_t, std::array<uint32_t, 4>> inputs; // link UID -> value words
    std::set<uint32_t> constantInputs; // inputs the link made constant
    std::map<uint32_t, uint32_t> renumbering; // assembly UID -> link UID
    std::vector<TestImage> images; // by image index
    uint32_t seed = 0;
    uint32_t resultMode = 0;
    bool gpuTarget = false;
    bool openGlTarget = false;

    uint32_t linkUid(uint32_t assemblyUid) const {
        auto found = renumbering.find(assemblyUid);
        return found == renumbering.end() ? assemblyUid : found->second;
    }
    std::array<uint32_t, 4> inputValue(uint32_t linkUid) const {
        auto found = inputs.find(linkUid);
        return found == inputs.end() ? std::array<uint32_t, 4>{} : found->second;
    }
    // Takes in the inputs another function of the same link reads (a seed
    // function beside its main function); entries already here stay.
    void addInputsOf(const FunctionWorld& other) {
        inputs.insert(other.inputs.begin(), other.inputs.end());
        constantInputs.insert(other.constantInputs.begin(), other.constantInputs.end());
        renumbering.insert(other.renumbering.begin(), other.renumbering.end());
    }
};

// The random stream of a function: the state starts as the seed (per-pixel
// programs, result mode 1, hash the pixel position in parameter words 8
// and 9 into it); each draw advances it one linear congruential step with
// the generator pair of the result mode and gives a unit value in [0, 1).
uint32_t initialRandomState(const FunctionWorld& world);
float nextRandomUnit(uint32_t& state, uint32_t resultMode);

// Local variables are class-1 slots from 0; marks and accesses are kept
// for the test to look at.
class TestFunctionContext final : public FunctionContext {
public:
    explicit TestFunctionContext(const FunctionWorld& world) : world_(world) {}

    uint32_t translateInputUid(uint32_t assemblyUid) override { return world_.linkUid(assemblyUid); }
    std::optional<std::array<uint32_t, 4>> constantInput(uint32_t linkUid) override;
    void noteInputRead(uint32_t linkUid) override { inputsRead.push_back(linkUid); }
    uint32_t localSlot(VariableAccess access, uint32_t variable) override;
    void noteSlotUse(SlotClass slotClass, uint32_t slot) override;
    std::optional<uint32_t> imageDescriptor(uint32_t imageIndex) override;
    uint32_t bindImage(uint32_t imageIndex) override;

    std::vector<uint32_t> inputsRead;
    std::vector<std::pair<VariableAccess, uint32_t>> localAccesses;
    std::array<uint32_t, 4> slotMarks{};
    std::vector<uint32_t> boundImages; // image indices in binding order

private:
    const FunctionWorld& world_;
};

} // namespace korvalith::testing
