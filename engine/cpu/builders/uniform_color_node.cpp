// The uniform-colour node: its colour (grey nodes use the first channel)
// in every pixel of a node-sized image of the node's working format.
#include "engine/core/handle.h"
#include "engine/core/node_eval.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/cpu_images.h"

namespace korvalith::engine {

TiledImage* buildUniformColorNode(KorvalithContext_&, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    TiledImage* image = createNodeOutput(handle, frame);
    if (image == nullptr) return nullptr;
    if (!allocateImagePixels(handle, *image)) {
        releaseNodeImage(handle, image);
        return nullptr;
    }
    fillNodeColor(*image, *frame.params, frame.params->uniformColor.color);
    return image;
}

} // namespace korvalith::engine
