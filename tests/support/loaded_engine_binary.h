// An engine binary made ready for decoding the way handle creation does it:
// opened and validated, input index built, main value block initialised,
// native code mapped executable, constant pool attached. Header-only because
// it uses engine internals; tests that include it link an engine's objects.
#pragma once

#include "engine/core/binary_view.h"
#include "engine/core/native_code.h"
#include "tests/support/aligned_bytes.h"
#include "tests/support/engine_binary_builder.h"

#include <memory>
#include <span>
#include <vector>

namespace korvalith::testing {

struct LoadedEngineBinary {
    BuiltBinary binary;
    std::vector<uint64_t> inputIndex;
    AlignedBytes valueBlock;
    std::vector<uint8_t> slotKinds;
    engine::ExecutableCodePages code;
    engine::EngineBinaryView view;
    engine::NativeStateBlock state;

    // Null when the binary is refused or its code cannot be mapped; code
    // receives the refusal.
    static std::unique_ptr<LoadedEngineBinary> load(BuiltBinary built, KorvalithErrorCode* code = nullptr) {
        auto loaded = std::make_unique<LoadedEngineBinary>();
        loaded->binary = std::move(built);
        engine::EngineBinaryView& view = loaded->view;
        const KorvalithErrorCode opened =
            engine::openEngineBinaryView(loaded->binary.bytes.data(), loaded->binary.bytes.size(), view);
        if (code != nullptr) *code = opened;
        if (opened != KorvalithErrorCode_None) return nullptr;
        loaded->inputIndex.resize(view.inputCount);
        engine::buildInputIndex(view, loaded->inputIndex.data());
        loaded->valueBlock = AlignedBytes(engine::dynamicStateSize(view));
        auto pages = engine::ExecutableCodePages::map(view.nativeCode());
        if (!pages) return nullptr;
        loaded->code = std::move(*pages);
        engine::NativeStateBlock& state = loaded->state;
        engine::initNativeStateView(view, state, reinterpret_cast<uint32_t*>(loaded->valueBlock.data()));
        engine::initValueBlock(state);
        loaded->slotKinds.resize(engine::dynamicStateSize(view) / 4);
        engine::markPointerSlots(state, loaded->slotKinds.data());
        state.nativeCode = loaded->code.data();
        state.call.constantPool = view.constantPool().data();
        return loaded;
    }

    // Copies bytes from anywhere to the 16-byte alignment the engine reads at.
    static std::unique_ptr<LoadedEngineBinary> load(std::span<const uint8_t> bytes, KorvalithErrorCode* code = nullptr) {
        return load(BuiltBinary{AlignedBytes(bytes), {}}, code);
    }

    uint32_t valueWord(uint32_t word) const { return valueBlock.read<uint32_t>(4 * size_t(word)); }
};

} // namespace korvalith::testing
