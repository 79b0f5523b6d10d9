/*
 * Builds fragments of GLSL source by appending them to a string the caller owns. No function keeps
 * state, so the text grows strictly in call order. Typed literals go through appendLiteral, which
 * picks a spelling by class and ends in appendHex for the uint form; constants join such literals
 * under a type name. Conversions come as an opening and a closing half that must be given the same
 * classes and lane count around one expression.
 */
#include "linker/dyncl/glsl/glsl_text.h"

#include <bit>

namespace korvalith::linker::dyncl {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kLaneLetters[] = "xyzw";

// Indexed by class x 5 + lanes.
constexpr const char* kTypeNames[20] = {
    "error", "error", "error", "error", "error", //
    "error", "float", " vec2", " vec3", " vec4", //
    "error", " uint", "uvec2", "uvec3", "uvec4", //
    "error", " bool", "bvec2", "bvec3", "bvec4",
};

// Works from the highest digit down and drops what lies above the requested digits: 0x12345 with
// four digits gives "2345".
void appendHex(std::string& text, uint32_t value, uint32_t digits) {
    for (uint32_t d = digits; d-- > 0;) text += kHexDigits[(value >> (4 * d)) & 15];
}

} // namespace

char classLetter(uint32_t glslClass) {
    switch (glslClass) {
    case GlslClass_Uint:
        return 'i';
    case GlslClass_Bool:
        return 'b';
    default:
        return 'f';
    }
}

const char* typeName(uint32_t glslClass, uint32_t lanes) {
    // Class 3 with 4 lanes gives 3 * 5 + 4 = 19, the last entry. The index may lie outside the
    // table for bad arguments, so the range test below has to come before the lookup.
    const uint32_t index = glslClass * 5 + lanes;
    return glslClass <= GlslClass_Bool && lanes >= 1 && lanes <= 4 ? kTypeNames[index] : "error";
}

uint32_t composeSelectors(uint32_t outer, uint32_t inner) {
    uint32_t selector = 0;
    // The outer selector picks a position and the inner one says which lane stands there. With
    // outer 0x55 (yyyy) and inner 0x1B (wzyx), position 1 of inner is lane 2, so the result is
    // 0xAA (zzzz).
    for (uint32_t i = 0; i < 4; ++i) selector |= selectorLane(inner, selectorLane(outer, i)) << (2 * i);
    return selector;
}

void appendHex4(std::string& text, uint32_t index) { appendHex(text, index, 4); }

void appendName(std::string& text, char letter, uint32_t index) {
    text += letter;
    appendHex4(text, index);
}

void appendSwizzle(std::string& text, uint32_t selector, uint32_t lanes) {
    text += '.';
    for (uint32_t i = 0; i < lanes; ++i) text += kLaneLetters[selectorLane(selector, i)];
}

void appendUintLiteral(std::string& text, uint32_t bits) {
    text += "0x";
    appendHex(text, bits, 8);
    text += 'u';
}

void appendFloatLiteral(std::string& text, uint32_t bits) {
    const float value = std::bit_cast<float>(bits);
    if (value == 0.0f) {
        text += "0.0";
    } else if (value == 0.5f) {
        text += "0.5";
    } else if (value == 1.0f) {
        text += "1.0";
    } else if (value == 2.0f) {
        text += "2.0";
    } else {
        // NaN compares equal to nothing and so lands here too, which keeps its exact bits. 1.5
        // becomes uintBitsToFloat(0x3FC00000u).
        text += "uintBitsToFloat(";
        appendUintLiteral(text, bits);
        text += ')';
    }
}

void appendLiteral(std::string& text, uint32_t glslClass, uint32_t bits) {
    switch (glslClass) {
    case GlslClass_Uint:
        appendUintLiteral(text, bits);
        break;
    case GlslClass_Bool:
        text += bits != 0 ? "true" : "false";
        break;
    default:
        appendFloatLiteral(text, bits);
    }
}

void appendConstant(std::string& text, uint32_t glslClass, uint32_t lanes, const uint32_t* words) {
    if (lanes > 1) text += typeName(glslClass, lanes);
    text += '(';
    for (uint32_t i = 0; i < lanes; ++i) {
        if (i > 0) text += ',';
        appendLiteral(text, glslClass, words[i]);
    }
    text += ')';
}

// A boolean becomes all ones or zero; a uint or float is true where any bit is set.
void openConversion(std::string& text, uint32_t from, uint32_t to, uint32_t lanes) {
    // Conversions between float and bool pass through uint. A two-lane float read as bool becomes
    // notEqual(floatBitsToUint(e),uvec2(0u)).
    if (from == to) return;
    if (to == GlslClass_Float) text += "uintBitsToFloat(";
    if (to == GlslClass_Bool) text += lanes > 1 ? "notEqual(" : "(";
    if (from == GlslClass_Float) text += "floatBitsToUint(";
    if (from == GlslClass_Bool) {
        text += "(";
        text += typeName(GlslClass_Uint, lanes);
        text += "(";
    }
}

void closeConversion(std::string& text, uint32_t from, uint32_t to, uint32_t lanes) {
    if (from == to) return;
    // The uint constructor turns true into 1, and the product spreads that to all ones; false
    // stays zero.
    if (from == GlslClass_Bool) text += ")*0xFFFFFFFFu)";
    // The source class's wrapper was opened last, so it has to close before the target's.
    if (from == GlslClass_Float) text += ")";
    if (to == GlslClass_Bool) {
        if (lanes > 1) {
            text += ',';
            text += typeName(GlslClass_Uint, lanes);
            text += "(0u))";
        } else {
            text += "!=0u)";
        }
    }
    if (to == GlslClass_Float) text += ")";
}

} // namespace korvalith::linker::dyncl
