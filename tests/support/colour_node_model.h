// A scalar model of the colour nodes (gradient map, grayscale, HSL,
// levels, channel shuffle, curve): from a node's decoded parameters and its
// input images, the tables, kernel and words the node is defined to use, run
// through the scalar reference kernels. Tests render the same node through
// the engine and compare the delivered pixels with the model's.
//
// Inputs and results are tiled working images of the node's size (the
// model converts formats as conformImage does, through the reference
// converter; it does not resize). The channel shuffle model needs both
// inputs at the node's size.
#pragma once

#include "engine/core/node_params.h"
#include "tests/support/sampling_reference/test_image.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace korvalith::testing {

using ModelImage = std::unique_ptr<test::OwnedImage>;

// The node's expected result, or null when the node has none (no keys, a
// missing input). For HSL without a change the result is the converted
// input.
ModelImage modelColourNode(const engine::NodeParams& params, const std::vector<const test::OwnedImage*>& inputs);

// The image a grey curve node whose table is its output draws, with no
// curve points: a ramp of 1024 x 16 pixels, x / 1023 at column x, in the
// node's grey format (L16 for 8- and 16-bit depths, L32F for the float ones).
ModelImage modelRamp(uint32_t bitDepth);

// An image converted to another working format at the same size, as the
// engine's convert kernel does.
ModelImage modelConvert(const test::OwnedImage& image, uint8_t format);

} // namespace korvalith::testing
