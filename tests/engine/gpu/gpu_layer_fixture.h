// A GPU engine context over the mock backend, with a bare handle whose
// budget the layer charges: enough for the pools, programs and hooks.
#pragma once

#include "engine/core/handle.h"
#include "engine/gpu/gpu_context.h"
#include "korvalith/engine_api.h"
#include "tests/support/fake_gpu_device.h"
#include "tests/support/mock_gpu_backend.h"

#include <gtest/gtest.h>

#include <memory>

namespace korvalith::testing {

class GpuLayerTest : public ::testing::Test {
protected:
    // Tests of the OpenGL engine's rules switch before the context is made.
    virtual void chooseRules() {}

    void SetUp() override {
        fakeGpuDevice() = FakeGpuDevice{};
        resetMockGpuBackend();
        chooseRules();
        ASSERT_EQ(korvalithContextInitImpl(&context, &platform, 0x1000A, 0), 0u);
        handle = std::make_unique<KorvalithHandle_>();
        handle->context = context;
        handle->caches.budget.handle = handle.get();
        gpu().currentHandle = handle.get();
    }

    void TearDown() override {
        if (context == nullptr) return;
        gpu().currentHandle = nullptr;
        EXPECT_EQ(korvalithContextRelease(context), 0u);
    }

    engine::gpu::GpuContext& gpu() { return engine::gpuContextOf(*context); }
    engine::gpu::GpuBackendRecord& backend() { return gpu().backend; }
    engine::gpu::TexturePool& pool() { return gpu().textures; }
    engine::MemoryBudget& budget() { return handle->caches.budget; }
    uint64_t pooled(engine::BudgetPool budgetPool) { return backend().pooledBytes[budgetPool].load(); }

    KorvalithDevice_ platform{};
    KorvalithContext_* context = nullptr;
    std::unique_ptr<KorvalithHandle_> handle;
};

} // namespace korvalith::testing
