// The frame of a DxbcShaderRecord: its head, the container header, the two
// fixed signatures and the shader chunk's head, written with placeholders
// first; then, once the token stream is complete, the sizes patched and the
// container's checksum computed.
#pragma once

#include <cstdint>

namespace korvalith::linker {
class BinaryWriter;
}

namespace korvalith::linker::dyncl {

using korvalith::linker::BinaryWriter;

// Writes the record's fixed part and the stream's first two tokens (the
// version and a placeholder for its length) at the writer's position,
// which becomes the record's start.
void beginDxbcRecord(BinaryWriter& out, uint32_t samplingVariants, uint32_t constantRows);

// Patches the container's sizes and the stream's length from the writer's
// position, which must be the end of the shader chunk, and stores the
// checksum; the row entries are written after this.
void finishDxbcContainer(BinaryWriter& out, uint64_t recordStart);

} // namespace korvalith::linker::dyncl
