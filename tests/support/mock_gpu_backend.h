// A GPU backend that keeps every texture in CPU memory and records what the
// layer asks of it, for tests of the shared GPU layer without a device. Its
// facts (record size, pool rules, 8-bit order, capabilities) are set per
// test to those of either engine before the context is made.
#pragma once

#include "engine/gpu/gpu_backend.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvalith::engine::gpu {

// The mock's textures: every level in one CPU block, rows tightly packed.
struct MockTexture : GpuTexture {
    uint32_t id;
    uint8_t* storage;
    uint64_t storageBytes;
};

// The mock's buffers: their bytes in CPU memory.
struct MockBuffer : GpuBuffer {
    uint8_t* storage;
    bool mapped;
};

struct GpuProgram {
    uint32_t fragment; // built-in number, or 0xFFFFFFFF for a dynamic program
    uint32_t vertex;
    uint32_t blockSize;
    uint8_t block[256];
};

struct GpuVertexShader {
    uint32_t index;
};

} // namespace korvalith::engine::gpu

namespace korvalith::testing {

// One draw of drawNodePass, as the backend saw it.
struct MockDraw {
    uint32_t fragment;
    uint32_t vertex;
    std::vector<uint8_t> block;
    std::vector<engine::gpu::PassInput> inputs;
    engine::gpu::GpuTexture* target;
    uint32_t channelMask;
    int32_t scissor[4];
    bool openedPass; // the target's pass was not open before the draw
};

struct MockClear {
    engine::gpu::GpuTexture* target;
    uint32_t channelMask;
    float colour[4];
};

// One instance batch as the backend drew it.
struct MockInstanceDraw {
    uint32_t key;
    bool image;
    engine::gpu::GpuBuffer* buffer;
    std::vector<engine::gpu::PatternInstance> instances;
    uint32_t blendCode;
    uint32_t batches = 1; // the batches drawn together as one run
};

// One vector shape as the backend drew it.
struct MockShapeStrip {
    uint32_t fragment;
    uint32_t vertex;
    std::vector<uint8_t> block;
    std::vector<engine::gpu::PassInput> inputs;
    std::vector<float> points;
    bool lines;
    bool passWasOpen;
};

struct MockGpuBackend {
    engine::gpu::GpuBackendTraits traits{200, engine::gpu::TexturePoolRules_Vulkan, engine::gpu::ChannelOrder_RGBA,
                                        false, engine::gpu::ChannelOrder_RGBA};
    engine::gpu::FormatCaps caps{};
    uint32_t maxLog2Size = 13;
    bool failTextureObjects = false;
    bool failPrograms = false;
    bool failBuffers = false;
    bool failMappings = false;
    // Dynamic programs whose text starts with this are rejected.
    std::string rejectedShaderText = "#error";

    uint32_t texturesCreated = 0;
    uint32_t texturesDestroyed = 0;
    uint32_t vertexShadersBuilt = 0;
    uint32_t programsBuilt = 0;
    uint32_t programsDestroyed = 0;
    uint32_t dynamicProgramsBuilt = 0;
    uint32_t dynamicProgramsDestroyed = 0;
    uint32_t buffersCreated = 0;
    uint32_t buffersDestroyed = 0;
    uint32_t idleWaits = 0;
    uint32_t deviceReleases = 0;
    std::vector<MockDraw> draws;
    std::vector<MockClear> clears;
    std::vector<MockInstanceDraw> instanceDraws;
    std::vector<MockShapeStrip> shapeStrips;
    uint32_t mappedBuffers = 0; // buffers mapped now
    std::vector<std::string> calls; // operation names in call order
};

MockGpuBackend& mockGpuBackend();
// Back to the Vulkan engine's facts and no recorded calls.
void resetMockGpuBackend();
// Capability tables of the two engines.
engine::gpu::FormatCaps vulkanFormatCaps();
engine::gpu::FormatCaps openGlFormatCaps();
// Switches the mock to the OpenGL engine's facts (before context creation).
void useOpenGlRules();

} // namespace korvalith::testing
