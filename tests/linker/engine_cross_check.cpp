#include "tests/linker/engine_cross_check.h"

#ifdef KORVALITH_LINKER_ENGINE_CROSS_CHECK

#include "engine/core/binary_view.h"
#include "engine/core/native_code.h"
#include "engine/core/node_params.h"
#include "tests/support/aligned_bytes.h"
#include "tests/support/engine_binary_checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace korvalith::testing {

bool engineCrossCheckEnabled() { return true; }

void expectEngineReads(std::span<const uint8_t> binary) {
    EXPECT_THAT(checkEngineBinary(binary), ::testing::IsEmpty());
    // The engine reads binaries at 16-byte aligned addresses only.
    const AlignedBytes copy(binary);
    engine::EngineBinaryView view;
    ASSERT_EQ(engine::openEngineBinaryView(copy.data(), copy.size(), view), KorvalithErrorCode_None);
    std::vector<uint64_t> inputIndex(view.inputCount);
    engine::buildInputIndex(view, inputIndex.data());
    AlignedBytes valueBlock(engine::dynamicStateSize(view));
    engine::NativeStateBlock state;
    engine::initNativeStateView(view, state, reinterpret_cast<uint32_t*>(valueBlock.data()));
    engine::initValueBlock(state);
    std::vector<uint8_t> slotKinds(engine::dynamicStateSize(view) / 4);
    engine::markPointerSlots(state, slotKinds.data());
    state.call.constantPool = view.constantPool().data();
    // Computed parameters run the binary's generated code as the engine does.
    auto code = engine::ExecutableCodePages::map(view.nativeCode());
    ASSERT_TRUE(code.has_value());
    state.nativeCode = code->data();
    for (uint64_t node = 0; node < view.nodeCount; ++node) {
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
