// A scalar model of the warp and neighbourhood nodes (warp, slope blur,
// directional warp, emboss, sharpen, normal map, axis lookup, distance):
// from a node's decoded parameters and its input images, the jobs the node
// is defined to queue (kernel, words, tiling word, image formats), each run
// through the scalar reference kernel of its kind. Tests render the same
// node through the engine and compare the delivered pixels with the model.
//
// Inputs are tiled working images of the node's size (the model converts
// formats as conformImage does, through the reference converter; it does
// not resize). A missing input is null.
#pragma once

#include "engine/core/node_params.h"
#include "tests/support/colour_node_model.h"

#include <vector>

namespace korvalith::testing {

// The node's expected result, or null when the node has none.
ModelImage modelWarpNode(const engine::NodeParams& params, const std::vector<const test::OwnedImage*>& inputs);

} // namespace korvalith::testing
