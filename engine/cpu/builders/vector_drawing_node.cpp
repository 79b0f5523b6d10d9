// The vector drawing node: its command list rasterised over the background
// colour or over input 0 by one kind-24 job.
#include "engine/core/handle.h"
#include "engine/core/node_eval.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/builders/node_image_ref.h"
#include "engine/cpu/cpu_images.h"
#include "korvalith/engine_binary.h"

namespace korvalith::engine {

bool drawingListInside(ByteReader bytes, uint64_t offset) {
    for (;;) {
        const auto head = bytes.read<binary::DrawingCommandHead>(offset);
        const auto opcode = bytes.u32(offset);
        if (!opcode) return false;
        const uint32_t code = *opcode & 0xFF;
        if (code == binary::DrawingOpcode_End) return true;
        const bool counted = binary::drawingCommandHasCount(code);
        if (counted && !head) return false;
        const uint64_t bytesOfCommand = 4 * binary::drawingCommandWords(code, counted ? head->count : 0);
        if (!bytes.contains(offset, bytesOfCommand)) return false;
        offset += bytesOfCommand;
    }
}

namespace {

// The list to draw, or null for nothing: a list in the binary must end
// inside it; a host's list is the host's to keep well formed.
const uint8_t* drawingToRaster(const KorvalithHandle_& handle, const VectorDrawingParams& params) {
    if (params.drawing == nullptr || params.drawingSlot != 0) return params.drawing;
    const ByteReader bytes = handle.graph.mainState.view.bytes();
    const uint64_t offset = uint64_t(params.drawing - bytes.data());
    return drawingListInside(bytes, offset) ? params.drawing : nullptr;
}

} // namespace

TiledImage* buildVectorDrawingNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    const VectorDrawingParams& params = frame.params->vectorDrawing;
    NodeImageRef output(handle, createNodeOutput(handle, frame));
    if (!output) return nullptr;
    if (params.backgroundFromNode && nodeInputImage(frame, 0) != nullptr) {
        output = NodeImageRef(handle, startFromNodeInput(handle, frame, output.release()));
        if (!output) return nullptr;
    } else {
        // Without its input a node drawn over an input has its decoded
        // background colour, transparent black.
        if (!allocateImagePixels(handle, *output)) return nullptr;
        fillNodeColor(*output, *frame.params, params.background);
    }
    if (const uint8_t* commands = drawingToRaster(handle, params)) queueVectorRaster(context, handle, *output, commands);
    return output.release();
}

} // namespace korvalith::engine
