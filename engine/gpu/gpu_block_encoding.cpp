// The block encoder's passes and their order. Each pass draws one
// built-in program into a fresh RGBA8 target of one texel per block (two
// for explicit alpha); the packing pass picks, texel by texel, which of
// four such textures supplies the next 4 bytes of a block, so a packed row
// is a row of blocks in memory order.
#include "engine/gpu/gpu_block_encoding.h"

#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/node_pass.h"

#include <algorithm>
#include <cstring>

namespace korvalith::engine::gpu {

namespace {

// Built-in program numbers, handed as they are to drawProgramPass. Each program has its own
// uniform table, so a number and the member numbers its pass writes must change together.
enum EncoderProgram : uint32_t {
    EncoderProgram_ColourEndpoints = 58,
    EncoderProgram_ColourIndices = 59,
    EncoderProgram_ChannelEndpoints = 60,
    EncoderProgram_ChannelIndices = 61,
    EncoderProgram_ExplicitAlpha = 62,
    EncoderProgram_Packing = 63,
};

// Atlas cells are at least 4 texels a side, one whole block. No two levels then share a block, and
// the divisions by 4 in copyAtlasLevels leave no remainder.
constexpr uint32_t kMinimumAtlasLog2 = 2;

// The block passes read texel centres of the source: repeat, nearest,
// level 0 only. The packing pass reads its inputs clamped to the edge.
constexpr SamplerState kBlockSampler{SamplerAddress_RepeatU | SamplerAddress_RepeatV, 0x00, 2, 0, {}};
constexpr SamplerState kPackingSampler{0, 0x00, 2, 0, {}};

// A mipCount of 0 asks for the full chain, and larger counts are cut to it. For 256 x 64 the chain
// is max(8, 6) + 1 = 9 levels, so 0 gives 9 and 4 stays 4.
uint32_t levelCountOf(const GpuTextureDesc& desc) {
    const uint32_t chain = std::max(desc.log2Width, desc.log2Height) + 1u;
    return std::min(desc.mipCount != 0 ? uint32_t(desc.mipCount) : 255u, chain);
}

// Log2 of the blocks along a side: 256 texels (8) give 6, which is 64 blocks. The min keeps sides
// under 4 texels from wrapping below zero; they give 0, one block.
uint8_t blockGridSide(uint32_t log2Side) { return uint8_t(log2Side - std::min<uint32_t>(log2Side, 2)); }

// The base description of every encoder texture. buildMipAtlas and encodeCompressedOutput change
// the format afterwards, and the latter adds mip levels where the output has them.
GpuTextureDesc encoderTargetDesc(uint32_t log2Width, uint32_t log2Height) {
    GpuTextureDesc desc{};
    desc.log2Width = uint8_t(log2Width);
    desc.log2Height = uint8_t(log2Height);
    desc.dimension = 2;
    desc.format = GpuFormat_RGBA8;
    desc.usage = GpuUsage_RenderTarget | GpuUsage_Sampled;
    desc.mipCount = 1;
    return desc;
}

// Uniform members of the block passes, by their number in the program's
// table (gpu_program_layouts.cpp).
struct BlockPassValues {
    // Sixteen x, y pairs: the sample points of one block relative to its corner, in the source's
    // 0..1 coordinates.
    float offsets[32];
    // One block's share of the source in 0..1 coordinates, 1/64 for a side of 64 blocks.
    float blockSize[2];
    // One weight per source channel, written to the channel programs alone; zero until
    // drawChannelPasses fills its own copy.
    float selector[4];
};

// One encoder pass over the grid from the given leases; null when a
// texture or the program could not be had.
template <typename WriteValues>
GpuTextureRef* drawEncoderPass(GpuContext& gpu, uint32_t log2Width, uint32_t log2Height, uint32_t program,
                               GpuTextureRef* const* leases, uint32_t count, const SamplerState& sampler,
                               WriteValues writeValues) {
    PassInput inputs[4];
    for (uint32_t i = 0; i < count; ++i) {
        if (leases[i] == nullptr) return nullptr;
        setupTexturePass(inputs[i], gpu, leases[i], sampler);
    }
    GpuTextureRef* result =
        drawProgramPass(gpu, encoderTargetDesc(log2Width, log2Height), program, inputs, count, {}, writeValues);
    for (uint32_t i = 0; i < count; ++i) releasePassInput(gpu, inputs[i]);
    return result;
}

// Holds the intermediate textures of one encode so that each is released once. The slots can't
// serve for that, because BC1, BC2 and BC4 put one lease in two of them. There is no destructor:
// every way out of encodeBlockCompressed after the first pass has to call release.
struct EncoderLeases {
    GpuTextureRef* leases[8] = {};
    uint32_t count = 0;
    // A null lease is passed through unrecorded, so the caller still sees the failure. There is no
    // bounds check; the longest path (BC2 and BC3 take colour plus alpha, BC5 two channel pairs)
    // keeps four leases at most, within the eight places.
    GpuTextureRef* keep(GpuTextureRef* lease) {
        if (lease != nullptr) leases[count++] = lease;
        return lease;
    }
    // Setting the count back to zero makes a second call do nothing.
    void release(GpuContext& gpu) {
        for (uint32_t i = 0; i < count; ++i) releaseTexture(gpu.textures, leases[i]);
        count = 0;
    }
};

// Endpoints and indices of one channel selection (programs 60 and 61).
void drawChannelPasses(GpuContext& gpu, uint32_t gridWidth, uint32_t gridHeight, GpuTextureRef& source,
                       const BlockPassValues& values, const float (&selector)[4], EncoderLeases& made,
                       GpuTextureRef*& endpoints, GpuTextureRef*& indices) {
    // The selector goes into a copy because BC5 calls this twice with the same shared values, once
    // for each channel.
    BlockPassValues passValues = values;
    std::copy(std::begin(selector), std::end(selector), passValues.selector);
    // One writer serves both programs, since 60 and 61 number these three members alike. The two
    // colour programs don't, and need a writer each.
    const auto write = [&passValues](UniformWriter& writer) {
        writer.set(0, passValues.offsets, 32);
        writer.set(1, passValues.blockSize, 2);
        writer.set(2, passValues.selector, 4);
    };
    GpuTextureRef* const sourceOnly[] = {&source};
    endpoints = made.keep(drawEncoderPass(gpu, gridWidth, gridHeight, EncoderProgram_ChannelEndpoints, sourceOnly,
                                          1, kBlockSampler, write));
    // The index pass reads the endpoints as its second input, so the endpoint pass has to be drawn
    // first.
    GpuTextureRef* const withEndpoints[] = {&source, endpoints};
    indices = made.keep(drawEncoderPass(gpu, gridWidth, gridHeight, EncoderProgram_ChannelIndices, withEndpoints, 2,
                                        kBlockSampler, write));
}

// The packing pass's four inputs for the format; false when a pass failed.
bool drawBlockPasses(GpuContext& gpu, GpuPixelFormat format, uint32_t gridWidth, uint32_t gridHeight,
                     GpuTextureRef& source, EncoderLeases& made, GpuTextureRef* (&slots)[4]) {
    BlockPassValues values{};
    // A source 256 texels wide has gridWidth 6 and a block width of 1/64. A source under 4 texels
    // wide has gridWidth 0 and a block width of 1, so the four sample columns spread over the
    // whole texture: with 2 texels they read 0, 0, 1, 1.
    values.blockSize[0] = 1.0f / float(1u << gridWidth);
    values.blockSize[1] = 1.0f / float(1u << gridHeight);
    blockSampleOffsets(values.offsets, values.blockSize[0], values.blockSize[1]);
    GpuTextureRef* const sourceOnly[] = {&source};

    GpuTextureRef* colourEndpoints = nullptr;
    GpuTextureRef* colourIndices = nullptr;
    // BC4 and BC5 hold channel blocks alone. Their colour leases stay null, and their cases below
    // never put them in a slot.
    if (format != GpuFormat_BC4 && format != GpuFormat_BC5) {
        colourEndpoints = made.keep(drawEncoderPass(gpu, gridWidth, gridHeight, EncoderProgram_ColourEndpoints,
                                                    sourceOnly, 1, kBlockSampler, [&values](UniformWriter& writer) {
                                                        writer.set(0, values.offsets, 32);
                                                        writer.set(1, values.blockSize, 2);
                                                    }));
        GpuTextureRef* const withEndpoints[] = {&source, colourEndpoints};
        colourIndices = made.keep(drawEncoderPass(gpu, gridWidth, gridHeight, EncoderProgram_ColourIndices,
                                                  withEndpoints, 2, kBlockSampler, [&values](UniformWriter& writer) {
                                                      // The index program numbers its members the other
                                                      // way round from the endpoint program: block size is
                                                      // 0 and offsets are 1.
                                                      writer.set(0, values.blockSize, 2);
                                                      writer.set(1, values.offsets, 32);
                                                  }));
    }
    switch (format) {
    case GpuFormat_BC1:
        // An 8-byte block fills two packed texels, so the four slots span two neighbouring blocks
        // and the endpoint and index pair appears twice. A 16-byte block uses all four slots once.
        slots[0] = slots[2] = colourEndpoints;
        slots[1] = slots[3] = colourIndices;
        break;
    case GpuFormat_BC2:
    case GpuFormat_BC2Alt: {
        // A quarter of a block is one source texel: 1/64 x 0.25 = 1/256 for a width of 256.
        const float texel[2] = {values.blockSize[0] * 0.25f, values.blockSize[1] * 0.25f};
        GpuTextureRef* alpha =
            made.keep(drawEncoderPass(gpu, gridWidth + 1, gridHeight, EncoderProgram_ExplicitAlpha, sourceOnly, 1,
                                      kBlockSampler, [&texel](UniformWriter& writer) { writer.set(0, texel, 2); }));
        // Explicit alpha takes 4 bits for each of 16 texels, 8 bytes a block, so this target is
        // twice as wide as the grid. Both slots name the same texture; packAndRead passes the step
        // between its two texels.
        slots[0] = slots[1] = alpha;
        slots[2] = colourEndpoints;
        slots[3] = colourIndices;
        break;
    }
    case GpuFormat_BC3:
    case GpuFormat_BC3Alt:
        // The alpha block comes before the colour block in memory, hence the first two slots. The
        // selector picks the alpha channel.
        drawChannelPasses(gpu, gridWidth, gridHeight, source, values, {0, 0, 0, 1}, made, slots[0], slots[1]);
        slots[2] = colourEndpoints;
        slots[3] = colourIndices;
        break;
    case GpuFormat_BC4: {
        float selector[4];
        // Turns the lease's mask into weights: mask 4 gives {0, 0, 1, 0}. Mask 15 would set all
        // four, which encodeCompressedOutput avoids by passing a view with mask 1.
        for (uint32_t c = 0; c < 4; ++c) selector[c] = (source.channelMask >> c & 1) != 0 ? 1.0f : 0.0f;
        drawChannelPasses(gpu, gridWidth, gridHeight, source, values, selector, made, slots[0], slots[1]);
        slots[2] = slots[0];
        slots[3] = slots[1];
        break;
    }
    case GpuFormat_BC5:
        // The red block fills the first 8 bytes and the green block the last 8.
        drawChannelPasses(gpu, gridWidth, gridHeight, source, values, {1, 0, 0, 0}, made, slots[0], slots[1]);
        drawChannelPasses(gpu, gridWidth, gridHeight, source, values, {0, 1, 0, 0}, made, slots[2], slots[3]);
        break;
    // Colour passes may already have been drawn for a format that ends here; their leases are in
    // `made`, which the caller releases.
    default: return false;
    }
    // The cases above don't test their passes one by one. A failed pass leaves a null in its slot,
    // and this one check finds it.
    return std::all_of(std::begin(slots), std::end(slots), [](const GpuTextureRef* slot) { return slot != nullptr; });
}

// Packs the grid's blocks and reads them into `destination`, one block row
// per `pitch` bytes; false when the packing pass could not be had.
bool packAndRead(GpuContext& gpu, GpuPixelFormat format, uint32_t gridWidth, uint32_t gridHeight,
                 GpuTextureRef* const (&slots)[4], uint8_t* destination, uint64_t pitch) {
    const uint32_t blockBytes = blockBytesOf(format);
    // A packed texel carries 4 bytes, so a block needs two or four of them. With 64 blocks in a
    // row, BC1 gives 2^7 = 128 texels or 512 bytes, and BC3 gives 2^8 = 256 texels or 1024 bytes.
    const uint32_t packedWidth = gridWidth + (blockBytes == 8 ? 1 : 2);
    // The number of four-texel groups in a packed row. It has to be a float: a single BC1 block is
    // 2 texels wide and gives 0.5, which integer division would turn into 0.
    const float outw = float(1u << packedWidth) / 4.0f;
    const bool twoAlphaTexels = format == GpuFormat_BC2 || format == GpuFormat_BC2Alt;
    // For BC2 the second member is the width of one explicit-alpha texel in 0..1 coordinates. With
    // 64 blocks outw is 64, the alpha texture is 128 wide, and 0.5 / 64 = 1/128. The other formats
    // have one texel per block and need no step.
    const float members[2] = {outw, twoAlphaTexels ? 0.5f / outw : 0.0f};
    GpuTextureRef* packed =
        drawEncoderPass(gpu, packedWidth, gridHeight, EncoderProgram_Packing, slots, 4, kPackingSampler,
                        [&members](UniformWriter& writer) {
                            writer.set(0, members[0]);
                            writer.set(1, members[1]);
                        });
    if (packed == nullptr) return false;
    PixelLayout layout{};
    layout.log2Width = uint8_t(packedWidth);
    layout.log2Height = uint8_t(gridHeight);
    layout.format = GpuFormat_RGBA8;
    // The destination's own pitch, which may be longer than a row of blocks.
    layout.rowPitch = pitch;
    // The packing program writes each texel in the order this engine's
    // 8-bit read hands bytes over, so the bytes land as the blocks hold them.
    layout.channelOrder = gpuBackendTraits().rgba8Order;
    readTexture(gpu.backend, *packed->texture, packed->channelMask, destination, layout, 15);
    // This lease was never given to EncoderLeases, so it is released here.
    releaseTexture(gpu.textures, packed);
    return true;
}

// Block rows and row bytes of a level of the given log2 sizes: a side
// under 4 texels still takes one whole block.
uint32_t blockRowsOf(uint32_t log2Height) { return 1u << blockGridSide(log2Height); }
uint64_t blockRowBytesOf(GpuPixelFormat format, uint32_t log2Width) { return textureRowPitch(format, log2Width); }

// Copies levels 1 .. mipCount - 1 out of the packed atlas blocks.
void copyAtlasLevels(const LevelBuffer* levels, const GpuTextureDesc& description, const MipAtlasLayout& atlas,
                     const uint8_t* blocks, uint64_t atlasPitch, uint64_t atlasBytes) {
    const GpuPixelFormat format = description.format;
    const uint32_t blockBytes = blockBytesOf(format);
    const uint32_t count = levelCountOf(description);
    // Level 0 is not in the atlas; encodeCompressedOutput has it encoded straight from the source.
    // The bound of 16 matches mipAtlasLayout, which places levels 1 to 15.
    for (uint32_t level = 1; level < count && level < 16; ++level) {
        // A side that has reached one texel stays there: at level 7 of a 256 x 64 texture the log2
        // sizes are 1 and 0.
        const uint32_t log2Width = description.log2Width - std::min<uint32_t>(level, description.log2Width);
        const uint32_t log2Height = description.log2Height - std::min<uint32_t>(level, description.log2Height);
        const uint32_t rows = blockRowsOf(log2Height);
        const uint64_t rowBytes = blockRowBytesOf(format, log2Width);
        // Cell positions are in texels and become blocks by dividing by 4. For BC1 with an atlas
        // 128 wide the pitch is 32 x 8 = 256 bytes, so a level at (64, 128) starts at 32 x 256 +
        // 16 x 8 = 8320.
        const uint64_t first = uint64_t(atlas.y[level] / 4) * atlasPitch + uint64_t(atlas.x[level] / 4) * blockBytes;
        // The layout places every cell inside the atlas; a level that would
        // read past it is left as it is.
        if (first + uint64_t(rows - 1) * atlasPitch + rowBytes > atlasBytes) continue;
        // Rows go one at a time because an atlas row also holds other levels and the destination
        // has its own pitch.
        for (uint32_t row = 0; row < rows; ++row)
            std::memcpy(levels[level].pixels + row * levels[level].rowPitch, blocks + first + row * atlasPitch,
                        rowBytes);
    }
}

} // namespace

void blockSampleOffsets(float (&offsets)[32], float blockWidth, float blockHeight) {
    for (uint32_t i = 0; i < 16; ++i) {
        // Texel centres lie at 1/8, 3/8, 5/8 and 7/8 of a block, row by row. For i = 6 the factors
        // are 5/8 across and 3/8 down; with 64 blocks over 256 texels, 5/8 of a block is 2.5
        // texels, the centre of column 2.
        offsets[2 * i] = float(2 * (i % 4) + 1) / 8.0f * blockWidth;
        offsets[2 * i + 1] = float(2 * (i / 4) + 1) / 8.0f * blockHeight;
    }
}

// Places levels 1 and up in one atlas without overlap, and sizes the atlas to hold them. Level 0
// gets no cell. Cell sides are powers of two of at least 2^minimumLog2 texels, so each position is
// a multiple of the smallest cell.
MipAtlasLayout mipAtlasLayout(uint32_t log2Width, uint32_t log2Height, uint32_t levelCount, uint32_t minimumLog2) {
    enum class Mode { Horizontal, Vertical, TwoWay };
    MipAtlasLayout layout;
    const uint32_t cell = 1u << minimumLog2;
    uint32_t atlasWidth = std::max(log2Width, minimumLog2);
    uint32_t atlasHeight = std::max(log2Height, minimumLog2);
    Mode mode;
    // With a smallest cell of 4, sources up to 8 texels high line their levels up in a row. Taller
    // ones up to 8 wide stack them in a column, and the rest use both directions.
    if (minimumLog2 + 1 >= atlasHeight) {
        mode = Mode::Horizontal;
        if (levelCount > 3) ++atlasWidth;
    } else if (minimumLog2 + 1 < atlasWidth) {
        mode = Mode::TwoWay;
        // Level 1 is half as wide as the source, and the later levels fit beneath it, so half the
        // width is enough.
        --atlasWidth;
    } else {
        mode = Mode::Vertical;
        if (levelCount > 3) ++atlasHeight;
    }
    // The extents start at one cell, so a chain without lower levels still gives a valid atlas
    // size.
    uint32_t x = 0, y = 0, right = cell, bottom = cell;
    for (uint32_t level = 1; level < levelCount && level < 16; ++level) {
        // The shift gives 0 once the level passes the shorter side's chain; the max with the cell
        // size below makes up for that.
        const uint32_t width = (1u << log2Width) >> level;
        const uint32_t height = (1u << log2Height) >> level;
        const uint32_t cellWidth = std::max(width, cell);
        const uint32_t cellHeight = std::max(height, cell);
        layout.x[level] = x;
        layout.y[level] = y;
        right = std::max(right, x + cellWidth);
        bottom = std::max(bottom, y + cellHeight);
        // In two-way mode odd levels step down and even ones step right. For 256 x 256, level 1
        // (128) is at (0, 0), level 2 (64) at (0, 128), level 3 (32) at (64, 128) and level 4 (16)
        // at (64, 160), in an atlas of 128 x 256.
        if (mode == Mode::Horizontal) x += cellWidth;
        else if (mode == Mode::Vertical) y += cellHeight;
        else if (height > 1 && (level & 1) != 0) y += cellHeight;
        else if (width > 1) x += cellWidth;
        else y += cellHeight;
    }
    // Small chains (4 x 4 with three levels, 4 x 8) need more room than the
    // mode's size gives: the atlas grows until every cell is inside it.
    while ((1u << atlasWidth) < right) ++atlasWidth;
    while ((1u << atlasHeight) < bottom) ++atlasHeight;
    layout.log2Width = uint8_t(atlasWidth);
    layout.log2Height = uint8_t(atlasHeight);
    return layout;
}

// Redraws the source's leased channels into a texture of the wanted format. When the description
// asks for mipmaps, ending the pass makes the lower levels, which encodeCompressedOutput relies
// on. The source lease stays the caller's.
GpuTextureRef* copyToNewTexture(GpuContext& gpu, const GpuTextureDesc& description, GpuTextureRef& source) {
    PassTarget target{};
    // Keeps the pool from handing back the texture being read as the target.
    GpuTextureRef* const avoid[] = {&source};
    if (!acquirePassTarget(target, gpu.backend, description, avoid, 1)) return nullptr;
    drawCopyPass(gpu.backend, target, *source.texture, source.channelMask, nullptr, nullptr);
    return leaseWithRequestedUsage(gpu, target);
}

// Copies each lower level of the source into its cell, all within one open pass. The layout is
// returned through `layout`, because copyAtlasLevels needs the same positions to take the blocks
// apart again.
GpuTextureRef* buildMipAtlas(GpuContext& gpu, GpuTextureRef& source, GpuPixelFormat format, MipAtlasLayout& layout) {
    const GpuTextureDesc& sourceDesc = source.texture->desc;
    const uint32_t levels = textureLevelCount(sourceDesc);
    layout = mipAtlasLayout(sourceDesc.log2Width, sourceDesc.log2Height, levels, kMinimumAtlasLog2);
    GpuTextureDesc desc = encoderTargetDesc(layout.log2Width, layout.log2Height);
    desc.format = format;
    PassTarget target{};
    GpuTextureRef* const avoid[] = {&source};
    if (!acquirePassTarget(target, gpu.backend, desc, avoid, 1)) return nullptr;

    // A pure scale: texel x of the atlas reads texel x of the level (modulo
    // its size), at the level the scale selects.
    const uint32_t cell = 1u << kMinimumAtlasLog2;
    // The starting scale suits level 1. With source and atlas widths of 256 and 128 it is 256 /
    // 256 = 1, so 128 atlas texels span the 128 of level 1. At level 3 it is 4: one atlas texel
    // steps 1/32, or 8 source texels, which selects level 3.
    float scaleX = float(1u << (layout.log2Width + 1)) / float(1u << sourceDesc.log2Width);
    float scaleY = float(1u << (layout.log2Height + 1)) / float(1u << sourceDesc.log2Height);
    // Repeat addressing is needed because cells don't start at 0: level 3 at x = 64 of 128 with
    // scale 4 begins at coordinate 2.0, which wraps to the level's left edge.
    SamplerState sampler{SamplerAddress_RepeatU | SamplerAddress_RepeatV, 0x00, 0, kAllSamplerLevels, {}};
    for (uint32_t level = 1; level < levels && level < 16; ++level) {
        const uint32_t width = (1u << sourceDesc.log2Width) >> level;
        const uint32_t height = (1u << sourceDesc.log2Height) >> level;
        target.x0 = int32_t(layout.x[level]);
        target.y0 = int32_t(layout.y[level]);
        // The rectangle covers the whole cell, so a level under 4 texels is repeated until its
        // block is full; a 2-texel side reads 0, 1, 0, 1.
        target.x1 = int32_t(layout.x[level] + std::max(width, cell));
        target.y1 = int32_t(layout.y[level] + std::max(height, cell));
        // The flag is set again for each level but the last, whose copy then ends the pass.
        if (level + 1 < levels) target.flags |= PassFlag_KeepOpen;
        const CopyTransform transform{{scaleX, 0, 0, 0, scaleY, 0, 0, 0, 1}};
        drawCopyPass(gpu.backend, target, *source.texture, source.channelMask, &transform, &sampler);
        // The scale doubles as the level's side halves, and stops once the side is one texel,
        // because the next level is no narrower.
        if (width > 1) scaleX *= 2.0f;
        if (height > 1) scaleY *= 2.0f;
    }
    return leaseWithRequestedUsage(gpu, target);
}

// Encodes level 0 of `source`. Without an atlas the blocks go straight to levels[0]; with one,
// `source` is the atlas texture and levels[1] onwards are filled. The grid therefore comes from
// the source's size, not from `description`, which gives the format and the output's level sizes.
bool encodeBlockCompressed(GpuContext& gpu, const LevelBuffer* levels, const GpuTextureDesc& description,
                           GpuTextureRef& source, const MipAtlasLayout* atlas) {
    const GpuPixelFormat format = description.format;
    const uint32_t blockBytes = blockBytesOf(format);
    // Zero bytes per block means the format is not block compressed; nothing has been acquired
    // yet.
    if (blockBytes == 0) return false;
    const GpuTextureDesc& sourceDesc = source.texture->desc;
    const uint32_t gridWidth = blockGridSide(sourceDesc.log2Width);
    const uint32_t gridHeight = blockGridSide(sourceDesc.log2Height);

    EncoderLeases made;
    GpuTextureRef* slots[4] = {};
    if (!drawBlockPasses(gpu, format, gridWidth, gridHeight, source, made, slots)) {
        made.release(gpu);
        return false;
    }
    if (atlas == nullptr) {
        const bool packed = packAndRead(gpu, format, gridWidth, gridHeight, slots, levels[0].pixels,
                                        levels[0].rowPitch);
        made.release(gpu);
        return packed;
    }
    // The atlas's blocks go to a CPU texture first, then level by level
    // into the level buffers.
    GpuTextureDesc cpuDesc{};
    cpuDesc.log2Width = sourceDesc.log2Width;
    cpuDesc.log2Height = sourceDesc.log2Height;
    cpuDesc.dimension = 2;
    cpuDesc.format = format;
    cpuDesc.usage = GpuUsage_CpuTexture | GpuUsage_CpuStaging;
    cpuDesc.mipCount = 1;
    GpuTextureRef* blocks = acquireTexture(gpu.textures, cpuDesc, 1 | kExclusiveLease, nullptr, 0);
    PixelLayout blockLayout{};
    uint8_t* mapped = blocks != nullptr
                          ? mapTextureLevel(*blocks->texture, gpu.backend, TextureAccess_Write, &blockLayout, 0)
                          : nullptr;
    bool encoded = false;
    if (mapped != nullptr) {
        const uint64_t pitch = textureRowPitch(format, sourceDesc.log2Width);
        encoded = packAndRead(gpu, format, gridWidth, gridHeight, slots, mapped, pitch);
        // Must run before endTextureAccess, while the mapping is still valid. The total size is
        // the pitch times the block rows: 256 << 6 = 16384 bytes for a 128 x 256 BC1 atlas.
        if (encoded) copyAtlasLevels(levels, description, *atlas, mapped, pitch, pitch << gridHeight);
        endTextureAccess(*blocks->texture, gpu.backend, 0);
    }
    if (blocks != nullptr) releaseTexture(gpu.textures, blocks);
    made.release(gpu);
    return encoded;
}

// Gets a source with the right channels and enough levels, encodes level 0 from it, then the lower
// levels through an atlas. The passed lease is never released here. On false the level buffers may
// be partly written, since level 0 is done before the atlas is tried.
bool encodeCompressedOutput(GpuContext& gpu, const LevelBuffer* levels, const GpuTextureDesc& description,
                            GpuTextureRef& lease) {
    const GpuPixelFormat format = description.format;
    const bool oneChannel = format == GpuFormat_BC4;
    const uint32_t levelCount = levelCountOf(description);
    const GpuPixelFormat sourceFormat = oneChannel ? GpuFormat_R8 : GpuFormat_RGBA8;

    // A four-channel source of BC4 is read from its red channel: a view of
    // the same texture, never linked into its lease list.
    GpuTextureRef redChannel{lease.texture, nullptr, nullptr, 1};
    GpuTextureRef* source = oneChannel && lease.channelMask == 15 ? &redChannel : &lease;
    GpuTextureRef* copies[2] = {};

    GpuTextureDesc copyDesc = encoderTargetDesc(lease.texture->desc.log2Width, lease.texture->desc.log2Height);
    copyDesc.format = sourceFormat;
    if (levelCount > 1) {
        copyDesc.usage |= GpuUsage_Mipmapped;
        copyDesc.mipCount = uint8_t(levelCount);
    }
    // The colour passes take no channel selector, so a lease of fewer than four channels is first
    // copied into an RGBA8 texture of its own.
    if (!oneChannel && lease.channelMask != 15) {
        copies[0] = copyToNewTexture(gpu, copyDesc, lease);
        if (copies[0] == nullptr) return false;
        source = copies[0];
    }
    bool encoded = true;
    // A failed copy does not return at once, because copies[0] may be held; `encoded` skips the
    // remaining work and the loop at the end releases it.
    if (textureLevelCount(source->texture->desc) < levelCount) {
        copies[1] = copyToNewTexture(gpu, copyDesc, *source);
        encoded = copies[1] != nullptr;
        if (encoded) source = copies[1];
    }

    GpuTextureDesc single = description;
    single.mipCount = 1;
    encoded = encoded && encodeBlockCompressed(gpu, levels, single, *source, nullptr);
    if (encoded && levelCount > 1) {
        MipAtlasLayout atlas;
        GpuTextureRef* atlasLease = buildMipAtlas(gpu, *source, sourceFormat, atlas);
        encoded = atlasLease != nullptr && encodeBlockCompressed(gpu, levels, description, *atlasLease, &atlas);
        if (atlasLease != nullptr) releaseTexture(gpu.textures, atlasLease);
    }
    for (GpuTextureRef* copy : copies)
        if (copy != nullptr) releaseTexture(gpu.textures, copy);
    return encoded;
}

} // namespace korvalith::engine::gpu
