// The cross-check of linked binaries against the engines' side of the
// format: the engine-binary checker finds nothing, and the engine's reader
// opens the binary and decodes the record of every node, running the
// generated functions of computed parameters. Compiled in when
// the tree has the engine's binary reader and the test support library's
// checker (KORVALITH_LINKER_ENGINE_CROSS_CHECK, on by default); without
// them the linker tests rely on their own structural reader alone.
#pragma once

#include <cstdint>
#include <span>

namespace korvalith::testing {

bool engineCrossCheckEnabled();

// Adds a test failure for every problem the engine's side finds.
void expectEngineReads(std::span<const uint8_t> binary);

} // namespace korvalith::testing
