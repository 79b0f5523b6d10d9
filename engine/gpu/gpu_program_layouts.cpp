/*
 * Describes the built-in fragment programs by number: the names of their inputs, and their named
 * constants with offsets. A pattern shape number is first turned into a program number by
 * patternShapeProgram, and builtinProgramLayout then finds the entry for that number, as for other
 * programs. Everything is constant data built at compile time, so there is no state to set up and
 * calls may come in any order.
 */
#include "engine/gpu/gpu_program_layouts.h"

#include <array>

namespace korvalith::engine::gpu {

namespace {

using Layout = BuiltinProgramLayout;

// Members shared by the node programs: the channel-select weights of the
// inputs come first.
constexpr Layout kPatternShape{{}, {}, 32, 2};
// The blend layouts agree up to flags0 at 48 and differ after it: flags1 lies at 56 here but at 64
// in the next two, which in turn differ in the number that follows. They cannot be merged, even
// though the names are the same.
constexpr Layout kBlendSingle{{"in0", "in1", "in2"},
                              {{"in0m", 0}, {"in1m", 16}, {"in2m", 32}, {"flags0", 48}, {"flags1", 56}}, 60, 0};
constexpr Layout kBlendCoefficients{{"in0", "in1", "in2"},
                                    {{"in0m", 0}, {"in1m", 16}, {"in2m", 32}, {"flags0", 48}, {"flags1", 64}}, 80, 0};
constexpr Layout kBlendMinMax{{"in0", "in1", "in2"},
                              {{"in0m", 0}, {"in1m", 16}, {"in2m", 32}, {"flags0", 48}, {"flags1", 64}}, 68, 0};
// Has no flags1 and serves three programs, 9 to 11, so a change here reaches all of them.
constexpr Layout kBlendSeparable{{"in0", "in1", "in2"}, {{"in0m", 0}, {"in1m", 16}, {"in2m", 32}, {"flags0", 48}}, 64, 0};
constexpr Layout kChannelEndpoints{{"in0"}, {{"uvs", 0}, {"blksz", 128}, {"chnsel", 144}}, 160, 0};

// An entry's position is its program number, so inserting or removing one shifts every program
// after it; the numbers in the comments are not checked. Offsets rise within an entry, and the
// number after them lies beyond the last offset. Similar entries still differ in order: 58 has uvs
// at 0 and blksz at 128, while 59 starts with blksz and has uvs at 16.
constexpr std::array<Layout, kBuiltinFragmentPrograms> kLayouts{{
    /* 0 */ {{"inp"}, {}, 0, 0},
    /* 1 */ {{"in0"}, {{"in0m", 0}, {"in0tr", 16}}, 64, 0},
    /* 2 */ {{"in0"}, {{"in0m", 0}}, 16, 0},
    /* 3 */ {{}, {{"col0", 0}}, 16, 0},
    /* 4 */ {{"gr0"}, {{"grtr0", 0}, {"grpad0", 12}, {"gselr", 16}}, 24, 1},
    /* 5 */ {{}, {{"col0", 0}}, 16, 1},
    /* 6 */ kBlendSingle,
    /* 7 */ kBlendCoefficients,
    /* 8 */ kBlendMinMax,
    /* 9 */ kBlendSeparable,
    /* 10 */ kBlendSeparable,
    /* 11 */ kBlendSeparable,
    /* 12 */ {{"in0", "in1", "in2", "in3"}, {{"in0m", 0}, {"in1m", 16}, {"in2m", 32}, {"in3m", 48}, {"flags0", 64}}, 76, 0},
    /* 13 */ {{"in0"}, {{"in0m", 0}, {"in0tr", 16}, {"wgh", 64}, {"ofs", 72}}, 80, 0},
    /* 14 */ {{"in0", "in1"}, {{"in0m", 0}, {"in0tr", 16}, {"bk0", 64}, {"bk1", 80}}, 96, 0},
    /* 15 */ {{"in0", "in1"}, {{"in0m", 0}, {"in1m", 16}, {"mux0", 32}, {"mux1", 96}}, 160, 0},
    /* 16 */ {{"in0", "curve0"}, {{"in0m", 0}, {"cRm", 16}, {"col", 24}}, 28, 0},
    /* 17 */ {{"in0", "in1"}, {{"in0m", 0}, {"in1m", 16}, {"a", 32}, {"offs", 40}}, 44, 0},
    /* 18 */ {{"in0"}, {{"uvstep", 0}, {"pxsizetile", 16}, {"distmode", 32}}, 36, 0},
    /* 19 */ {{"in0"}, {{"uvstep", 0}, {"disttr", 8}, {"pxsizetile", 16}, {"distmode", 32}}, 36, 0},
    /* 20 */ {{"in0", "in1"},
              {{"in1m", 0}, {"uvstep", 16}, {"disttr", 24}, {"pxsizetile", 32}, {"distmsk", 48}, {"distmode", 64}},
              68, 0},
    /* 21 */ {{"in0"}, {{"in0m", 0}, {"pxsizetile", 16}, {"distmode", 32}}, 36, 0},
    /* 22 */ {{"in0", "in1", "in2", "in3"},
              {{"in0m", 0}, {"in1m", 16}, {"in2m", 32}, {"in3m", 48}, {"intr", 64}, {"bk0", 112}}, 128, 0},
    /* 23 */ {{"in0", "in1"}, {{"in0m", 0}, {"bk0", 16}, {"bk1", 32}, {"bk2", 48}}, 60, 0},
    /* 24 */ {{"in0"}, {{"in0m", 0}, {"in0tr", 16}, {"bk0", 64}}, 72, 0},
    /* 25 */ {{"in0", "in1"}, {{"in0m", 0}, {"in1m", 16}, {"grm", 32}}, 48, 0},
    /* 26 */ {{"in0", "in1"}, {{"in0m", 0}, {"in1m", 16}, {"a", 32}, {"d", 40}, {"shdw", 48}, {"hglt", 64}}, 80, 0},
    /* 27 */ {{"in0", "gr0"}, {{"in0m", 0}, {"s", 16}, {"o", 20}, {"n", 24}, {"r", 28}, {"gselr", 32}}, 40, 0},
    /* 28 */ {{"in0", "gr0"}, {{"in0m", 0}, {"grm", 16}, {"gselr", 24}}, 32, 0},
    /* 29 */ {{"in0"}, {{"in0m", 0}, {"f", 16}, {"m", 32}, {"b", 36}}, 40, 0},
    /* 30 */ {{"in0"}, {{"in0m", 0}, {"hsls", 16}}, 28, 0},
    /* 31 */ {{"in0"},
              {{"in0m", 0}, {"lvil", 16}, {"lvim", 32}, {"lvir", 48}, {"lvol", 64}, {"lvoh", 80}, {"clamprng", 96}},
              104, 0},
    /* 32 */ {{"in0", "in1"}, {{"in0m", 0}, {"in1m", 16}, {"a", 32}, {"d", 40}, {"s", 48}}, 56, 0},
    /* 33 */ {{"in0"}, {{"in0m", 0}, {"a", 16}, {"d", 24}, {"input2alpha", 32}}, 36, 0},
    /* 34 */ {{"in0"}, {{"in0m", 0}, {"a", 16}, {"d", 24}, {"pt", 32}}, 36, 0},
    /* 35 */ {{"in0", "tx0"}, {{"in0m", 0}, {"fcol", 16}, {"txroi", 32}}, 48, 0},
    /* 36 */ {{"tx0"}, {{"bcol", 0}, {"fcol", 16}, {"txroi", 32}}, 48, 0},
    /* 37 */ {{"in0"}, {{"in0m", 0}, {"s", 16}, {"t", 32}, {"brdofs", 80}, {"brdscl", 88}, {"brdcol", 96}}, 112, 0},
    /* 38 */ {{}, {{"colorValue", 0}}, 16, 0},
    /* 39 */ {{"in0", "in1"}, {{"in0m", 0}, {"in1m", 16}, {"a", 32}, {"d", 40}}, 48, 0},
    /* 40-54 */ kPatternShape, kPatternShape, kPatternShape, kPatternShape, kPatternShape, kPatternShape,
    kPatternShape, kPatternShape, kPatternShape, kPatternShape, kPatternShape, kPatternShape, kPatternShape,
    kPatternShape, kPatternShape,
    /* 55 */ {{"inp"}, {{"s", 32}, {"premul", 48}}, 52, 2},
    /* 56, 57 */ kPatternShape, kPatternShape,
    /* 58 */ {{"in0"}, {{"uvs", 0}, {"blksz", 128}}, 136, 0},
    /* 59 */ {{"in0", "cval"}, {{"blksz", 0}, {"uvs", 16}}, 144, 0},
    /* 60 */ kChannelEndpoints,
    /* 61 */ {{"in0", "aval"}, {{"uvs", 0}, {"blksz", 128}, {"chnsel", 144}}, 160, 0},
    /* 62 */ {{"in0"}, {{"texsz", 0}}, 8, 0},
    /* 63 */ {{"in0", "in1", "in2", "in3"}, {{"outw", 0}, {"in1offs", 4}}, 8, 0},
}};

// Indexed by shape: shape 0 is program 54, shape 3 is 40 and shape 9 is 57. The values are 40 to
// 54, 56 and 57, each once, and all of these use kPatternShape; 55 is left out because it has a
// layout of its own.
constexpr uint8_t kPatternShapePrograms[17] = {54, 45, 51, 40, 46, 56, 52, 41, 47, 57, 49, 53, 44, 42, 43, 48, 50};

} // namespace

// The pointer refers to the static table, so it stays valid and must not be freed. A number past
// the table gives null, which callers have to test.
const BuiltinProgramLayout* builtinProgramLayout(uint32_t program) {
    return program < kLayouts.size() ? &kLayouts[program] : nullptr;
}

// Shapes from 17 on give 0. That is no pattern program but still a valid table index, so
// builtinProgramLayout would return entry 0 for it instead of null; a caller has to test for 0
// itself.
uint32_t patternShapeProgram(uint32_t shape) { return shape < 17 ? kPatternShapePrograms[shape] : 0; }

} // namespace korvalith::engine::gpu
