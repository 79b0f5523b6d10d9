// The input images of a program node as its generated code reads them: one
// 64-byte NativeInputImage record per entry of the node's input list, in
// list order, published through words 14-15 of the handle's value block.
// Each record holds a reference on its image until the inputs are released.
// An entry that names no usable image (a node outside the graph or not
// before the program, a missing or host-held result, an image without
// pixels or not in a tiled working format) gets a record of one zero
// texel, so the code reads zeros instead of following a bad pointer.
// Runs on the thread of the handle's render loop.
#pragma once

#include "korvalith/native_contract.h"

#include <cstdint>

struct KorvalithHandle_;

namespace korvalith::engine {

struct NodeEvalFrame;

struct ProgramInputTable {
    static constexpr uint32_t kInlineRecords = 4;
    alignas(16) native::NativeInputImage inlineRecords[kInlineRecords];
    native::NativeInputImage* heapRecords = nullptr; // more than four inputs, from hostMalloc
    native::NativeInputImage* records = nullptr; // whichever storage is in use
    uint32_t count = 0;
};

// Fills the table from `count` u32 node indices (the images node `node`
// reads) and publishes it in the handle's own value block (left as it was
// for an empty list). False when the heap records cannot be had; nothing
// is then bound.
bool bindNodeImages(KorvalithHandle_& handle, uint32_t node, const uint8_t* nodes, uint32_t count,
                    ProgramInputTable& table);
// The same for the input list of the frame's program parameters.
bool bindProgramInputs(KorvalithHandle_& handle, const NodeEvalFrame& frame, ProgramInputTable& table);
// Drops the records' image references and frees heap records.
void releaseProgramInputs(KorvalithHandle_& handle, ProgramInputTable& table);

} // namespace korvalith::engine
