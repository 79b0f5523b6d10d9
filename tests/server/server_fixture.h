// The package the server tests load: a 7z archive made with Debian's 7z
// from an assembly the test writer produces and a description written with
// the test XML writer.
//
// Graph 0, "Wood Floor 2" (package URL "pkg://wood"), renders constant
// colours: output 1 "basecolor" RGBA8 (1, 0, 0.25, 1), output 2 "height"
// L16 grey 1.0, output 3 "normal" RGBA32F (0.5, 0.25, 0.75, 1). Inputs:
// 100 "$outputsize" (integer2), 101 "normal_format" (integer), 102
// "roughness" (float, slider step 0.5), 103 "tint" (float3, colour), 104
// "count" (integer combo box; values 1, 2 and 1 again), 105 "label"
// (string), 106 "mask" (image), 107 "detail" (float, visible when
// roughness is above 0.5). Description preset "Rough" sets roughness 0.75.
// Graph 1, "Second", has one RGBA8 output 11 "out" (green).
#pragma once

#include "tests/support/assembly_writer.h"
#include "tests/support/package_fixture.h"

#include <cstdint>
#include <string>

namespace Korvalith::QVR::testing {

using korvalith::testing::Bytes;

// Output and input UIDs are unique across the package's graphs.
inline constexpr uint32_t kBaseColorUid = 1, kHeightUid = 2, kNormalUid = 3, kSecondOutputUid = 11;
inline constexpr uint32_t kOutputSizeUid = 100, kNormalFormatUid = 101, kRoughnessUid = 102, kTintUid = 103,
                          kCountUid = 104, kLabelUid = 105, kMaskUid = 106, kDetailUid = 107;

std::string fixtureDescription(const std::string& firstLabel = "Wood Floor 2", bool secondGraph = true);
// The assembly; the colour nodes are 2^log2Size pixels on a side.
Bytes fixtureAssembly(uint32_t log2Size = 5, bool secondGraph = true);
// The package archive.
Bytes fixturePackage(uint32_t log2Size = 5, const std::string& firstLabel = "Wood Floor 2", bool secondGraph = true);
// The package with one more file, "textures/filler.bin", of `fillerBytes`
// zero bytes: a small archive that unpacks to that much more.
Bytes fixturePackageWithFiller(uint64_t fillerBytes);

// One graph, "Sized", whose node size follows its output size: input 100
// "$outputsize" (integer2, default 4, 4) makes output 1 "sized" (RGBA8,
// the colour kSizedColour everywhere) 2^(s + kSizedOffsetLog2) pixels on
// each axis, s the axis's "$outputsize"; the engine core keeps each log2
// side within 0 and 15, and the CPU engine's node images are 2^4 to 2^14
// pixels on a side.
inline constexpr int32_t kSizedOffsetLog2[2] = {-5, 5};
inline constexpr float kSizedColour[4] = {0.0f, 0.25f, 1.0f, 1.0f};
Bytes sizedPackage();

// One graph, "Colours" (package URL "pkg://colours"), of colour nodes, 32 x
// 32 and 8-bit: output 1 "colour" RGBA8 (0.9, 0.3, 0.1, 1) with 3 mip
// levels; output 2 "grey" L8, the grayscale of that colour with its default
// weights; output 3 "levels" RGBA8, that colour through levels with a power
// on each channel. Rendered by the CPU and a GPU engine alike.
Bytes colourGraphPackage();
// Two packages that share an image: crop.kvxar's graph "Crop" has output 1
// "crop", 32 x 32 colour, a rectangle over another over a background;
// stamps.kvxar's graph "Stamps" draws the same image and has output 1
// "stamps", 128 x 128 colour, a pattern stamping it with bilinear add.
// Linked together, the two images are one node, which the stamps read
// with its mip chain.
Bytes cropPackage();
Bytes stampsPackage();

// One graph, "Picture" (package URL "pkg://picture"), whose output 1
// "picture" (RGBA8, 32 x 32) is image input 9 "picture" drawn over a
// uniform colour: node 0 the colour, node 1 the input's image, node 2 the
// copy of node 1 over node 0, which the output takes. While the host holds
// the input's image, the engine waits at node 1, and the output cannot be
// computed before the host lets it go.
inline constexpr uint32_t kPictureInputUid = 9;
Bytes picturePackage();

// One graph, "Heavy" (package URL "pkg://heavy"), whose output 1
// "basecolor" (RGBA8, 1024 x 1024) costs the engine real work on every
// input change: a colour program of the pixel position and input 102
// "roughness" (float, default 0.25), (x, y, x y r, 1), through `blurs`
// blurs of intensity 6 in a row. A new roughness recomputes every node.
Bytes heavyPackage(uint32_t blurs);

} // namespace Korvalith::QVR::testing
