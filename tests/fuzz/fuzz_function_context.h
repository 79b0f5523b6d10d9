// The function context both function-graph fuzz targets compile with:
// inputs with odd UIDs are constants, the rest live in the value block,
// and the first `images` image indices are bound with descriptors derived
// from the input bytes.
#pragma once

#include "linker/dyncl/function_context.h"

#include <array>
#include <cstdint>
#include <optional>

namespace korvalith::fuzz {

using linker::dyncl::FunctionContext;
using linker::dyncl::SlotClass;
using linker::dyncl::VariableAccess;

class FuzzContext final : public FunctionContext {
public:
    FuzzContext(uint32_t images, uint32_t descriptor) : images_(images), descriptor_(descriptor) {}

    uint32_t translateInputUid(uint32_t uid) override { return uid ^ 0x10; }
    std::optional<std::array<uint32_t, 4>> constantInput(uint32_t uid) override {
        if (uid & 1) return std::array<uint32_t, 4>{uid, ~uid, 0, 0x7FC00000};
        return std::nullopt;
    }
    void noteInputRead(uint32_t) override {}
    uint32_t localSlot(VariableAccess, uint32_t variable) override { return 100 + variable; }
    void noteSlotUse(SlotClass, uint32_t) override {}
    std::optional<uint32_t> imageDescriptor(uint32_t index) override {
        if (index >= images_) return std::nullopt;
        return descriptor_ ^ index;
    }
    uint32_t bindImage(uint32_t index) override { return index; }

private:
    uint32_t images_;
    uint32_t descriptor_;
};

} // namespace korvalith::fuzz
