// The sizes of a GPU engine context's pools, read in-process by tests that
// link one GPU engine (korvalith_gl_engine_testing,
// korvalith_vk_engine_testing): how many textures and buffers wait in the
// GPU layer's pools and the bytes they hold, the programs and vertex
// shaders made, the generated programs cached and the blocks of the record
// pool. A device layer's test appends its own pools (the framework's on
// Vulkan, the GL objects made on OpenGL).
//
//   PoolSizes sizes;
//   appendGpuLayerPoolSizes(*context, sizes);
//   ... later ...
//   expectNoPoolGrew(warm, sizes, "frame 500");
#pragma once

#include "engine/gpu/gpu_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace korvalith::testing {

struct PoolSize {
    std::string name;
    uint64_t value;
};
using PoolSizes = std::vector<PoolSize>;

inline void appendGpuLayerPoolSizes(const KorvalithContext_& context, PoolSizes& sizes) {
    const engine::BackendContext& gpu = engine::gpuContextOf(context);
    uint64_t textures = 0, buffers = 0, programs = 0, vertexShaders = 0;
    for (const engine::gpu::GpuTexture* bucket : gpu.textures.buckets)
        for (const engine::gpu::GpuTexture* texture = bucket; texture != nullptr; texture = texture->next) ++textures;
    for (const auto& sizeClass : gpu.buffers.lists)
        for (const engine::gpu::GpuBuffer* list : sizeClass)
            for (const engine::gpu::GpuBuffer* buffer = list; buffer != nullptr; buffer = buffer->next) ++buffers;
    for (const engine::gpu::GpuProgram* program : gpu.programs.programs) programs += program != nullptr;
    for (const engine::gpu::GpuProgram* program : gpu.programs.shapePrograms) programs += program != nullptr;
    for (const engine::gpu::GpuVertexShader* shader : gpu.programs.vertexShaders) vertexShaders += shader != nullptr;
    sizes.push_back({"pooled textures", textures});
    sizes.push_back({"pooled buffers", buffers});
    sizes.push_back({"pooled device bytes", gpu.backend.pooledBytes[1].load()});
    sizes.push_back({"pooled CPU bytes", gpu.backend.pooledBytes[0].load()});
    sizes.push_back({"built-in programs", programs});
    sizes.push_back({"vertex shaders", vertexShaders});
    sizes.push_back({"generated programs", gpu.dynamicPrograms.count});
    sizes.push_back({"record blocks", engine::slabBlockCount(gpu.records)});
}

// The size of the pool named `name`, or 0 where `sizes` has none.
inline uint64_t sizeOf(const PoolSizes& sizes, const std::string& name) {
    const auto found = std::find_if(sizes.begin(), sizes.end(), [&](const PoolSize& s) { return s.name == name; });
    return found != sizes.end() ? found->value : 0;
}

// Every pool of `later` holds no more than the same pool of `warm` (taken
// after the warm-up, with the same pools in the same order).
inline void expectNoPoolGrew(const PoolSizes& warm, const PoolSizes& later, const std::string& when) {
    ASSERT_EQ(later.size(), warm.size()) << when;
    for (size_t i = 0; i < warm.size(); ++i) {
        ASSERT_EQ(later[i].name, warm[i].name) << when;
        EXPECT_LE(later[i].value, warm[i].value) << later[i].name << " grew after the warm-up, by " << when;
    }
}

} // namespace korvalith::testing
