// Scalar models of whole blur, directional blur and transform 2D nodes:
// the job sequences of the node builders, each job computed by the scalar
// reference of its kernel. The blur radii, job words and direction plans,
// and the transform's automatic level and mapping, are computed here from
// the nodes' definitions, not by the builders' helpers.
#pragma once

#include "engine/core/node_params.h"
#include "engine/cpu/builders/blur_node.h"
#include "tests/support/sampling_reference/test_image.h"

#include <memory>

namespace korvalith::test {

// The path, radius, slope and shear a directional blur of these parameters
// takes over an image of the size, from the node's definition.
engine::DirectionalBlurPlan modelDirectionalBlurPlan(const engine::DirectionalBlurParams& params, uint32_t log2Width,
                                                     uint32_t log2Height, bool grey);

// The source has the node's (clamped) size and working format.
std::unique_ptr<OwnedImage> referenceBlurNode(const engine::TiledImage& source, const engine::BlurParams& params);
std::unique_ptr<OwnedImage> referenceDirectionalBlurNode(const engine::TiledImage& source,
                                                         const engine::DirectionalBlurParams& params);

// The source as the node's input gives it: any size, in the working format
// of the node's result. sizeLog2 is the node's size byte as stored.
std::unique_ptr<OwnedImage> referenceTransform2DNode(const engine::TiledImage& source,
                                                     const engine::Transform2DParams& params, uint8_t sizeLog2);

// The resize chain of one-octave steps between two power-of-two sizes.
std::unique_ptr<OwnedImage> referenceResize(const engine::TiledImage& source, uint32_t log2Width,
                                            uint32_t log2Height, uint32_t edgeWord);

} // namespace korvalith::test
