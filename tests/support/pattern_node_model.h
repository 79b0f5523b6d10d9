// The scalar model of a pattern node: the tree walked as the node is
// defined to walk it (seeds, frames, weights), every instance turned into
// splat records by the defined arithmetic, collected in bins of the defined
// capacities and applied batch by batch with the scalar reference kernels
// onto the background. Its image is the node's result in its working
// format (grey: 32-bit float), tiled, before any conversion.
#pragma once

#include "engine/cpu/kernels/pattern/pattern_kernels.h"
#include "tests/support/pattern_test_tree.h"
#include "tests/support/sampling_reference/test_image.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace korvalith::testing {

struct PatternModelResult {
    std::unique_ptr<test::OwnedImage> image;
    uint64_t instances = 0; // records applied
};

// The model's tiled image as the rows an output delivers.
std::vector<uint8_t> deliveredRows(const test::OwnedImage& image);

// images: the pattern images of the node's table B, in the working format
// (null for an image that stamps nothing); start: the image to start from
// instead of the background colour.
PatternModelResult modelPatternNode(const PatternTestNode& node, const PatternTestTree* tree,
                                    const std::vector<const engine::TiledImage*>& images = {},
                                    const engine::TiledImage* start = nullptr);

} // namespace korvalith::testing
