#include "tests/support/gl_node_harness.h"

#include "engine/core/backend_hooks.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "korvalith/engine_api.h"
#include "korvalith/half_float.h"
#include "tests/support/gl_test_engine.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace korvalith::testing::gl {

using namespace engine;
using namespace engine::gpu;

namespace {

uint32_t componentCount(const HostImage& image) { return image.channels() << (image.log2Width + image.log2Height); }

uint32_t quantise(float value, uint32_t componentType) {
    switch (componentType) {
    case ComponentType_Unorm8: return uint32_t(std::lround(std::fmin(std::fmax(value, 0.0f), 1.0f) * 255.0f));
    case ComponentType_Unorm16: return uint32_t(std::lround(std::fmin(std::fmax(value, 0.0f), 1.0f) * 65535.0f));
    case ComponentType_Half: return floatToHalf(value);
    default: return std::bit_cast<uint32_t>(value);
    }
}

float valueOf(uint32_t raw, uint32_t componentType) {
    switch (componentType) {
    case ComponentType_Unorm8: return float(raw) / 255.0f;
    case ComponentType_Unorm16: return float(raw) / 65535.0f;
    case ComponentType_Half: return halfToFloat(uint16_t(raw));
    default: return std::bit_cast<float>(raw);
    }
}

// The plain layout of a host image: tight rows, R, G, B, A in memory.
PixelLayout plainLayoutOf(GpuPixelFormat format, uint8_t log2Width, uint8_t log2Height) {
    PixelLayout layout{};
    layout.log2Width = log2Width;
    layout.log2Height = log2Height;
    layout.format = format;
    layout.channelOrder = ChannelOrder_RGBA;
    return layout;
}

} // namespace

HostImage HostImage::fromFloats(GpuPixelFormat format, uint8_t log2Width, uint8_t log2Height,
                                const std::vector<float>& components) {
    HostImage image{format, log2Width, log2Height, {}};
    const uint32_t count = componentCount(image);
    EXPECT_EQ(components.size(), count) << "components of a " << image.width() << " x " << image.height() << " image";
    image.bytes.assign(size_t{count} * componentBytesOf(format), 0);
    const uint32_t bytes = componentBytesOf(format);
    for (uint32_t i = 0; i < count && i < components.size(); ++i) {
        const uint32_t raw = quantise(components[i], componentTypeOf(format));
        std::memcpy(&image.bytes[size_t{i} * bytes], &raw, bytes); // little-endian: the low bytes
    }
    return image;
}

uint32_t HostImage::raw(uint32_t x, uint32_t y, uint32_t c) const {
    const uint32_t bytes = componentBytesOf(format);
    const size_t index = (size_t{y} * width() + x) * channels() + c;
    uint32_t value = 0;
    std::memcpy(&value, &this->bytes.at(index * bytes), bytes);
    return value;
}

float HostImage::at(uint32_t x, uint32_t y, uint32_t c) const { return valueOf(raw(x, y, c), componentTypeOf(format)); }

std::vector<float> HostImage::toFloats() const {
    std::vector<float> values;
    values.reserve(componentCount(*this));
    for (uint32_t y = 0; y < height(); ++y)
        for (uint32_t x = 0; x < width(); ++x)
            for (uint32_t c = 0; c < channels(); ++c) values.push_back(at(x, y, c));
    return values;
}

void GlNodeTest::SetUpTestSuite() {
    ASSERT_TRUE(testXServerUp()) << "the run's Xvfb is not up";
    KorvalithDevice_ platform{};
    ASSERT_EQ(korvalithContextInitImpl(&context_, &platform, KorvalithApiVersion_Current, 0), 0u);
}

void GlNodeTest::TearDownTestSuite() {
    if (context_ != nullptr) {
        EXPECT_EQ(korvalithContextRelease(context_), 0u);
    }
    context_ = nullptr;
}

