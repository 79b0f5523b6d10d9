// The warp and neighbourhood nodes of the end-to-end tests: each node's
// assembly words and the parameters the core decodes from them, reading
// the colour and grey patterns of pattern_nodes.h (nodes 4 and 9 of a
// graph that starts with them) or a node without a result (node 10).
#pragma once

#include "engine/core/node_params.h"
#include "korvalith/engine_binary.h"
#include "tests/e2e/pattern_nodes.h"

#include <array>
#include <string>
#include <vector>

namespace korvalith::testing {

// The images a node reads: the two patterns, or a node without a result;
// NotNamed: the node names no such input.
enum Source : uint32_t { ColourPattern = 4, GreyPattern = 9, NoImage = 10, NotNamed = 0xFFFF };

// Holds two independently written forms of one node: the words the assembler is given and the
// parameters expected from decoding them. A change to a builder below has to be made in both
// forms, or the comparison between them loses its meaning.
struct TestedNode {
    NodeSpec assemblyNode; // as the assembly writer writes it
    engine::NodeParams params;
    // Same order as the input words in the assembly definition; an input that is not named has no
    // entry here and no word there.
    std::vector<Source> inputs;
    std::string name;
};

// Fills the fields shared by the builders; the braces zero the rest, so a builder sets just its
// own member. The width goes in the high four bits and the height in the low four: log2 sizes 9
// and 7 give 0x97. A height above 15 would spill into the width.
inline engine::NodeParams headOf(uint32_t kind, const Layout& layout) {
    engine::NodeParams params{};
    params.kind = uint8_t(kind);
    params.sizeLog2 = uint8_t(layout.log2Width << 4 | layout.log2Height);
    params.formatFlags = uint16_t(layout.bitDepth);
    return params;
}

// The colour variant of a filter is numbered one above its grey variant. The expected parameters
// take this resolved kind, while layout.word is handed the base kind.
inline uint32_t kindOf(uint32_t pair, const Layout& layout) { return pair + (layout.colour ? 1 : 0); }

inline TestedNode warpNode(const Layout& layout, float intensity, float scaleX, float scaleY, uint32_t tiling, bool nearest,
                    Source intensityMap = GreyPattern) {
    const uint32_t kind = kindOf(binary::FilterKind_Warp, layout);
    engine::NodeParams params = headOf(kind, layout);
    // Positional initialisation: the values must follow the declaration order of the warp
    // parameters, and the zeros hold the places of fields this node leaves unset.
    params.warp = {{scaleX, scaleY}, tiling, 0, 0, 0, intensity, nearest ? 1u : 0u};
    // tiling is put in unshifted below a field that starts at bit 2, so it must stay within 0 to 3
    // or it would corrupt the value mode above it.
    return {{layout.word(binary::FilterKind_Warp, tiling | kValueInline << 2 | kValueInline << 5),
             words({nearest ? 1u : 0u, ColourPattern, intensityMap, f32Bits(scaleX), f32Bits(scaleY), f32Bits(intensity)})},
            params, {ColourPattern, intensityMap}, "warp " + std::to_string(intensity) + (nearest ? " nearest" : "")};
}

// Both axis scales are fixed at 1, so intensity, angle and tiling are what a caller can vary. The
// inputs are fixed too, unlike those of the warp node.
inline TestedNode slopeBlurNode(const Layout& layout, float intensity, float angle, uint32_t tiling) {
    const uint32_t kind = kindOf(binary::FilterKind_SlopeBlur, layout);
    engine::NodeParams params = headOf(kind, layout);
    params.slopeBlur = {{1.0f, 1.0f}, tiling, 0, 0, intensity, angle};
    // The value modes are split over two words: one sits above the tiling in the node word, two
    // more in the first definition word. The input nodes and then the inline floats follow in the
    // order scale, intensity, angle.
    return {{layout.word(binary::FilterKind_SlopeBlur, tiling | kValueInline << 2),
             words({kValueInline | kValueInline << 2, ColourPattern, GreyPattern, f32Bits(1.0f), f32Bits(1.0f),
                    f32Bits(intensity), f32Bits(angle)})},
            params, {ColourPattern, GreyPattern}, "slope blur " + std::to_string(intensity)};
}

inline TestedNode directionalWarpNode(const Layout& layout, float intensity, float angle, float bias, uint32_t tiling,
                               bool nearest) {
    const uint32_t kind = kindOf(binary::FilterKind_DirectionalWarp, layout);
    engine::NodeParams params = headOf(kind, layout);
    // nearest comes before bias here, whereas in the assembly form it is a bit of the definition
    // word and bias is the last float.
    params.directionalWarp = {{1.0f, 1.0f}, tiling, 0, 0, 0, intensity, angle, nearest ? 1u : 0u, bias};
    // The nearest flag takes bit 5, between the value modes at bits 1 and 3 and the one at bit 7.
    const uint32_t t = kValueInline << 1 | kValueInline << 3 | (nearest ? 1u : 0u) << 5 | kValueInline << 7;
    return {{layout.word(binary::FilterKind_DirectionalWarp, tiling | kValueInline << 2),
             words({t, ColourPattern, GreyPattern, f32Bits(1.0f), f32Bits(1.0f), f32Bits(intensity), f32Bits(angle),
                    f32Bits(bias)})},
            params, {ColourPattern, GreyPattern}, "directional warp " + std::to_string(angle)};
}

inline TestedNode embossNode(const Layout& layout, float intensity, float angle, const std::array<float, 4>& highlight,
                      const std::array<float, 4>& shadow, uint32_t tiling) {
    const uint32_t kind = kindOf(binary::FilterKind_Emboss, layout);
    engine::NodeParams params = headOf(kind, layout);
    params.emboss.axisScale[0] = params.emboss.axisScale[1] = 1.0f;
    params.emboss.tiling = tiling;
    params.emboss.intensity = intensity;
    params.emboss.lightAngle = angle;
    // A grey node has a single value per colour, expected in all four channels: a highlight of
    // {0.2, 0.4, 0.6, 1} becomes 0.2 four times. A colour node takes the four values as they are,
    // apart from the alpha cleared below.
    for (uint32_t c = 0; c < 4; ++c) {
        params.emboss.highlightColor[c] = layout.colour ? highlight[c] : highlight[0];
        params.emboss.shadowColor[c] = layout.colour ? shadow[c] : shadow[0];
    }
    // This affects the expected parameters alone. The words built below still carry highlight[3]
    // as passed, so decoding has to drop it.
    if (layout.colour) params.emboss.highlightColor[3] = 0.0f; // the node's highlight never lights alpha
    const uint32_t t = kValueInline << 1 | kValueInline << 3 | kValueInline << 5 | kValueInline << 7;
    Bytes definition = words({t, ColourPattern, GreyPattern, f32Bits(1.0f), f32Bits(1.0f), f32Bits(intensity), f32Bits(angle)});
    // Highlight goes before shadow, with four words each for colour and one each for grey. The
    // definition is therefore 7 + 8 = 15 words for colour and 7 + 2 = 9 for grey.
    for (const auto* colour : {&highlight, &shadow})
        for (uint32_t c = 0; c < (layout.colour ? 4u : 1u); ++c) appendU32(definition, f32Bits((*colour)[c]));
    return {{layout.word(binary::FilterKind_Emboss, tiling | kValueInline << 2), definition}, params,
            {ColourPattern, GreyPattern}, "emboss " + std::to_string(intensity)};
}

inline TestedNode sharpenNode(const Layout& layout, float intensity, bool keepAlpha, uint32_t tiling) {
    const uint32_t kind = kindOf(binary::FilterKind_Sharpen, layout);
    engine::NodeParams params = headOf(kind, layout);
    // The two axis scales differ so that swapping them while decoding would show.
    params.sharpen = {{1.0f, 0.5f}, tiling, 0, intensity, keepAlpha ? 1u : 0u};
    // keepAlpha travels in bit 6 of the node word, not in the definition, which has no leading
    // mode word here and starts directly with the input node.
    return {{layout.word(binary::FilterKind_Sharpen, tiling | kValueInline << 2 | kValueInline << 4 | (keepAlpha ? 1u : 0u) << 6),
             words({ColourPattern, f32Bits(1.0f), f32Bits(0.5f), f32Bits(intensity)})},
            params, {ColourPattern}, "sharpen " + std::to_string(intensity)};
}

// flipMode: 0 not flipped, 1 flipped, 3 unset.
inline TestedNode normalMapNode(const Layout& layout, float intensity, uint32_t flipMode, bool toAlpha, uint32_t tiling) {
    // The kind is used as it stands, without kindOf, because this node has one kind whatever the
    // layout's colour setting; for the same reason the node word is built by assemblyNodeWord from
    // the separate layout fields.
    engine::NodeParams params = headOf(binary::FilterKind_NormalMap, layout);
    // One flipMode becomes two fields, flipped and set: 0 gives 0 and 1, 1 gives 1 and 1, 3 gives
    // 0 and 0.
    params.normalMap = {{1.0f, 1.0f}, tiling, 0, intensity, flipMode == 1 ? 1u : 0u, flipMode != 3 ? 1u : 0u,
                        toAlpha ? 1u : 0u};
    return {{assemblyNodeWord(binary::FilterKind_NormalMap, layout.log2Width, layout.log2Height, layout.bitDepth,
                              tiling | kValueInline << 2),
             words({kValueInline | flipMode << 2 | (toAlpha ? 1u : 0u) << 4, GreyPattern, f32Bits(1.0f), f32Bits(1.0f),
                    f32Bits(intensity)})},
            params, {GreyPattern}, "normal map " + std::to_string(intensity)};
}

inline TestedNode axisLookupNode(const Layout& layout, uint32_t axis, float position, bool wrap) {
    const uint32_t kind = kindOf(binary::FilterKind_AxisLookup, layout);
    engine::NodeParams params = headOf(kind, layout);
    // Wrapping is expected as 0x40 in the parameters although it is written as bit 0 of the node
    // word. The grey pattern is the first input here, the reverse of the warps.
    params.axisLookup = {0, 0, wrap ? 0x40u : 0u, axis, position};
    return {{layout.word(binary::FilterKind_AxisLookup, (wrap ? 1u : 0u) | kValueInline << 1 | axis << 3),
             words({GreyPattern, ColourPattern, f32Bits(position)})},
            params, {GreyPattern, ColourPattern}, "axis lookup " + std::to_string(axis)};
}

inline TestedNode distanceNode(const Layout& layout, float distance, uint32_t metric, bool fade, Source colour, uint32_t tiling) {
    const uint32_t kind = kindOf(binary::FilterKind_Distance, layout);
    engine::NodeParams params = headOf(kind, layout);
    // NoImage still counts as a named input: it gets a word and an entry in inputs. NotNamed
    // removes both.
    const bool second = colour != NotNamed;
    // The flags change place in decoding: a second input is bit 0 of the definition word but 4
    // here, and fade is bit 1 there but 8 here. With both set, the word ends in binary 11 and the
    // parameters hold 4 and 8.
    params.distance = {{1.0f, 0.5f}, tiling, 0, 0, second ? 4u : 0u, fade ? 8u : 0u, metric, distance};
    const uint32_t t = (second ? 1u : 0u) | (fade ? 1u : 0u) << 1 | kValueInline << 2 | metric << 4;
    Bytes definition = words({t, GreyPattern});
    // The optional word comes before the floats, so leaving it out moves them one word forward:
    // five words in total instead of six.
    if (second) appendU32(definition, colour);
    for (float value : {1.0f, 0.5f, distance}) appendU32(definition, f32Bits(value));
    std::vector<Source> inputs = {GreyPattern};
    if (second) inputs.push_back(colour);
    return {{layout.word(binary::FilterKind_Distance, tiling | kValueInline << 2), definition}, params, inputs,
            "distance " + std::to_string(distance) + " metric " + std::to_string(metric)};
}

// A transform node: its matrix, offset, tiling, filtering and background,
// and its parameter words, every value inline and the filter level the
// node's own choice.
struct Transform {
    std::array<float, 4> matrix; // A, B, C, D
    std::array<float, 2> offset;
    uint32_t tiling;
    bool bilinear;
    std::array<float, 4> background;
};

// Returns the definition without the node word, so the caller must supply a node word whose colour
// setting agrees with the colour argument. With it the length is 2 + 4 + 2 + 4 = 12 words, without
// it 9.
inline Bytes transformParameters(bool colour, const Transform& t, uint32_t input) {
    constexpr uint32_t kAutomaticLevel = 31;
    // The level 31 fills the five lowest bits and the filter flag sits right above them, so with
    // bilinear set the lowest six bits are all ones.
    const uint32_t definition = kAutomaticLevel | uint32_t(t.bilinear) << 5 | kValueInline << 6 | kValueInline << 25 |
                                kValueInline << 28;
    Bytes parameters = words({definition, input});
    for (float m : t.matrix) appendU32(parameters, f32Bits(m));
    for (float o : t.offset) appendU32(parameters, f32Bits(o));
    for (uint32_t c = 0; c < (colour ? 4u : 1u); ++c) appendU32(parameters, f32Bits(t.background[c]));
    return parameters;
}

} // namespace korvalith::testing
