// The uniform blocks and samplers of the built-in fragment programs as the
// engine's passes write and bind them: member byte offsets (std140), block
// size and sampler order. Both the reference compiler's layout and the GL
// driver's are checked against this table.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korvalith::testing::gpu {

struct ExpectedProgramLayout {
    uint32_t number;
    int blockSize; // -1: no block
    std::vector<std::pair<std::string, int>> members;
    std::vector<std::string> samplers; // binding i
    // Bytes the OpenGL block lacks in front: the pattern programs share
    // vertex shader 2's "roi0" and "sz" in their block on Vulkan; on OpenGL
    // they are plain uniforms.
    int openglShift = 0;
    // Bytes the OpenGL block lacks at the end: program 37 draws its
    // background with the sampler's border colour there, so its border
    // members exist on Vulkan only.
    int openglTrim = 0;
};

inline const std::vector<ExpectedProgramLayout>& expectedProgramLayouts() {
    static const std::vector<ExpectedProgramLayout> table = {
        {0, -1, {}, {"inp"}},
        {1, 64, {{"in0m", 0}, {"in0tr", 16}}, {"in0"}},
        {2, 16, {{"in0m", 0}}, {"in0"}},
        {3, 16, {{"col0", 0}}, {}},
        {4, 24, {{"grtr0", 0}, {"grpad0", 12}, {"gselr", 16}}, {"gr0"}},
        {5, 16, {{"col0", 0}}, {}},
        {6, 60, {{"in0m", 0}, {"in1m", 16}, {"in2m", 32}, {"flags0", 48}, {"flags1", 56}}, {"in0", "in1", "in2"}},
        {7, 80, {{"in0m", 0}, {"in1m", 16}, {"in2m", 32}, {"flags0", 48}, {"flags1", 64}}, {"in0", "in1", "in2"}},
        {8, 68, {{"in0m", 0}, {"in1m", 16}, {"in2m", 32}, {"flags0", 48}, {"flags1", 64}}, {"in0", "in1", "in2"}},
        {9, 64, {{"in0m", 0}, {"in1m", 16}, {"in2m", 32}, {"flags0", 48}}, {"in0", "in1", "in2"}},
        {10, 64, {{"in0m", 0}, {"in1m", 16}, {"in2m", 32}, {"flags0", 48}}, {"in0", "in1", "in2"}},
        {11, 64, {{"in0m", 0}, {"in1m", 16}, {"in2m", 32}, {"flags0", 48}}, {"in0", "in1", "in2"}},
        {12,
         76,
         {{"in0m", 0}, {"in1m", 16}, {"in2m", 32}, {"in3m", 48}, {"flags0", 64}},
         {"in0", "in1", "in2", "in3"}},
        {13, 80, {{"in0m", 0}, {"in0tr", 16}, {"wgh", 64}, {"ofs", 72}}, {"in0"}},
        {14, 96, {{"in0m", 0}, {"in0tr", 16}, {"bk0", 64}, {"bk1", 80}}, {"in0", "in1"}},
        {15, 160, {{"in0m", 0}, {"in1m", 16}, {"mux0", 32}, {"mux1", 96}}, {"in0", "in1"}},
        {16, 28, {{"in0m", 0}, {"cRm", 16}, {"col", 24}}, {"in0", "curve0"}},
        {17, 44, {{"in0m", 0}, {"in1m", 16}, {"a", 32}, {"offs", 40}}, {"in0", "in1"}},
        {18, 36, {{"uvstep", 0}, {"pxsizetile", 16}, {"distmode", 32}}, {"in0"}},
        {19, 36, {{"uvstep", 0}, {"disttr", 8}, {"pxsizetile", 16}, {"distmode", 32}}, {"in0"}},
        {20,
         68,
         {{"in1m", 0}, {"uvstep", 16}, {"disttr", 24}, {"pxsizetile", 32}, {"distmsk", 48}, {"distmode", 64}},
         {"in0", "in1"}},
        {21, 36, {{"in0m", 0}, {"pxsizetile", 16}, {"distmode", 32}}, {"in0"}},
        {22,
         128,
         {{"in0m", 0}, {"in1m", 16}, {"in2m", 32}, {"in3m", 48}, {"intr", 64}, {"bk0", 112}},
         {"in0", "in1", "in2", "in3"}},
        {23, 60, {{"in0m", 0}, {"bk0", 16}, {"bk1", 32}, {"bk2", 48}}, {"in0", "in1"}},
        {24, 72, {{"in0m", 0}, {"in0tr", 16}, {"bk0", 64}}, {"in0"}},
        {25, 48, {{"in0m", 0}, {"in1m", 16}, {"grm", 32}}, {"in0", "in1"}},
        {26,
         80,
         {{"in0m", 0}, {"in1m", 16}, {"a", 32}, {"d", 40}, {"shdw", 48}, {"hglt", 64}},
         {"in0", "in1"}},
        {27,
         40,
         {{"in0m", 0}, {"s", 16}, {"o", 20}, {"n", 24}, {"r", 28}, {"gselr", 32}},
         {"in0", "gr0"}},
        {28, 32, {{"in0m", 0}, {"grm", 16}, {"gselr", 24}}, {"in0", "gr0"}},
        {29, 40, {{"in0m", 0}, {"f", 16}, {"m", 32}, {"b", 36}}, {"in0"}},
        {30, 28, {{"in0m", 0}, {"hsls", 16}}, {"in0"}},
        {31,
         104,
         {{"in0m", 0}, {"lvil", 16}, {"lvim", 32}, {"lvir", 48}, {"lvol", 64}, {"lvoh", 80}, {"clamprng", 96}},
         {"in0"}},
        {32, 56, {{"in0m", 0}, {"in1m", 16}, {"a", 32}, {"d", 40}, {"s", 48}}, {"in0", "in1"}},
        {33, 36, {{"in0m", 0}, {"a", 16}, {"d", 24}, {"input2alpha", 32}}, {"in0"}},
        {34, 36, {{"in0m", 0}, {"a", 16}, {"d", 24}, {"pt", 32}}, {"in0"}},
        {35, 48, {{"in0m", 0}, {"fcol", 16}, {"txroi", 32}}, {"in0", "tx0"}},
        {36, 48, {{"bcol", 0}, {"fcol", 16}, {"txroi", 32}}, {"tx0"}},
        {37,
         112,
         {{"in0m", 0}, {"s", 16}, {"t", 32}, {"brdofs", 80}, {"brdscl", 88}, {"brdcol", 96}},
         {"in0"},
         0,
         32},
        {38, 16, {{"colorValue", 0}}, {}},
        {39, 48, {{"in0m", 0}, {"in1m", 16}, {"a", 32}, {"d", 40}}, {"in0", "in1"}},
        // Pattern shapes: vertex shader 2's block only, which the fragment
        // stage does not declare.
        {40, 32, {}, {}, 32},
        {41, 32, {}, {}, 32},
        {42, 32, {}, {}, 32},
        {43, 32, {}, {}, 32},
        {44, 32, {}, {}, 32},
        {45, 32, {}, {}, 32},
        {46, 32, {}, {}, 32},
        {47, 32, {}, {}, 32},
        {48, 32, {}, {}, 32},
        {49, 32, {}, {}, 32},
        {50, 32, {}, {}, 32},
        {51, 32, {}, {}, 32},
        {52, 32, {}, {}, 32},
        {53, 32, {}, {}, 32},
        {54, 32, {}, {}, 32},
        {55, 52, {{"s", 32}, {"premul", 48}}, {"inp"}, 32},
        {56, 32, {}, {}, 32},
        {57, 32, {}, {}, 32},
        {58, 136, {{"uvs", 0}, {"blksz", 128}}, {"in0"}},
        {59, 144, {{"blksz", 0}, {"uvs", 16}}, {"in0", "cval"}},
        {60, 160, {{"uvs", 0}, {"blksz", 128}, {"chnsel", 144}}, {"in0"}},
        {61, 160, {{"uvs", 0}, {"blksz", 128}, {"chnsel", 144}}, {"in0", "aval"}},
        {62, 8, {{"texsz", 0}}, {"in0"}},
        {63, 8, {{"outw", 0}, {"in1offs", 4}}, {"in0", "in1", "in2", "in3"}},
    };
    return table;
}

} // namespace korvalith::testing::gpu
