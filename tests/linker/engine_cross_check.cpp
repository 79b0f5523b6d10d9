/*
 * Puts a linked binary through two checks in turn. The checker's list of problems must be empty;
 * then the binary is loaded once, and its nodes are decoded in index order against that one loaded
 * state. Without the macro both functions are stubs: the check reports itself as off, and
 * expectEngineReads accepts whatever it is given.
 */
#include "tests/linker/engine_cross_check.h"

#ifdef KORVALITH_LINKER_ENGINE_CROSS_CHECK

#include "engine/core/node_params.h"
#include "tests/support/engine_binary_checker.h"
#include "tests/support/loaded_engine_binary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace korvalith::testing {

bool engineCrossCheckEnabled() { return true; }

void expectEngineReads(std::span<const uint8_t> binary) {
    EXPECT_THAT(checkEngineBinary(binary), ::testing::IsEmpty());
    // Computed parameters run the binary's generated code as the engine does.
    KorvalithErrorCode opened = KorvalithErrorCode_None;
    const auto loaded = LoadedEngineBinary::load(binary, &opened);
    // A fatal assertion returns from this function only, so the calling test carries on after the
    // failure.
    ASSERT_EQ(opened, KorvalithErrorCode_None);
    ASSERT_NE(loaded, nullptr) << "the native code could not be mapped";
    engine::NativeStateBlock& state = loaded->state;
    for (uint64_t node = 0; node < loaded->view.nodeCount; ++node) {
        engine::NodeParams params;
        EXPECT_EQ(engine::decodeNodeParams(state, node, params), engine::DecodeResult::Decoded) << "node " << node;
    }
}

} // namespace korvalith::testing

#else

namespace korvalith::testing {

bool engineCrossCheckEnabled() { return false; }

void expectEngineReads(std::span<const uint8_t>) {}

} // namespace korvalith::testing

#endif
