// The blend graph of the renderer tests and benchmarks (32 x 32 pixels,
// constant parameters), as an assembly and its description:
//   output 1 "blend"   RGBA32F: a copy blend of two colours at half opacity,
//                      (0.5, 0.25, 0.5, 1) everywhere
//   output 2 "first"   RGBA8: the first colour (0.25, 0, 1, 1)
//   output 3 "picture" RGBA8: the pixels of image input 9
// inputs: 10 "amount" (float, default 0.5, read by no node; alters output
// 1), 9 "picture" (image; alters output 3), 11 "$outputsize" (integer2).
#pragma once

#include "tests/support/assembly_writer.h"

#include <cstdint>
#include <string>

namespace Vantorel::fixtures {

korvalith::testing::Bytes blendAssembly();
std::string blendDescription();
inline constexpr unsigned int kBlendOutput = 1, kFirstOutput = 2, kPictureOutput = 3;
inline constexpr unsigned int kAmountInput = 10, kPictureInput = 9;
inline constexpr float kBlendPixel[4] = {0.5f, 0.25f, 0.5f, 1.0f};
inline constexpr float kFirstColour[4] = {0.25f, 0.0f, 1.0f, 1.0f};
inline constexpr uint8_t kFirstPixel[4] = {64, 0, 255, 255}; // its 8-bit levels, rounded

} // namespace Vantorel::fixtures
