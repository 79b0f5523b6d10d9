// Small engine binaries for the handle, command and scheduling tests, and
// a fixture holding the fake engine's context.
#pragma once

#include "korvalith/engine_api.h"
#include "korvalith/engine_binary.h"
#include "tests/support/engine_binary_builder.h"
#include "tests/support/fake_engine_backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

namespace korvalith::testing {

// A grey or colour uniform node with an inline value.
inline uint32_t addUniform(EngineBinaryBuilder& builder, float value, bool color = false, uint32_t log2 = 4,
                           uint32_t countFlags = 0) {
    binary::UniformColorRecord record{};
    record.header = nodeHeader(color ? binary::FilterKind_UniformColor + 1 : binary::FilterKind_UniformColor, log2,
                               log2);
    binary::UniformColorRecord::colorMode.set(record, binary::ValueMode_Inline);
    RecordWriter writer(record);
    if (color) writer.floats({value, value, value, 1.0f});
    else writer.f32(value);
    return builder.addNode(writer, {}, countFlags);
}

// A grey blend of two earlier nodes with an inline opacity.
inline uint32_t addBlend(EngineBinaryBuilder& builder, uint32_t background, uint32_t foreground, float opacity = 0.5f,
                         uint32_t mode = 1, uint32_t countFlags = 0) {
    binary::BlendRecord record{};
    record.header = nodeHeader(binary::FilterKind_Blend, 4, 4);
    record.modeByte = static_cast<uint8_t>(mode << 4);
    record.backgroundNode = background;
    record.foregroundNode = foreground;
    binary::BlendRecord::opacityMode.set(record, binary::ValueMode_Inline);
    return builder.addNode(RecordWriter(record).f32(opacity), {background, foreground}, countFlags);
}

class FakeEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetFakeBackend();
        ASSERT_EQ(korvalithContextInitImpl(&context, nullptr, KorvalithApiVersion_Current, 0), 0u);
    }
    void TearDown() override {
        for (KorvalithHandle_* handle : handles) EXPECT_EQ(korvalithHandleRelease(handle), 0u);
        EXPECT_EQ(fakeBackend().liveResults, 0) << "results leaked";
        EXPECT_EQ(korvalithContextRelease(context), 0u);
    }

    // The binary must outlive the handle: the fixture keeps a copy.
    KorvalithHandle_* makeHandle(const BuiltBinary& binary, const KorvalithHardResources_* resources = nullptr) {
        const BuiltBinary& kept = binaries.emplace_back(binary);
        KorvalithHandle_* handle = nullptr;
        EXPECT_EQ(korvalithHandleInit(&handle, context, kept.bytes.data(), kept.bytes.size(), resources), 0u);
        if (handle != nullptr) handles.push_back(handle);
        return handle;
    }

    // Takes an image output and frees its buffer; returns the node the
    // fake encoder wrote into it, or ~0u when the output is not ready.
    uint32_t takeOutput(KorvalithHandle_* handle, uint32_t output) {
        KorvalithTexture_ texture{};
        if (korvalithHandleGetOutputs(handle, 0, output, 1, &texture) != 0) return ~0u;
        const uint32_t node = encodedNode(texture.buffer);
        EXPECT_EQ(korvalithContextTextureRelease(context, &texture), 0u);
        return node;
    }

    KorvalithContext_* context = nullptr;
    std::vector<KorvalithHandle_*> handles;
    std::deque<BuiltBinary> binaries;
};

} // namespace korvalith::testing
