// How GLSL text spells what the emitter writes: names (one letter and four
// uppercase hexadecimal digits), type names, lane letters, literals, and
// the bit-preserving conversions between the three value classes. Every
// spelling is built from indices and bits only, so the text holds nothing
// but ASCII letters, digits and punctuation.
#pragma once

#include <cstdint>
#include <string>

namespace korvalith::linker::dyncl {

// The value classes of GLSL values, as the record's uniform words number them.
enum GlslClass : uint32_t { GlslClass_Float = 1, GlslClass_Uint = 2, GlslClass_Bool = 3 };

inline constexpr uint32_t kIdentitySelector = 0xE4;
inline constexpr uint32_t kMaxGlslIndex = 0xFFFF;

// The letter of a temporary of the class: "f", "i" or "b".
char classLetter(uint32_t glslClass);
// Five characters: " vec4", "float", "uvec2", " bool" ...; "error" outside
// classes 1-3 and lanes 1-4.
const char* typeName(uint32_t glslClass, uint32_t lanes);
// Lane i of the selector (four 2-bit lane numbers).
constexpr uint32_t selectorLane(uint32_t selector, uint32_t i) { return (selector >> (2 * i)) & 3; }
// Lane i of the result is lane inner[outer[i]].
uint32_t composeSelectors(uint32_t outer, uint32_t inner);
// The base selector of a value that starts at component `first` of a
// wider one: (first, first + 1, ...) capped at lane 3.
constexpr uint32_t componentSelector(uint32_t first) { return (0xFFE4u >> (2 * first)) & 0xFF; }

void appendHex4(std::string& text, uint32_t index);
void appendName(std::string& text, char letter, uint32_t index);
// "." and `lanes` letters of "xyzw" picked by the selector.
void appendSwizzle(std::string& text, uint32_t selector, uint32_t lanes);
// "0x0000000Fu".
void appendUintLiteral(std::string& text, uint32_t bits);
// "0.0", "0.5", "1.0" or "2.0" for the values equal to them (so -0.0 is
// "0.0"); otherwise "uintBitsToFloat(0x...u)".
void appendFloatLiteral(std::string& text, uint32_t bits);
void appendLiteral(std::string& text, uint32_t glslClass, uint32_t bits);
// One value of `lanes` lanes: type(l0,l1,...) or (l0).
void appendConstant(std::string& text, uint32_t glslClass, uint32_t lanes, const uint32_t* words);

// An expression of class `from` read as class `to`, the bits kept (a
// boolean is all ones or zero): the text before and after it.
void openConversion(std::string& text, uint32_t from, uint32_t to, uint32_t lanes);
void closeConversion(std::string& text, uint32_t from, uint32_t to, uint32_t lanes);

} // namespace korvalith::linker::dyncl
