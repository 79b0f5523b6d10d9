// A package whose outputs are values, not images: graph "Values" (package
// URL "pkg://values") has one value output per numerical type, each computed
// by a value program (a program node with result words) that adds a
// constant to the graph input of the same type:
//   output "v_<word>" (UID kValueOutputUid + k) = input "in_<word>" (UID
//   kValueInputUid + k) + offset
// for the k-th row of kValueCases. The input alters only its own output.
// Every default, offset and sum is exact in single precision, except the
// float3 default 0.1, which shows how a float travels (its float value,
// widened to double).
#pragma once

#include "tests/support/assembly_writer.h"

#include "korvalith/engine_api.h"

#include <array>
#include <cstdint>
#include <string>

namespace korvalith::testing {

struct ValueCase {
    KorvalithIOType type;
    const char* word; // the type's word in the server's JSON
    uint32_t components;
    bool isFloat;
    std::array<double, 4> defaults; // the input's default, first `components` used
    std::array<double, 4> offsets;  // the program's constant
};

inline constexpr uint32_t kValueOutputUid = 1, kValueInputUid = 20;

inline constexpr std::array<ValueCase, 8> kValueCases = {{
    {KorvalithIOType_Float, "float", 1, true, {0.25}, {0.5}},
    {KorvalithIOType_Float2, "float2", 2, true, {1.5, -2.0}, {0.25, 0.125}},
    {KorvalithIOType_Float3, "float3", 3, true, {0.1, 2.0, -3.0}, {0.0, 0.5, 0.25}},
    {KorvalithIOType_Float4, "float4", 4, true, {0.5, 1e7, 0.0, 1.0}, {0.25, 0.0, -1.0, 0.0}},
    {KorvalithIOType_Integer, "integer", 1, false, {-3}, {-4}},
    {KorvalithIOType_Integer2, "integer2", 2, false, {3, -40000}, {1, 0}},
    {KorvalithIOType_Integer3, "integer3", 3, false, {1, 2, 3}, {10, 20, 30}},
    {KorvalithIOType_Integer4, "integer4", 4, false, {5, 6, 7, 8}, {-5, 0, 16777208, 1000}},
}};

// A program node whose function graph (at `reference` in the blobs)
// computes `words` result words instead of an image.
NodeSpec valueProgram(uint32_t reference, uint32_t words);

std::string valueOutputIdentifier(const ValueCase& value);
std::string valueInputIdentifier(const ValueCase& value);

Bytes valuesAssembly();
std::string valuesDescription();
// The 7z archive of both.
Bytes valuesPackage();

} // namespace korvalith::testing
