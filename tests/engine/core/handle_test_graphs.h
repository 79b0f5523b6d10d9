// The fixture of the handle, command and scheduling tests, holding the fake
// engine's context.
#pragma once

#include "korvalith/engine_api.h"
#include "korvalith/engine_binary.h"
#include "tests/support/engine_binary_builder.h"
#include "tests/support/fake_engine_backend.h"
#include "tests/support/test_graphs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

namespace korvalith::testing {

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