void GlNodeTest::SetUp() {
    ASSERT_NE(context_, nullptr);
    handle_ = std::make_unique<KorvalithHandle_>();
    handle_->context = context_;
    handle_->caches.budget.handle = handle_.get();
    handle_->graph.nodes = nodes_;
    handle_->graph.nodeCount = kNodeCount;
    job_.handle = handle_.get();
    ASSERT_EQ(beginRenderLoop(*handle_), KorvalithErrorCode_None);
}

void GlNodeTest::TearDown() {
    if (handle_ == nullptr) return;
    beginHandleRelease(*handle_);
    for (NodeState& state : nodes_) releaseNodeResult(*handle_, state);
    endHandleRelease(*handle_);
    handle_.reset();
}

bool GlNodeTest::putImage(uint32_t node, const HostImage& image) {
    EXPECT_LT(node, kNodeCount);
    EXPECT_EQ(image.bytes.size(), size_t{texelBytesOf(image.format)} << (image.log2Width + image.log2Height));
    if (node >= kNodeCount) return false;
    if (image.bytes.size() != size_t{texelBytesOf(image.format)} << (image.log2Width + image.log2Height)) return false;
    const PixelLayout layout = plainLayoutOf(image.format, image.log2Width, image.log2Height);
    GpuTextureRef* lease = uploadImage(gpu().backend, GpuUsage_NodeResult | GpuUsage_Sampled, 2, image.bytes.data(),
                                       layout, fullChannelMask(image.channels()));
    if (lease == nullptr) return false;
    releaseNodeResult(*handle_, nodes_[node]);
    nodes_[node].result = resultOf(lease);
    return true;
}

NodeEvalFrame& GlNodeTest::frameOf(uint32_t node, uint32_t kind, uint8_t log2Width, uint8_t log2Height,
                                   uint32_t bitDepth) {
    NodeEvalFrame& frame = frames_[node % kNodeCount];
    EXPECT_LT(node, kNodeCount);
    std::memset(static_cast<void*>(&frame), 0, sizeof(frame));
    frame.node = node % kNodeCount;
    frame.singleLevel = 1;
    frame.params = &frame.paramsBlock;
    frame.paramsBlock.kind = uint8_t(kind);
    frame.paramsBlock.sizeLog2 = uint8_t(log2Width << 4 | (log2Height & 15));
    frame.paramsBlock.formatFlags = uint16_t(bitDepth);
    return frame;
}

void GlNodeTest::connect(NodeEvalFrame& frame, uint32_t slot, uint32_t input) {
    EXPECT_LT(slot, 3u);
    EXPECT_LT(input, kNodeCount);
    if (slot >= 3 || input >= kNodeCount) return;
    frame.inputs[slot] = FrameInput{FrameInput_Cached, input, nullptr, nodes_[input].result};
}

bool GlNodeTest::render(NodeEvalFrame& frame) {
    evaluateNode(job_, frame, frame.node);
    finishPendingWork(*handle_);
    return nodes_[frame.node].result != nullptr;
}

HostImage GlNodeTest::readImage(uint32_t node) {
    EXPECT_LT(node, kNodeCount);
    if (node >= kNodeCount || (nodes_[node].flags & NodeFlag_HostHeld) != 0) return {};
    GpuTextureRef* lease = leaseOf(nodes_[node].result);
    if (lease == nullptr) return {};
    const GpuTextureDesc& desc = lease->texture->desc;
    const bool whole = lease->channelMask == fullChannelMask(channelCountOf(desc.format));
    HostImage image{whole ? desc.format : singleChannelOf(desc.format), desc.log2Width, desc.log2Height, {}};
    image.bytes.assign(size_t{texelBytesOf(image.format)} << (desc.log2Width + desc.log2Height), 0);
    const PixelLayout layout = plainLayoutOf(image.format, image.log2Width, image.log2Height);
    readTexture(gpu().backend, *lease->texture, lease->channelMask, image.bytes.data(), layout,
                fullChannelMask(image.channels()));
    return image;
}

} // namespace korvalith::testing::gl
