// Sampling of input images. A node samples once and every lane extracts
// its channel. The GPU backends use their texture unit; the CPU backends
// compute texel indices and load texels themselves, from the descriptor of
// the image the SelectImage before them chose: byte 0 the texel data, 16
// the width and height as floats, 32 the coordinate masks (width - 1,
// height - 1, twice; also the clamp bounds), 48 the row shift (log2 of the
// row length). Widths and heights are powers of two.
#include "linker/dyncl/ir/graph_compiler.h"

#include "korvalith/engine_binary.h"
#include "korvalith/native_contract.h"

#include <cstddef>

namespace korvalith::linker::dyncl {

using namespace korvalith::binary;

namespace {

// Taken from the struct with offsetof, so the descriptor loads in the generated code follow its
// layout.
constexpr uint32_t kDescriptorSize = offsetof(native::NativeInputImage, width);
constexpr uint32_t kDescriptorMasks = offsetof(native::NativeInputImage, widthMask);
constexpr uint32_t kDescriptorRowShift = offsetof(native::NativeInputImage, log2Width);

constexpr uint32_t kDepth16Bit = 1u << 20; // descriptor word bits 20-21: bit depth
constexpr uint32_t kDepthFloat = 1u << 21;

// The values are log2 of the bytes per channel, and emitTexelFetch shifts by them: 1 << format
// gives 1, 2 or 4 bytes for grey, 4 << format gives 4, 8 or 16 for colour.
enum TexelFormat : uint32_t { TexelFormat_8Bit = 0, TexelFormat_16Bit = 1, TexelFormat_Float = 2 };

// The bits must stay 1 and 2: sampleNode uses their combination, 0 to 3, both as a shift count for
// the feature flag and as the sampling bits of TextureSample.
enum SamplingFlag : uint32_t { SamplingFlag_Bilinear = 1, SamplingFlag_Clamp = 2 };

// Swizzle selectors.
constexpr uint32_t kBroadcast1 = 0x55; // lane 1 everywhere
constexpr uint32_t kGreyAlpha = 0x40; // (0, 0, 0, 1)
constexpr uint32_t kRedBlueSwapped = 198; // (2, 1, 0, 3)
constexpr uint32_t kColumns = 40; // (0, 2, 2, 0)
constexpr uint32_t kRows = 245; // (1, 1, 3, 3)
constexpr uint32_t kRotate = 57; // (1, 2, 3, 0)

} // namespace

// Whichever lane is compiled first triggers the one sample and leaves it in the group's
// cachedValue0. Later lanes reuse it: lane 2 becomes a swizzle with immediate 2, which brings
// channel 2 into lane 0. A greyscale node ignores the lane, since its result is already in lane 0.
uint32_t GraphCompiler::lowerSample(NodeCompileRecord& record, const FunctionNode& node) {
    NodeRecordGroup& group = *record.group;
    if (group.cachedValue0 == kNoValue) sampleNode(group, node);
    const uint32_t lane = record.lane();
    if (node.type == FunctionNodeType_SampleGrayscale || lane == 0) return group.cachedValue0;
    return op1(IrOp_Swizzle, group.cachedValue0, lanes_, lane);
}

uint32_t GraphCompiler::texelFormat(uint32_t descriptor, bool colour) const {
    // target_.gpu is about the image layout, not the backend: sampleNode asks for a format only
    // when gpuBackend() is false, so this branch serves machine code. The float bit wins when both
    // depth bits are set.
    if (target_.gpu) {
        return (descriptor & kDepthFloat) ? TexelFormat_Float
               : (descriptor & kDepth16Bit) ? TexelFormat_16Bit
                                            : TexelFormat_8Bit;
    }
    // Without GPU layout, colour is either 8-bit or float, so a 16-bit colour image is read as
    // floats, and grey is never read as 8-bit.
    if (colour) return (descriptor & (kDepth16Bit | kDepthFloat)) ? TexelFormat_Float : TexelFormat_8Bit;
    return (descriptor & kDepthFloat) ? TexelFormat_Float : TexelFormat_16Bit;
}

void GraphCompiler::sampleNode(NodeRecordGroup& group, const FunctionNode& node) {
    const NodeCompileRecord& first = group.lanes[0];
    const auto descriptor = context_.imageDescriptor(node.identifier());
    // A node without inputs or without a known image yields zero in every channel, alpha included,
    // and binds no image slot.
    if (first.inputCount == 0 || !descriptor) {
        group.cachedValue0 = zeroValue();
        return;
    }
    const bool colour = (*descriptor & 1) != 0;
    const bool sampleColor = node.type == FunctionNodeType_SampleColor;
    auto compiled = [&](uint32_t lane) {
        return group.lanes[lane].group != nullptr && (group.lanes[lane].flags & LaneFlag_Compile) != 0;
    };
    // When only alpha is wanted of a grey image, nothing is sampled or bound. The constant has
    // four lanes because lowerSample takes lane 3 of it.
    if (sampleColor && !colour && !compiled(0) && !compiled(1) && !compiled(2)) {
        group.cachedValue0 = loadEngineConstant(EngineConstant_One, 4); // the alpha of a grey image
        return;
    }
    const uint32_t uv =
        emitInstruction(IrOp_InterleaveLow32, 2, input(first, 0), input(first, 1), kNoValue, 0, IrValueClass_Float);
    const uint32_t flags = node.payload[1] & (SamplingFlag_Bilinear | SamplingFlag_Clamp);
    const bool bilinear = (flags & SamplingFlag_Bilinear) != 0;
    const bool clamp = (flags & SamplingFlag_Clamp) != 0;
    // Picks one of four consecutive bits by filter and addressing: bilinear with clamp is flags 3,
    // so the nearest-wrap bit moves up by three.
    info_.featureFlags |= FeatureFlag_SampleNearestWrap << flags;
    const uint32_t slot = context_.bindImage(node.identifier());
    uint32_t sample;
    if (!gpuBackend()) {
        info_.featureFlags |= FeatureFlag_ValueBlock;
        // Produces no value that the descriptor loads could name as a source, so only its place in
        // the list ties them to this image; it has to stay ahead of emitSampleImage.
        emitInstruction(IrOp_SelectImage, 1, kNoValue, kNoValue, kNoValue, slot, 0);
        sample = emitSampleImage(uv, colour, texelFormat(*descriptor, colour), bilinear, clamp);
    } else {
        sample = emitInstruction(IrOp_TextureSample, 4, uv, kNoValue, kNoValue, slot, flags << kIrSampleFlagsShift);
        if (state_.textureUsage.size() <= slot) state_.textureUsage.resize(size_t(slot) + 1, 0);
        // Accumulated with OR, so a slot sampled once nearest and once bilinear carries both usage
        // bits.
        state_.textureUsage[slot] |= (bilinear ? TextureUsage_Bilinear : TextureUsage_Nearest) |
                                     (clamp ? TextureUsage_Clamp : TextureUsage_Wrap) |
                                     (colour ? 0u : uint32_t(TextureUsage_Grey));
    }
    if (!sampleColor && colour) {
        // The mean of red, green and blue.
        const uint32_t greenBlue =
            op2(IrOp_Add, op1(IrOp_Swizzle, sample, 4, 2), op1(IrOp_Swizzle, sample, 4, 1), 4);
        // Only lane 0 holds the mean, which is the lane lowerSample returns for a greyscale node:
        // (0.3, 0.6, 0.9) gives 0.6.
        sample = op2(IrOp_Multiply, op2(IrOp_Add, sample, greenBlue, 4), loadEngineConstant(EngineConstant_OneThird, 4), 4);
    } else if (sampleColor && !colour) {
        // (g, g, g, 1).
        if (compiled(3))
            sample = emitInstruction(IrOp_InterleaveLow32, 4, sample, loadEngineConstant(EngineConstant_One, 4), kNoValue,
                                     0, IrValueClass_Float);
        // After the interleave, lane 1 and lane 3 both hold the 1, so red and alpha are already in
        // place; the swizzle is needed only when green or blue is read.
        if (compiled(1) || compiled(2)) sample = op1(IrOp_Swizzle, sample, 4, kGreyAlpha);
    }
    group.cachedValue0 = sample;
}

// Returns the texel as floats still in stored units, such as 0 to 255 for 8-bit; emitSampleImage
// scales once at the end. The immediate packs index lane and element size: lane 2 of a 16-bit grey
// image gives 0x202.
uint32_t GraphCompiler::emitTexelFetch(uint32_t index, uint32_t lane, bool colour, uint32_t format) {
    // The SSE emitter reads the element index from lane 0.
    if (backend_ == BackendKind::Sse && lane != 0) index = op1(IrOp_Swizzle, index, 4, lane);
    const uint32_t zero = zeroValue();
    if (!colour) {
        const uint32_t texel = op1(IrOp_LoadTexel, index, 1, lane << 8 | 1u << format);
        return format == TexelFormat_Float ? texel : op1(IrOp_IntToFloat, texel, 1);
    }
    uint32_t texel = op1(IrOp_LoadTexel, index, 4, lane << 8 | 4u << format);
    if (format == TexelFormat_Float) return texel;
    // Each channel widened to 32 bits.
    if (format == TexelFormat_8Bit) texel = op2(IrOp_InterleaveLow8, texel, zero, 4);
    // An 8-bit channel has already been widened to 16 bits by the line above and a 16-bit one
    // enters here; interleaving with zero keeps the value unsigned.
    texel = op1(IrOp_IntToFloat, op2(IrOp_InterleaveLow16, texel, zero, 4), 4);
    if (format == TexelFormat_8Bit && target_.openGl) texel = op1(IrOp_Swizzle, texel, 4, kRedBlueSwapped);
    return texel;
}

// Scales the position to texels, takes whole indices, clamps and wraps them, turns them into
// element numbers, then fetches one texel or blends four.
uint32_t GraphCompiler::emitSampleImage(uint32_t position, bool colour, uint32_t format, bool bilinear, bool clamp) {
    auto descriptor = [&](uint32_t lanes, uint32_t offset, uint32_t flags) {
        return loadSlot(lanes, IrOperandClass_ImageDescriptor, offset, flags);
    };
    const uint32_t zero = zeroValue();
    uint32_t texelPosition = op2(IrOp_Multiply, position, descriptor(2, kDescriptorSize, IrFlag_MemoryOperand), 4);
    // The integer part rounded toward minus infinity: truncation, minus 1
    // where the sign bit is set.
    auto floorToInt = [&](uint32_t p) {
        // For -1.25 this is -1 plus -1, giving -2; the arithmetic shift by 31 supplies the -1 from
        // the sign bit.
        return op2(IrOp_IntAdd, op1(IrOp_FloatToInt, p, 4), op1(IrOp_ShiftRightArithmetic, p, 4, 31), 4);
    };
    uint32_t index, fraction = kNoValue, indexLanes;
    if (!bilinear) {
        // A -0 still has its sign bit set, and floorToInt would turn it into -1, which wraps to
        // the far edge.
        texelPosition = op2(IrOp_Add, texelPosition, zero, 4); // -0 becomes +0
        index = floorToInt(texelPosition);
        indexLanes = 2;
    } else {
        // Texel centres lie at half positions. Width 8 and u 0.5 give 4, then 3.5: first texel 3,
        // fraction 0.5, an equal blend of texels 3 and 4.
        texelPosition = op2(IrOp_Subtract, texelPosition, loadEngineConstant(EngineConstant_Half, 4), 4);
        const uint32_t first = floorToInt(texelPosition);
        fraction = op2(IrOp_Subtract, texelPosition, op1(IrOp_IntToFloat, first, 4), 4);
        // Subtracting all ones (-1) adds 1, so the lanes become (x0, y0, x1, y1) with x1 = x0 + 1
        // and y1 = y0 + 1.
        index = op2(IrOp_InterleaveLow64, first, op2(IrOp_IntSubtract, first, allOnesValue(), 4), 4);
        indexLanes = 4;
    }
    if (clamp) {
        if (native(IrOp_IntMin)) {
            index = op2(IrOp_IntMin, op2(IrOp_IntMax, index, zero, 4), descriptor(4, kDescriptorMasks, 0), 4);
        } else {
            // Without a native integer minimum the clamp goes through floats, with the same limits
            // of 0 and size - 1.
            const uint32_t bounds = op1(IrOp_IntToFloat, descriptor(4, kDescriptorMasks, 0), 4);
            index = op1(IrOp_FloatToInt,
                        op2(IrOp_Min, op2(IrOp_Max, op1(IrOp_IntToFloat, index, 4), zero, 4), bounds, 4), 4);
        }
    }
    // Wraps by masking, which relies on power-of-two sizes: at width 8, -1 becomes 7 and 8 becomes
    // 0. Indices already clamped pass unchanged.
    index = op2(IrOp_And, index, descriptor(indexLanes, kDescriptorMasks, IrFlag_MemoryOperand), 4);
    uint32_t element;
    if (target_.gpu) {
        // Row order: x + (y << row shift).
        const uint32_t rows =
            op2(IrOp_ShiftLeftVariable, index, descriptor(indexLanes, kDescriptorRowShift, IrFlag_MemoryOperand), 4);
        // The four elements come out as (x0,y0), (x1,y0), (x1,y1), (x0,y1). OR can stand for
        // addition because x is below the row length: x 5, y 2 at width 8 is 5 | 16 = 21.
        element = bilinear ? op2(IrOp_Or, op1(IrOp_Swizzle, index, 4, kColumns), op1(IrOp_Swizzle, rows, 4, kRows), 4)
                           : op2(IrOp_Or, index, op1(IrOp_Swizzle, rows, 4, 1), 4);
    } else {
        // Tiles of 4 x 16 texels: x bits 0-1 stay, y bits 0-3 go to bits
        // 2-5, x bits from 2 up to bits 6 and up, y bits from 4 up are
        // shifted by the row shift.
        auto tile = [&](uint32_t constant) { return op2(IrOp_And, index, loadEngineConstant(constant, 4), 4); };
        // At width 64, x 6 and y 18 give 2, 2 << 2 = 8, 4 << 4 = 64 and 16 << 6 = 1024, together
        // element 1098.
        uint32_t parts = op2(IrOp_Or, tile(EngineConstant_TileX), op1(IrOp_ShiftLeft, tile(EngineConstant_TileY), 4, 2), 4);
        parts = op2(IrOp_Or, parts, op1(IrOp_ShiftLeft, tile(EngineConstant_TileColumns), 4, 4), 4);
        parts = op2(IrOp_Or, parts,
                    op2(IrOp_ShiftLeftVariable, tile(EngineConstant_TileRows), descriptor(2, kDescriptorRowShift, 0), 4),
                    4);
        // x and y parts still sit in separate lanes; OR with the rotated copy pairs neighbours,
        // giving the same corner order as the row layout.
        element = op2(IrOp_Or, parts, op1(IrOp_Swizzle, parts, 4, kRotate), 4);
    }
    uint32_t texels;
    if (!bilinear) {
        texels = emitTexelFetch(element, 0, colour, format);
    } else {
        const uint32_t lanes = colour ? 4 : 1;
        const uint32_t one = loadEngineConstant(EngineConstant_One, lanes);
        // Colour needs the x weight in all four lanes, while grey works in lane 0, where it
        // already is; y sits in lane 1 and has to be moved either way.
        const uint32_t fx = colour ? op1(IrOp_Swizzle, fraction, 4, 0) : fraction;
        const uint32_t fy = op1(IrOp_Swizzle, fraction, 4, kBroadcast1);
        const uint32_t restX = op2(IrOp_Subtract, one, fx, lanes);
        const uint32_t restY = op2(IrOp_Subtract, one, fy, lanes);
        uint32_t t[4];
        for (uint32_t i = 0; i < 4; ++i) t[i] = emitTexelFetch(element, i, colour, format);
        auto mix = [&](uint32_t a, uint32_t wa, uint32_t b, uint32_t wb) {
            return op2(IrOp_Add, op2(IrOp_Multiply, a, wa, lanes), op2(IrOp_Multiply, b, wb, lanes), lanes);
        };
        const uint32_t top = mix(t[0], restX, t[1], fx);
        // The corners run around the square, so the left texel of the second row is t[3], not
        // t[2]. With fx 0.25 and fy 0.5 the weights of t[0] to t[3] are 0.375, 0.125, 0.125 and
        // 0.375.
        const uint32_t bottom = mix(t[3], restX, t[2], fx);
        texels = mix(top, restY, bottom, fy);
    }
    const uint32_t lanes = colour ? 4 : 1;
    // Scaling after the blend takes one multiply instead of one per fetched texel; float texels
    // skip it.
    if (format == TexelFormat_8Bit) return op2(IrOp_Multiply, texels, loadEngineConstant(EngineConstant_Inverse255, lanes), lanes);
    if (format == TexelFormat_16Bit) {
        // Has to agree with the range texels are stored in, which differs between the two image
        // layouts.
        const uint32_t scale = target_.gpu ? EngineConstant_Inverse65535 : EngineConstant_Inverse32767;
        return op2(IrOp_Multiply, texels, loadEngineConstant(scale, lanes), lanes);
    }
    return texels;
}

} // namespace korvalith::linker::dyncl
