// The cross-check of linked binaries against the engines' side of the
// format: the engine-binary checker finds nothing, and the engine's reader
// opens the binary and decodes the record of every node. Compiled in with
// -DKORVALITH_LINKER_ENGINE_CROSS_CHECK=ON, which needs the engine binary
// reader and the checker of the test support library; without it the
// linker tests rely on their own structural reader alone.
#pragma once

#include <cstdint>
#include <span>

namespace korvalith::testing {

bool engineCrossCheckEnabled();

// Adds a test failure for every problem the engine's side finds.
void expectEngineReads(std::span<const uint8_t> binary);

} // namespace korvalith::testing
