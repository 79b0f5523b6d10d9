/*
 * Builds small engine binaries in memory, decodes one node record from each and compares the
 * decoded parameters, or the failure code, with hand-written values. Most of the decoding checks
 * are table driven: the case functions return DecodeCase entries, allCases joins them, and
 * DecodesTheRecord runs each through decodeCase. Broken records have their own table and fixture,
 * and the remaining tests build their binary directly to look at sizes, the header, zeroing, kinds
 * without a decoder and pattern quads. The order is fixed throughout: add functions, blocks,
 * inputs and nodes to the builder, build, load, adjust the loaded state if needed, then decode.
 * The items chained on a RecordWriter must follow the order in which the decoder consumes them,
 * since nothing in the record labels them.
 */
#include "engine/core/node_params.h"

#include "tests/support/engine_binary_builder.h"
#include "tests/support/engine_binary_checker.h"
#include "tests/support/loaded_engine_binary.h"
#include "tests/support/x86_test_code.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <functional>

using namespace korvalith::binary;
using namespace korvalith::engine;
using namespace korvalith::testing;
using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::IsEmpty;

namespace {

// Nodes 0 (grey) and 1 (colour) that every node under test may read.
constexpr uint32_t kGreySource = 0;
// These two indices hold only because decodeCase adds the two source nodes first, in this order.
// In the case tables the node under test therefore has index 2 or higher.
constexpr uint32_t kColorSource = 1;

// Value-initialises the record, so a case sets just the fields it is about. A mode left at 0
// mostly means that the value is not stored and the decoder supplies its default, which is why
// many cases write fewer items than the kind has parameters. The default size exponents of 8 stand
// for 256 by 256.
template <typename Record>
Record makeRecord(uint32_t kind, uint32_t log2Width = 8, uint32_t log2Height = 8) {
    // The empty braces matter: without them the mode bits would be indeterminate, and the decoder
    // would look for items that the case never wrote.
    Record record{};
    record.header = nodeHeader(kind, log2Width, log2Height);
    return record;
}

// Gives the raw word of a float, for comparing with value block words and for embedding a float as
// an immediate in test machine code.
uint32_t bits(float value) { return std::bit_cast<uint32_t>(value); }

// One decoding case: build adds the node under test (after the two sources)
// and returns its index; prepare may change the loaded state before
// decoding; check inspects the result.
struct DecodeCase {
    // Becomes part of the test name through the generator passed to INSTANTIATE_TEST_SUITE_P, so
    // it must be unique in the whole table and hold only letters, digits and underscores.
    std::string name;
    // Must return the index that addNode gave to the node under test, since decodeCase decodes
    // exactly that node. Functions, blocks and inputs have to be added before the record that
    // refers to them is finished, because their offsets and ids are written into it.
    std::function<uint32_t(EngineBinaryBuilder&)> build;
    // Gets the loaded binary as well, because many decoded pointers point into its bytes and are
    // checked by address.
    std::function<void(const NodeParams&, const LoadedEngineBinary&)> check;
    // May be left out of an entry, in which case it is empty and decodeCase skips it.
    std::function<void(LoadedEngineBinary&)> prepare = {};
};

// Keeps the loaded binary together with the parameters decoded from it. The parameters hold raw
// pointers into the binary's bytes, so the two must live equally long.
struct Decoded {
    std::unique_ptr<LoadedEngineBinary> loaded;
    NodeParams params{};
    // Starts as a failure, so a return before decoding cannot be mistaken for success.
    DecodeResult result = DecodeResult::Malformed;
};

// Runs one case from builder to decoded parameters. The two sources go in before build is called
// so that kGreySource and kColorSource are right. The result is returned rather than asserted
// here, which leaves the caller to decide what counts as success.
Decoded decodeCase(const DecodeCase& c) {
    EngineBinaryBuilder builder;
    builder.addNode(RecordWriter(makeRecord<UniformColorRecord>(FilterKind_UniformColor)));
    builder.addNode(RecordWriter(makeRecord<UniformColorRecord>(FilterKind_UniformColor | 1)));
    // The builder must not be built before this call, as the case still adds its blocks, functions
    // and inputs to it.
    const uint32_t node = c.build(builder);
    Decoded decoded;
    decoded.loaded = LoadedEngineBinary::load(builder.build());
    // A fatal ASSERT macro needs a function returning void, so the failure is recorded by hand and
    // a null loaded pointer is returned, which the caller asserts on.
    if (decoded.loaded == nullptr) {
        ADD_FAILURE() << "binary refused";
        return decoded;
    }
    // A finding here means that the test's own binary is malformed, and that is reported apart
    // from a decoding error. It runs before prepare, so it sees the binary as it was built and
    // loaded.
    EXPECT_THAT(checkEngineBinary(decoded.loaded->binary.bytes.span()), IsEmpty());
    // Host changes belong between load and decode: loading sets up the value block that prepare
    // writes to, and decoding reads it.
    if (c.prepare) c.prepare(*decoded.loaded);
    decoded.result = decodeNodeParams(decoded.loaded->state, node, decoded.params);
    return decoded;
}

// GoogleTest finds this overload by argument-dependent lookup. Without it a failing parameter
// would be printed as a dump of the struct's bytes.
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class NodeDecoding : public ::testing::TestWithParam<DecodeCase> {};

// Both assertions are fatal, so check never runs on a missing binary or on parameters that were
// not completely decoded.
TEST_P(NodeDecoding, DecodesTheRecord) {
    const Decoded decoded = decodeCase(GetParam());
    ASSERT_NE(decoded.loaded, nullptr);
    ASSERT_EQ(decoded.result, DecodeResult::Decoded);
    GetParam().check(decoded.params, *decoded.loaded);
}

// Turns a block id into its address in the loaded bytes. Comparing with this address proves that
// the decoder refers to the block in place instead of copying it. Ids count up from 0 in the order
// of addBlock, so a case's first block is block 0.
const uint8_t* blockAddress(const LoadedEngineBinary& loaded, BlockId block) {
    return loaded.binary.bytes.data() + loaded.binary.layout.blockOffsets[block];
}

// Reads four consecutive floats from the pointer, so it must be given an array of at least four.
// FloatEq allows a difference of 4 ULPs, which absorbs rounding in values such as 128/255.
void expectColor(const float* color, float r, float g, float b, float a) {
    EXPECT_THAT((std::vector<float>{color, color + 4}), ElementsAre(FloatEq(r), FloatEq(g), FloatEq(b), FloatEq(a)));
}

// --- Kinds 0 to 13 -----------------------------------------------------------

std::vector<DecodeCase> gradientMapCases() {
    return {
        {"GradientMapPackedGrey",
         [](EngineBinaryBuilder& b) {
             // A grey map with 3 keys in 12 bytes, so 4 bytes per key. The record stores the
             // offset of the key block first and the region after it. No smoothness is written,
             // since gradientMode stays 0.
             auto r = makeRecord<GradientMapRecord>(FilterKind_GradientMap);
             GradientMapRecord::kindBits.set(r, 2);
             GradientMapRecord::bitDepth.set(r, BitDepth_16);
             GradientMapRecord::gradientFlag.set(r, 1);
             GradientMapRecord::withRegion.set(r, 1);
             r.inputNode = kGreySource;
             r.keyCount = 3;
             const BlockId keys = b.addBlock(std::vector<uint8_t>(12, 7));
             return b.addNode(RecordWriter(r).blockOffset(keys).region(1, 2, 30, 40), {kGreySource});
         },
         [](const NodeParams& p, const LoadedEngineBinary& l) {
             EXPECT_EQ(p.kind, FilterKind_GradientMap);
             // Shifts bind tighter than the bitwise or, so this is the bit depth, the value 2
             // moved to the kind bits, and the region flag. The decoder packs three separate
             // record fields into this one word.
             EXPECT_EQ(p.formatFlags, BitDepth_16 | 2 << FormatFlag_KindBitsShift | FormatFlag_WithRegion);
             EXPECT_THAT(p.region, ElementsAre(1u, 2u, 30u, 40u));
             EXPECT_EQ(p.gradientMap.inputNode0, kGreySource);
             EXPECT_EQ(p.gradientMap.keyCount, 3u);
             EXPECT_EQ(p.gradientMap.gradientMode, 0u);
             EXPECT_EQ(p.gradientMap.gradientFlag, 1u);
             EXPECT_EQ(p.gradientMap.gradientKeys, blockAddress(l, 0));
         }},
        {"GradientMapSmoothFloatColour",
         [](EngineBinaryBuilder& b) {
             // Float colour keys take 20 bytes each here, hence 2 * 20 for two keys. Mode 2 adds
             // one inline float, the smoothness, and it comes before the key offset. Swapping the
             // two writes would make the decoder read 0.75f as an offset.
             auto r = makeRecord<GradientMapRecord>(FilterKind_GradientMap | 1);
             GradientMapRecord::gradientMode.set(r, 2);
             GradientMapRecord::floatKeys.set(r, 1);
             r.inputNode = kColorSource;
             r.keyCount = 2;
             const BlockId keys = b.addBlock(std::vector<uint8_t>(2 * 20, 1));
             return b.addNode(RecordWriter(r).f32(0.75f).blockOffset(keys), {kColorSource});
         },
         [](const NodeParams& p, const LoadedEngineBinary& l) {
             EXPECT_EQ(p.gradientMap.gradientMode, 2u);
             EXPECT_EQ(p.gradientMap.floatKeys, 1u);
             EXPECT_EQ(p.gradientMap.smoothness, 0.75f);
             EXPECT_EQ(p.gradientMap.gradientKeys, blockAddress(l, 0));
             EXPECT_EQ(p.formatFlags & FormatFlag_WithRegion, 0);
         }},
    };
}

std::vector<DecodeCase> blendCases() {
    return {
        {"BlendMaskAfterSizeFunctionAndRegion",
         [](EngineBinaryBuilder& b) {
             // Uses as many optional items at once as possible to pin down their order: size
             // function, region, mask node, opacity, then the crop rectangle as four 16-bit
             // values. An item consumed too early or too late would shift the ones behind it, and
             // several checks would fail together.
             auto r = makeRecord<BlendRecord>(FilterKind_Blend | 1);
             BlendRecord::withRegion.set(r, 1);
             BlendRecord::sizeComputed.set(r, 1);
             BlendRecord::maskPresent.set(r, 1);
             BlendRecord::flagBit0.set(r, 1);
             BlendRecord::flagBit1.set(r, 1);
             BlendRecord::alphaMode.set(r, 2);
             BlendRecord::opacityMode.set(r, ValueMode_Inline);
             BlendRecord::cropMode.set(r, BlendCrop_Rect);
             BlendRecord::blendMode.set(r, 7);
             r.backgroundNode = kColorSource;
             r.foregroundNode = kGreySource;
             // The function returns the log2 width and height as floats. With 5 and 6 the size
             // byte becomes 0x56, width in the high nibble, and it replaces the 8 by 8 from the
             // header.
             const uint32_t size = b.addNativeFunction(functionReturning({5.0f, 6.0f}));
             return b.addNode(RecordWriter(r)
                                  .u32(size)
                                  .region(0, 0, 16, 16)
                                  .u32(kGreySource)
                                  .f32(0.5f)
                                  .u16(0)
                                  .u16(0x4000)
                                  .u16(0x8000)
                                  .u16(0x8000),
                              {kGreySource, kColorSource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             EXPECT_EQ(p.sizeLog2, 0x56);
             EXPECT_EQ(p.blend.maskNode, kGreySource);
             EXPECT_EQ(p.blend.inputNode0, kColorSource);
             EXPECT_EQ(p.blend.opacity, 0.5f);
             EXPECT_EQ(p.blend.blendMode, 7u);
             // The alpha mode 2 and the crop form 1 sit in bit fields of their own beside the
             // single-bit flags. The mask bit is what tells a reader of the parameters that
             // maskNode is meaningful, as index 0 is a valid node.
             EXPECT_EQ(p.blend.blendFlags, BlendNodeFlag_Alpha | BlendNodeFlag_Bit1 | BlendNodeFlag_Mask |
                                               2 << BlendNodeFlag_AlphaShift | 1 << BlendNodeFlag_CropShift);
             EXPECT_THAT(p.blend.cropRect, ElementsAre(0u, 0x4000u, 0x8000u, 0x8000u));
         }},
        {"BlendCropData",
         [](EngineBinaryBuilder& b) {
             // Here the crop is a block in the binary, referred to by offset. The opacity mode
             // stays 0, so nothing is stored for it and the decoder gives 1.0.
             auto r = makeRecord<BlendRecord>(FilterKind_Blend);
             BlendRecord::cropMode.set(r, BlendCrop_Data);
             const BlockId crop = b.addBlock({1, 2, 3, 4});
             return b.addNode(RecordWriter(r).blockOffset(crop), {kGreySource, kGreySource});
         },
         [](const NodeParams& p, const LoadedEngineBinary& l) {
             EXPECT_EQ(p.blend.opacity, 1.0f);
             EXPECT_EQ(p.blend.cropData, blockAddress(l, 0));
             // Crop data yields form 2. The value slot case below expects the same 2, so after
             // decoding both are used alike, through cropData.
             EXPECT_EQ(p.blend.blendFlags, 2 << BlendNodeFlag_CropShift);
         }},
        {"BlendCropFromValueSlot",
         [](EngineBinaryBuilder& b) {
             // The crop pointer is read from the value block at run time, through the slot number
             // stored in the record. The decoded pointer is compared as an integer and must not be
             // dereferenced, because it is a made-up address.
             auto r = makeRecord<BlendRecord>(FilterKind_Blend);
             BlendRecord::cropMode.set(r, BlendCrop_Slot);
             BlendRecord::opacityMode.set(r, ValueMode_Bytes); // a scalar: nothing stored
             // The two words are the low and high half of 0x0123456789ABCDEF. They match what
             // prepare writes, but it is the written value that counts: the next case shows the
             // initial words of a string input being cleared.
             const uint16_t slot = b.addInput(9, KorvalithIOType_String, {0x89ABCDEF, 0x01234567}, {2});
             return b.addNode(RecordWriter(r).u32(slot), {kGreySource, kGreySource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             EXPECT_EQ(p.blend.opacity, 1.0f);
             EXPECT_EQ(reinterpret_cast<uintptr_t>(p.blend.cropData), 0x0123456789ABCDEFull);
             EXPECT_EQ(p.blend.blendFlags, 2 << BlendNodeFlag_CropShift);
         },
         // The pointer comes from the host's push, not from the binary.
         [](LoadedEngineBinary& l) { l.valueBlock.write<uint64_t>(4 * 16, 0x0123456789ABCDEFull); }},
        {"BlendCropPointerOfTheBinaryIsNotFollowed",
         [](EngineBinaryBuilder& b) {
             // The record names a float input whose two words have the same bits as the pointer in
             // the case above. The decoder must go by the input's type and give a null crop
             // pointer.
             auto r = makeRecord<BlendRecord>(FilterKind_Blend);
             BlendRecord::cropMode.set(r, BlendCrop_Slot);
             // The string input is added first so that it takes slots 16 and 17, which the check
             // reads to see that its initial words are gone. The record itself does not use it.
             const uint16_t slot = b.addInput(9, KorvalithIOType_String, {0x89ABCDEF, 0x01234567}, {2});
             const uint16_t floats = b.addInput(10, KorvalithIOType_Float2, {0x89ABCDEF, 0x01234567}, {2});
             (void)slot;
             return b.addNode(RecordWriter(r).u32(floats), {kGreySource, kGreySource});
         },
         [](const NodeParams& p, const LoadedEngineBinary& l) {
             EXPECT_EQ(p.blend.cropData, nullptr); // a float input's words are not a pointer
             EXPECT_EQ(l.valueWord(16), 0u);       // and the string input's initial words were cleared
             EXPECT_EQ(l.valueWord(17), 0u);
         }},
    };
}

std::vector<DecodeCase> transformCases() {
    // Builds a case in which a function returns the filter level as a float. The level is rounded
    // and limited to 0 to 255: 300.2 gives 255, -1.0 gives 0 and 7.5 gives 8. The expected value
    // is part of the name, so two calls with the same expected value would produce duplicate test
    // names.
    const auto computedLevel = [](float level, uint16_t expected) {
        return DecodeCase{"Transform2DComputedFilterLevel" + std::to_string(expected),
                          [level](EngineBinaryBuilder& b) {
                              auto r = makeRecord<Transform2DRecord>(FilterKind_Transform2D);
                              Transform2DRecord::filterLevel.set(r, Transform2DRecord::kComputedFilterLevel);
                              // Offset mode 3 means a zero offset and background mode 6
                              // transparent black. Neither stores anything, so the function offset
                              // is the record's sole extra item.
                              Transform2DRecord::offsetMode.set(r, 3);
                              Transform2DRecord::backgroundMode.set(r, 6);
                              const uint32_t f = b.addNativeFunction(functionReturning({level}));
                              return b.addNode(RecordWriter(r).u32(f), {kGreySource});
                          },
                          [expected](const NodeParams& p, const LoadedEngineBinary&) {
                              // The level and the flag that says it is present are decoded
                              // separately, so a computed level of 0 can still be told from having
                              // no level.
                              EXPECT_EQ(p.transform2D.filterLevel, expected);
                              EXPECT_EQ(p.transform2D.hasFilterLevel, 1);
                              EXPECT_THAT(p.transform2D.matrix, ElementsAre(1.0f, 0.0f, 0.0f, 1.0f));
                              expectColor(p.transform2D.background, 0, 0, 0, 0);
                          }};
    };
    return {
        {"Transform2DCompactEncodings",
         [](EngineBinaryBuilder& b) {
             // Covers encodings that store exponents or nothing in place of floats. Matrix mode 5
             // uses the two scale exponents in the fixed part, offset mode 6 reads two signed
             // 16-bit values, and background mode 4 is opaque white with no stored bytes.
             auto r = makeRecord<Transform2DRecord>(FilterKind_Transform2D);
             Transform2DRecord::matrixMode.set(r, 5);
             Transform2DRecord::offsetMode.set(r, 6);
             Transform2DRecord::backgroundMode.set(r, 4);
             Transform2DRecord::filterLevel.set(r, Transform2DRecord::kNoFilterLevel);
             Transform2DRecord::bitDepth.set(r, BitDepth_32F);
             Transform2DRecord::tiling.set(r, 2);
             Transform2DRecord::transformFlag.set(r, 1);
             r.scaleExponentX = 1;
             r.scaleExponentY = -2;
             r.inputNode = kGreySource;
             return b.addNode(RecordWriter(r).i16(3).i16(-1), {kGreySource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             // The exponents 1 and -2 give the scales 2^1 = 2 and 2^-2 = 0.25, with the x scale
             // negated. Both off-diagonal elements are zero.
             EXPECT_THAT(p.transform2D.matrix, ElementsAre(-2.0f, 0.0f, 0.0f, 0.25f));
             // The stored 3 gives 2^3 = 8. The stored -1 gives a magnitude of 2^-1 = 0.5, and y
             // comes out negative.
             EXPECT_THAT(p.transform2D.offset, ElementsAre(8.0f, -0.5f));
             expectColor(p.transform2D.background, 1, 1, 1, 1);
             // With the no-level code the flag is 0 while filterLevel still reads 31, so users of
             // the parameters must test the flag before they use the level.
             EXPECT_EQ(p.transform2D.hasFilterLevel, 0);
             EXPECT_EQ(p.transform2D.filterLevel, 31);
             EXPECT_EQ(p.transform2D.tiling, 2u);
             EXPECT_EQ(p.transform2D.transformFlag, 1);
             EXPECT_EQ(p.formatFlags, BitDepth_32F);
         }},
        {"Transform2DInlineColour",
         [](EngineBinaryBuilder& b) {
             // The plain form of each item, in the order region, matrix (4 floats), offset (2
             // floats), background (4 bytes). The level 4 lives in the fixed part and adds no
             // item.
             auto r = makeRecord<Transform2DRecord>(FilterKind_Transform2D | 1);
             Transform2DRecord::matrixMode.set(r, ValueMode_Inline);
             Transform2DRecord::offsetMode.set(r, ValueMode_Inline);
             Transform2DRecord::backgroundMode.set(r, ValueMode_Bytes);
             Transform2DRecord::filterLevel.set(r, 4);
             Transform2DRecord::kindBits.set(r, 3);
             Transform2DRecord::withRegion.set(r, 1);
             r.inputNode = kColorSource;
             return b.addNode(RecordWriter(r)
                                  .region(4, 4, 8, 8)
                                  .floats({0.5f, 0.1f, -0.1f, 0.5f})
                                  .floats({0.25f, 0.75f})
                                  .bytes({0xFF, 0x80, 0x00, 0xFF}),
                              {kColorSource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             EXPECT_THAT(p.transform2D.matrix, ElementsAre(0.5f, 0.1f, -0.1f, 0.5f));
             EXPECT_THAT(p.transform2D.offset, ElementsAre(0.25f, 0.75f));
             // Each colour byte is divided by 255, so 0xFF gives exactly 1.0 and 0x80 gives
             // 128/255, about 0.502.
             expectColor(p.transform2D.background, 1.0f, 128.0f / 255.0f, 0.0f, 1.0f);
             EXPECT_EQ(p.transform2D.filterLevel, 4);
             EXPECT_EQ(p.formatFlags, 3 << FormatFlag_KindBitsShift | FormatFlag_WithRegion);
             EXPECT_THAT(p.region, ElementsAre(4u, 4u, 8u, 8u));
         }},
        {"Transform2DDiagonalAndOpaqueBlack",
         [](EngineBinaryBuilder& b) {
             // Matrix mode 3 stores just the two diagonal elements, and the decoder fills in the
             // zeros. Background mode 5 is opaque black, which differs from the transparent black
             // of mode 6 in the alpha alone.
             auto r = makeRecord<Transform2DRecord>(FilterKind_Transform2D);
             Transform2DRecord::matrixMode.set(r, 3);
             Transform2DRecord::offsetMode.set(r, 3);
             Transform2DRecord::backgroundMode.set(r, 5);
             return b.addNode(RecordWriter(r).floats({2.5f, 4.0f}), {kGreySource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             EXPECT_THAT(p.transform2D.matrix, ElementsAre(2.5f, 0.0f, 0.0f, 4.0f));
             EXPECT_THAT(p.transform2D.offset, ElementsAre(0.0f, 0.0f));
             expectColor(p.transform2D.background, 0, 0, 0, 1);
         }},
        computedLevel(300.2f, 255),
        computedLevel(-1.0f, 0),
        computedLevel(7.5f, 8),
    };
}

std::vector<DecodeCase> smallKindCases() {
    return {
        {"GrayscaleDefaultWeights",
         [](EngineBinaryBuilder& b) {
             // The single stored float belongs to the extra weight, because the channel weights
             // are left at their default. Reading the weights from the record would consume it and
             // run past the record.
             auto r = makeRecord<GrayscaleRecord>(FilterKind_Grayscale);
             GrayscaleRecord::grayscaleFlag.set(r, 1);
             GrayscaleRecord::extraWeightMode.set(r, ValueMode_Inline);
             r.inputNode = kColorSource;
             return b.addNode(RecordWriter(r).f32(0.7f), {kColorSource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             // The default weights red, green and blue equally and leaves alpha out. The elements
             // are compared exactly, so the decoder must produce the same float as 1.0f / 3.
             EXPECT_THAT(p.grayscale.channelWeights, ElementsAre(1.0f / 3, 1.0f / 3, 1.0f / 3, 0.0f));
             EXPECT_EQ(p.grayscale.extraWeight, 0.7f);
             EXPECT_EQ(p.grayscale.grayscaleFlag, 1u);
             EXPECT_EQ(p.grayscale.inputNode0, kColorSource);
         }},
        {"GrayscaleComputedWeights",
         [](EngineBinaryBuilder& b) {
             // One function supplies all four weights in its result registers or slots, so a
             // single offset in the record is enough. The extra weight is not stored and becomes
             // 1.0.
             auto r = makeRecord<GrayscaleRecord>(FilterKind_Grayscale);
             GrayscaleRecord::channelWeightsMode.set(r, ValueMode_Computed);
             const uint32_t f = b.addNativeFunction(functionReturning({0.2f, 0.3f, 0.4f, 0.1f}));
             return b.addNode(RecordWriter(r).u32(f), {kGreySource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             EXPECT_THAT(p.grayscale.channelWeights, ElementsAre(0.2f, 0.3f, 0.4f, 0.1f));
             EXPECT_EQ(p.grayscale.extraWeight, 1.0f);
         }},
        {"ChannelShuffleSelectors",
         [](EngineBinaryBuilder& b) {
             auto r = makeRecord<ChannelShuffleRecord>(FilterKind_ChannelShuffle);
             // The decoded selectors keep the low three bits of the stored byte: 0x0A becomes 2
             // and 0xFF becomes 7, while 1 and 6 are unchanged. The result can therefore index at
             // most eight channels.
             r.channelSource[0] = 0x0A;
             r.channelSource[1] = 1;
             r.channelSource[2] = 6;
             r.channelSource[3] = 0xFF;
             r.firstInputNode = kColorSource;
             r.secondInputNode = kGreySource;
             ChannelShuffleRecord::bitDepth.set(r, BitDepth_16F);
             return b.addNode(RecordWriter(r), {kColorSource, kGreySource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             EXPECT_THAT(p.channelShuffle.channelSource, ElementsAre(2, 1, 6, 7));
             EXPECT_EQ(p.channelShuffle.inputNode0, kColorSource);
             EXPECT_EQ(p.channelShuffle.inputNode1, kGreySource);
             EXPECT_EQ(p.formatFlags, BitDepth_16F);
         }},
        {"UniformColorGreyInline",
         [](EngineBinaryBuilder& b) {
             // A grey colour is stored as one float, and the decoder copies it to all four
             // channels, alpha included.
             auto r = makeRecord<UniformColorRecord>(FilterKind_UniformColor);
             UniformColorRecord::colorMode.set(r, ValueMode_Inline);
             return b.addNode(RecordWriter(r).f32(0.25f));
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             expectColor(p.uniformColor.color, 0.25f, 0.25f, 0.25f, 0.25f);
         }},
        {"UniformColorColourBytes",
         [](EngineBinaryBuilder& b) {
             // A colour node may store its colour as four bytes instead of four floats. This is
             // one of the places where ValueMode_Bytes means real bytes.
             auto r = makeRecord<UniformColorRecord>(FilterKind_UniformColor | 1);
             UniformColorRecord::colorMode.set(r, ValueMode_Bytes);
             return b.addNode(RecordWriter(r).bytes({0xFF, 0x80, 0x00, 0xFF}));
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             expectColor(p.uniformColor.color, 1.0f, 128.0f / 255.0f, 0.0f, 1.0f); // 0.50196
         }},
        {"UniformColorColourDefault",
         [](EngineBinaryBuilder& b) { return b.addNode(RecordWriter(makeRecord<UniformColorRecord>(13))); },
         [](const NodeParams& p, const LoadedEngineBinary&) { expectColor(p.uniformColor.color, 0, 0, 0, 1); }},
        {"UniformColorGreyComputed",
         [](EngineBinaryBuilder& b) {
             // The grey rule applies to computed colours as well: the function's first result
             // fills all four channels.
             auto r = makeRecord<UniformColorRecord>(FilterKind_UniformColor);
             UniformColorRecord::colorMode.set(r, ValueMode_Computed);
             return b.addNode(RecordWriter(r).u32(b.addNativeFunction(functionReturning({0.6f}))));
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             expectColor(p.uniformColor.color, 0.6f, 0.6f, 0.6f, 0.6f);
         }},
    };
}

std::vector<DecodeCase> patternCases() {
    return {
        {"PatternTablesRangesAndSeed",
         [](EngineBinaryBuilder& b) {
             // Item order for a pattern: the count of table A followed by its entries, the entries
             // of table B, then background, value A, value B and range A. The count of table B is
             // in the fixed part, so no count stands before the 0xB0 entry.
             auto r = makeRecord<PatternRecord>(FilterKind_Pattern | 1);
             PatternRecord::tableAPresent.set(r, 1);
             PatternRecord::backgroundMode.set(r, ValueMode_Inline);
             PatternRecord::valueAMode.set(r, ValueMode_Inline);
             PatternRecord::valueBMode.set(r, ValueMode_Computed);
             PatternRecord::rangeAMode.set(r, ValueMode_Inline);
             PatternRecord::tiling.set(r, 3);
             PatternRecord::patternFlag.set(r, 1);
             r.tableBCount = 3;
             const BlockId tree = b.addBlock({9, 9, 9, 9});
             // This function sets the seed and returns no value. Used as value B, it shows that
             // the decoder picks up the seed after running a function, even when the function's
             // result is of no interest.
             const uint32_t seed = b.addNativeFunction(functionSettingSeed(77));
             return b.addNode(RecordWriter(r)
                                  .blockOffsetAt(offsetof(PatternRecord, patternData), tree)
                                  .u32(2)
                                  .u32(0xA0)
                                  .u32(0xA1)
                                  .u32(0xB0)
                                  .u32(0xB1)
                                  .u32(0xB2)
                                  .floats({0.1f, 0.2f, 0.3f, 0.4f})
                                  .f32(2.0f)
                                  .u32(seed)
                                  .floats({0.7f, 0.2f, 0.1f, 0.9f}));
         },
         [](const NodeParams& p, const LoadedEngineBinary& l) {
             EXPECT_EQ(p.pattern.tableACount, 2u);
             ASSERT_NE(p.pattern.tableA, nullptr);
             // The table pointers address bytes, not 32-bit words. Index 0 is the low byte of the
             // first little-endian entry, and index 8 in table B is the low byte of the third,
             // 0xB2.
             EXPECT_EQ(p.pattern.tableA[0], 0xA0);
             EXPECT_EQ(p.pattern.tableBCount, 3u);
             ASSERT_NE(p.pattern.tableB, nullptr);
             EXPECT_EQ(p.pattern.tableB[8], 0xB2);
             EXPECT_THAT(p.pattern.background, ElementsAre(0.1f, 0.2f, 0.3f, 0.4f));
             EXPECT_EQ(p.pattern.patternValueA, 2.0f);
             // The seed function leaves its result at zero, so this is 0.0 and not the default
             // value.
             EXPECT_EQ(p.pattern.patternValueB, 0.0f);
             EXPECT_EQ(p.pattern.seed, 77u);
             // A range holds two pairs of bounds. The stored 0.7 to 0.2 runs downwards and comes
             // out as the full range 0 to 1, while 0.1 to 0.9 is kept. Range B is not stored and
             // gets 0 to 1 twice.
             EXPECT_THAT(p.pattern.rangeA, ElementsAre(0.0f, 1.0f, 0.1f, 0.9f));
             EXPECT_THAT(p.pattern.rangeB, ElementsAre(0.0f, 1.0f, 0.0f, 1.0f));
             EXPECT_EQ(p.pattern.patternData, blockAddress(l, 0));
             EXPECT_EQ(p.pattern.tiling, 3u);
             EXPECT_EQ(p.pattern.patternFlag, 1);
             EXPECT_EQ(p.pattern.patternBits, 0);
         }},
        {"PatternGreyBackgroundNode",
         [](EngineBinaryBuilder& b) {
             // For a grey pattern the byte mode does not store a colour. The item is the index of
             // a node that serves as the background, which the decoder reports through a pattern
             // bit and backgroundNode.
             auto r = makeRecord<PatternRecord>(FilterKind_Pattern);
             PatternRecord::backgroundMode.set(r, ValueMode_Bytes);
             PatternRecord::patternFlag2.set(r, 1);
             PatternRecord::rangeBMode.set(r, ValueMode_Inline);
             PatternRecord::bitDepth.set(r, BitDepth_16);
             PatternRecord::kindBits.set(r, 1);
             return b.addNode(RecordWriter(r).u32(kGreySource).floats({0.5f, 0.25f, 0.2f, 0.8f}), {kGreySource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             EXPECT_EQ(p.pattern.patternBits, PatternBit_BackgroundNode | PatternBit_Flag2);
             EXPECT_EQ(p.pattern.backgroundNode, kGreySource);
             // The record's patternData field stays zero here, and a zero offset decodes to a null
             // pointer rather than to the start of the binary.
             EXPECT_EQ(p.pattern.patternData, nullptr);
             EXPECT_EQ(p.pattern.patternValueA, 1.0f);
             // As with range A, the downward pair 0.5 to 0.25 becomes 0 to 1, and the pair 0.2 to
             // 0.8 survives.
             EXPECT_THAT(p.pattern.rangeB, ElementsAre(0.0f, 1.0f, 0.2f, 0.8f));
             EXPECT_EQ(p.formatFlags, BitDepth_16 | 1 << FormatFlag_KindBitsShift);
         }},
        {"VectorDrawingFromBinary",
         [](EngineBinaryBuilder& b) {
             // The drawing is a block in the binary, whose offset is patched into the fixed part.
             // The optional items are the size function and then the background colour.
             auto r = makeRecord<VectorDrawingRecord>(FilterKind_VectorDrawing | 1);
             VectorDrawingRecord::backgroundMode.set(r, ValueMode_Inline);
             VectorDrawingRecord::vectorFlag.set(r, 1);
             VectorDrawingRecord::sizeComputed.set(r, 1);
             const BlockId commands = b.addBlock({1, 0, 0, 0, 0, 0, 0, 0});
             const uint32_t size = b.addNativeFunction(functionReturning({4.0f, 5.0f}));
             return b.addNode(RecordWriter(r)
                                  .blockOffsetAt(offsetof(VectorDrawingRecord, drawing), commands)
                                  .u32(size)
                                  .floats({0.1f, 0.2f, 0.3f, 1.0f}));
         },
         [](const NodeParams& p, const LoadedEngineBinary& l) {
             EXPECT_EQ(p.sizeLog2, 0x45);
             EXPECT_EQ(p.vectorDrawing.drawing, blockAddress(l, 0));
             // Slot 0 goes with a drawing taken from the binary. The host input case below has it
             // the other way round, a null drawing and a real slot.
             EXPECT_EQ(p.vectorDrawing.drawingSlot, 0u);
             EXPECT_EQ(p.vectorDrawing.vectorFlag, 1u);
             EXPECT_EQ(p.vectorDrawing.backgroundFromNode, 0u);
             EXPECT_THAT(p.vectorDrawing.background, ElementsAre(0.1f, 0.2f, 0.3f, 1.0f));
         }},
        {"VectorDrawingFromInputOverNode",
         [](EngineBinaryBuilder& b) {
             // With drawingFromInput set, the same record field holds a value slot instead of an
             // offset. The grey byte mode again means a background node index, stored after the
             // region.
             auto r = makeRecord<VectorDrawingRecord>(FilterKind_VectorDrawing);
             VectorDrawingRecord::drawingFromInput.set(r, 1);
             VectorDrawingRecord::backgroundMode.set(r, ValueMode_Bytes);
             VectorDrawingRecord::withRegion.set(r, 1);
             r.drawing = b.addInput(4, KorvalithIOType_String, {0, 0}, {2});
             return b.addNode(RecordWriter(r).region(0, 0, 64, 64).u32(kGreySource), {kGreySource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             EXPECT_EQ(p.vectorDrawing.drawing, nullptr);
             // The first input of a binary gets slot 16. The decoder passes the slot on and leaves
             // the drawing pointer null, so the pointer has to be fetched through the slot later.
             EXPECT_EQ(p.vectorDrawing.drawingSlot, 16u);
             EXPECT_EQ(p.vectorDrawing.backgroundFromNode, 1u);
             EXPECT_EQ(p.vectorDrawing.backgroundNode, kGreySource);
             EXPECT_THAT(p.region, ElementsAre(0u, 0u, 64u, 64u));
         }},
    };
}

// --- Kinds 14 to 45 ----------------------------------------------------------

DecodeCase warpCase(bool reserved) {
    // Makes two cases that differ by two optional words between the axis scale and the intensity.
    // The decoder must skip the words and report their presence through extraPresent, with every
    // other parameter the same in both.
    return {reserved ? "WarpWithReservedBytes" : "WarpWithoutReservedBytes",
            [reserved](EngineBinaryBuilder& b) {
                auto r = makeRecord<WarpRecord>(FilterKind_Warp);
                WarpRecord::intensityMode.set(r, ValueMode_Inline);
                WarpRecord::axisScaleMode.set(r, ValueMode_Inline);
                WarpRecord::reservedPresent.set(r, reserved);
                WarpRecord::warpModeFlag.set(r, kComputedFlag_Computed);
                WarpRecord::tiling.set(r, 1);
                r.inputNode = kGreySource;
                r.intensityNode = kColorSource;
                RecordWriter w(r);
                w.floats({2.0f, 3.0f});
                // The filler is a pattern that would be plainly wrong as an intensity or a
                // function offset, so failing to skip either word breaks the checks below.
                if (reserved) w.u32(0xDEADBEEF).u32(0xDEADBEEF);
                return b.addNode(w.f32(0.125f).u32(b.addNativeFunction(functionReturningBits({5}))),
                                 {kGreySource, kColorSource});
            },
            [reserved](const NodeParams& p, const LoadedEngineBinary&) {
                EXPECT_THAT(p.warp.axisScale, ElementsAre(2.0f, 3.0f));
                EXPECT_EQ(p.warp.extraPresent, reserved ? 1u : 0u);
                EXPECT_EQ(p.warp.intensity, 0.125f);
                // The function returns the integer 5, yet the mode must be 1: a computed flag does
                // not pass its raw result through.
                EXPECT_EQ(p.warp.warpMode, 1u);
                EXPECT_EQ(p.warp.tiling, 1u);
                EXPECT_EQ(p.warp.inputNode1, kColorSource);
            }};
}

std::vector<DecodeCase> filterCases() {
    return {
        warpCase(false),
        warpCase(true),
        {"EmbossGreyHighlight",
         [](EngineBinaryBuilder& b) {
             // Just the highlight is stored, as a single grey float. The rest shows the defaults:
             // a transparent black shadow, intensity 5, angle 0 and an axis scale of 1 by 1.
             auto r = makeRecord<EmbossRecord>(FilterKind_Emboss);
             EmbossRecord::highlightColorMode.set(r, ValueMode_Inline);
             EmbossRecord::kindBits.set(r, 5);
             return b.addNode(RecordWriter(r).f32(0.6f), {kGreySource, kGreySource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             expectColor(p.emboss.highlightColor, 0.6f, 0.6f, 0.6f, 0.6f);
             expectColor(p.emboss.shadowColor, 0, 0, 0, 0);
             EXPECT_EQ(p.emboss.intensity, 5.0f);
             EXPECT_EQ(p.emboss.lightAngle, 0.0f);
             EXPECT_THAT(p.emboss.axisScale, ElementsAre(1.0f, 1.0f));
             EXPECT_EQ(p.formatFlags, 5 << FormatFlag_KindBitsShift);
         }},
        {"EmbossColourHighlightLosesAlpha",
         [](EngineBinaryBuilder& b) {
             // Item order for an emboss: two reserved words, intensity, light angle, highlight,
             // shadow. The highlight uses floats and the shadow bytes, so both colour encodings
             // occur in one record.
             auto r = makeRecord<EmbossRecord>(FilterKind_Emboss | 1);
             EmbossRecord::highlightColorMode.set(r, ValueMode_Inline);
             EmbossRecord::shadowColorMode.set(r, ValueMode_Bytes);
             EmbossRecord::intensityMode.set(r, ValueMode_Inline);
             EmbossRecord::lightAngleMode.set(r, ValueMode_Inline);
             EmbossRecord::reservedPresent.set(r, 1);
             return b.addNode(RecordWriter(r)
                                  .u32(1)
                                  .u32(2)
                                  .f32(3.0f)
                                  .f32(0.25f)
                                  .floats({0.2f, 0.3f, 0.4f, 0.9f})
                                  .bytes({0, 0, 0xFF, 0xFF}),
                              {kColorSource, kGreySource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             EXPECT_EQ(p.emboss.extraPresent, 1u);
             EXPECT_EQ(p.emboss.intensity, 3.0f);
             EXPECT_EQ(p.emboss.lightAngle, 0.25f);
             // The alpha 0.9 stored with the highlight is replaced by 0. The shadow keeps its own
             // alpha of 1, so the rule applies to the highlight alone.
             expectColor(p.emboss.highlightColor, 0.2f, 0.3f, 0.4f, 0.0f);
             expectColor(p.emboss.shadowColor, 0, 0, 1, 1);
         }},
        {"SlopeBlurComputedAngle",
         [](EngineBinaryBuilder& b) {
             // Mixes an inline float with a function offset: 4 bytes each, told apart solely by
             // the mode bits. The slope input is decoded into inputNode1.
             auto r = makeRecord<SlopeBlurRecord>(FilterKind_SlopeBlur | 1);
             SlopeBlurRecord::intensityMode.set(r, ValueMode_Inline);
             SlopeBlurRecord::angleMode.set(r, ValueMode_Computed);
             SlopeBlurRecord::bitDepth.set(r, BitDepth_32F);
             SlopeBlurRecord::kindBits.set(r, 1);
             SlopeBlurRecord::tiling.set(r, 3);
             r.inputNode = kColorSource;
             r.slopeNode = kGreySource;
             return b.addNode(RecordWriter(r).f32(4.0f).u32(b.addNativeFunction(functionReturning({0.125f}))),
                              {kGreySource, kColorSource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             EXPECT_EQ(p.slopeBlur.intensity, 4.0f);
             EXPECT_EQ(p.slopeBlur.angle, 0.125f);
             EXPECT_EQ(p.slopeBlur.tiling, 3u);
             EXPECT_EQ(p.slopeBlur.inputNode1, kGreySource);
             EXPECT_EQ(p.formatFlags, BitDepth_32F | 1 << FormatFlag_KindBitsShift);
         }},
        {"BlurDefaults",
         [](EngineBinaryBuilder& b) {
             // No items follow the fixed part, so both values are defaults: intensity 10 and an
             // axis scale of 1 by 1.
             auto r = makeRecord<BlurRecord>(FilterKind_Blur);
             BlurRecord::kindBits.set(r, 7);
             BlurRecord::bitDepth.set(r, BitDepth_16);
             return b.addNode(RecordWriter(r), {kGreySource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             EXPECT_EQ(p.blur.intensity, 10.0f);
             EXPECT_THAT(p.blur.axisScale, ElementsAre(1.0f, 1.0f));
             EXPECT_EQ(p.formatFlags, BitDepth_16 | 7 << FormatFlag_KindBitsShift);
         }},
        {"DirectionalBlurDefaults",
         [](EngineBinaryBuilder& b) {
             // The axis scale is the one item stored. If the decoder took the missing intensity or
             // angle from the record, it would consume 0.5f in their place.
             auto r = makeRecord<DirectionalBlurRecord>(FilterKind_DirectionalBlur | 1);
             DirectionalBlurRecord::axisScaleMode.set(r, ValueMode_Inline);
             return b.addNode(RecordWriter(r).floats({0.5f, 2.0f}), {kColorSource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             EXPECT_EQ(p.directionalBlur.intensity, 10.0f);
             EXPECT_EQ(p.directionalBlur.angle, 0.0f);
             EXPECT_THAT(p.directionalBlur.axisScale, ElementsAre(0.5f, 2.0f));
         }},
        {"DirectionalWarpStoredIntensity",
         [](EngineBinaryBuilder& b) {
             // This kind has a one-bit choice for the intensity instead of a mode, so an intensity
             // item is present in either form. With the bit set it is a function offset, and it
             // follows the two reserved words.
             auto r = makeRecord<DirectionalWarpRecord>(FilterKind_DirectionalWarp);
             DirectionalWarpRecord::intensityComputed.set(r, 1);
             DirectionalWarpRecord::angleMode.set(r, ValueMode_Inline);
             DirectionalWarpRecord::warpModeFlag.set(r, 3);
             DirectionalWarpRecord::warpValueMode.set(r, ValueMode_Inline);
             DirectionalWarpRecord::reservedPresent.set(r, 1);
             return b.addNode(RecordWriter(r)
                                  .u32(0)
                                  .u32(0)
                                  .u32(b.addNativeFunction(functionReturning({12.0f})))
                                  .f32(0.75f)
                                  .f32(0.5f),
                              {kGreySource, kGreySource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             EXPECT_EQ(p.directionalWarp.intensity, 12.0f);
             EXPECT_EQ(p.directionalWarp.angle, 0.75f);
             // A constant mode is copied as it is, so 3 stays 3, in contrast to the computed flag
             // of the warp case.
             EXPECT_EQ(p.directionalWarp.warpMode, 3u);
             EXPECT_EQ(p.directionalWarp.warpValue, 0.5f);
             EXPECT_EQ(p.directionalWarp.extraPresent, 1u);
         }},
        {"DirectionalWarpInlineIntensity",
         [](EngineBinaryBuilder& b) {
             // With the bit clear the intensity is an inline float. Unlike the blur kinds, this
             // one cannot leave it out, so a record without this item would end too early.
             auto r = makeRecord<DirectionalWarpRecord>(FilterKind_DirectionalWarp | 1);
             return b.addNode(RecordWriter(r).f32(10.0f), {kColorSource, kGreySource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             EXPECT_EQ(p.directionalWarp.intensity, 10.0f);
             EXPECT_EQ(p.directionalWarp.warpValue, 0.0f);
         }},
        {"SharpenComputedAlphaFlag",
         [](EngineBinaryBuilder& b) {
             // The computed form of the flag adds a function offset behind the intensity. The
             // function returns 0, which shows that the flag comes from its result and not from
             // the nonzero code in the record.
             auto r = makeRecord<SharpenRecord>(FilterKind_Sharpen);
             SharpenRecord::alphaFlagBits.set(r, kComputedFlag_Computed);
             SharpenRecord::intensityMode.set(r, ValueMode_Inline);
             return b.addNode(RecordWriter(r).f32(2.0f).u32(b.addNativeFunction(functionReturningBits({0}))),
                              {kGreySource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             EXPECT_EQ(p.sharpen.intensity, 2.0f);
             EXPECT_EQ(p.sharpen.alphaFlag, 0u);
         }},
        {"SharpenConstantAlphaFlag",
         [](EngineBinaryBuilder& b) {
             // A constant flag needs no item, so this record has nothing behind its fixed part and
             // the intensity falls back to 1.
             auto r = makeRecord<SharpenRecord>(FilterKind_Sharpen | 1);
             SharpenRecord::alphaFlagBits.set(r, 1);
             return b.addNode(RecordWriter(r), {kColorSource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             EXPECT_EQ(p.sharpen.intensity, 1.0f);
             EXPECT_EQ(p.sharpen.alphaFlag, 1u);
         }},
        {"HslScalarModeThreeConsumesNothing",
         [](EngineBinaryBuilder& b) {
             // Hue is a single number, and for a scalar the byte mode stores nothing and selects
             // the default. The one float in the record must therefore go to the saturation, with
             // hue and lightness both at 0.5.
             auto r = makeRecord<HslRecord>(FilterKind_Hsl);
             HslRecord::hueMode.set(r, ValueMode_Bytes);
             HslRecord::saturationMode.set(r, ValueMode_Inline);
             return b.addNode(RecordWriter(r).f32(0.2f), {kColorSource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             EXPECT_EQ(p.hsl.hue, 0.5f);
             EXPECT_EQ(p.hsl.saturation, 0.2f);
             EXPECT_EQ(p.hsl.lightness, 0.5f);
         }},
        {"LevelsGreyRepeatsEachLevel",
         [](EngineBinaryBuilder& b) {
             // Input low and input high are stored even with no mode set, so two floats are the
             // least a grey record can have. Each is repeated over four channels. The other three
             // levels default to 0.5, 0 and 1.
             auto r = makeRecord<LevelsRecord>(FilterKind_Levels);
             LevelsRecord::clamp.set(r, 1);
             return b.addNode(RecordWriter(r).f32(0.1f).f32(0.9f), {kGreySource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             expectColor(p.levels.inputLow, 0.1f, 0.1f, 0.1f, 0.1f);
             expectColor(p.levels.inputHigh, 0.9f, 0.9f, 0.9f, 0.9f);
             expectColor(p.levels.inputMid, 0.5f, 0.5f, 0.5f, 0.5f);
             expectColor(p.levels.outputLow, 0, 0, 0, 0);
             expectColor(p.levels.outputHigh, 1, 1, 1, 1);
             EXPECT_EQ(p.levels.clamp, 1u);
         }},
        {"LevelsColourComputedLow",
         [](EngineBinaryBuilder& b) {
             // For a colour node each stored level is four floats. Input low comes from a function
             // here, input high is inline, and output high is written because its mode asks for
             // it. The middle and output low add no items.
             auto r = makeRecord<LevelsRecord>(FilterKind_Levels | 1);
             LevelsRecord::inputLowComputed.set(r, 1);
             LevelsRecord::outputHighMode.set(r, ValueMode_Inline);
             const uint32_t f = b.addNativeFunction(functionReturning({0.1f, 0.2f, 0.3f, 0.4f}));
             return b.addNode(RecordWriter(r).u32(f).floats({0.8f, 0.8f, 0.8f, 1.0f}).floats({0.5f, 0.6f, 0.7f, 0.8f}),
                              {kColorSource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             expectColor(p.levels.inputLow, 0.1f, 0.2f, 0.3f, 0.4f);
             expectColor(p.levels.inputHigh, 0.8f, 0.8f, 0.8f, 1.0f);
             expectColor(p.levels.outputHigh, 0.5f, 0.6f, 0.7f, 0.8f);
         }},
        {"BitmapPiece",
         [](EngineBinaryBuilder& b) {
             // Two pieces of different length and content are added, and the record names the
             // second. Picking the wrong piece would show in the address, the first byte and the
             // size.
             auto r = makeRecord<BitmapRecord>(FilterKind_Bitmap | 1);
             BitmapRecord::bitmapLayout.set(r, 2);
             BitmapRecord::bitmapFormat.set(r, BitmapRecord::kJpegPieceFormatBit);
             BitmapRecord::bitDepth.set(r, BitDepth_16);
             b.addPiece(std::vector<uint8_t>(70, 1));
             r.source = b.addPiece(std::vector<uint8_t>(30, 2));
             return b.addNode(RecordWriter(r));
         },
         [](const NodeParams& p, const LoadedEngineBinary& l) {
             ASSERT_NE(p.bitmap.pieceData, nullptr);
             // The expected address comes from the loaded view's own piece lookup, so the piece is
             // used in place and not copied.
             EXPECT_EQ(p.bitmap.pieceData, l.state.view.piece(1).data());
             EXPECT_EQ(p.bitmap.pieceData[0], 2);
             EXPECT_EQ(p.bitmap.pieceSize, 30u);
             EXPECT_EQ(p.bitmap.bitmapFormat, 4u);
             EXPECT_EQ(p.bitmap.bitmapLayout, 2u);
             EXPECT_EQ(p.formatFlags, BitDepth_16);
         }},
        {"BitmapNoPiece",
         [](EngineBinaryBuilder& b) {
             auto r = makeRecord<BitmapRecord>(FilterKind_Bitmap);
             // The special index means that the bitmap has no piece. It must decode successfully
             // with a null pointer, unlike an ordinary index past the piece table, which is
             // refused further down.
             r.source = kNoPiece;
             return b.addNode(RecordWriter(r));
         },
         [](const NodeParams& p, const LoadedEngineBinary&) { EXPECT_EQ(p.bitmap.pieceData, nullptr); }},
        {"BitmapHostImage",
         [](EngineBinaryBuilder& b) {
             // With hostImage set, source is a value slot and not a piece index. In this record
             // the image rectangle stands before the region, while in most other kinds the region
             // comes ahead of the inline values.
             auto r = makeRecord<BitmapRecord>(FilterKind_Bitmap | 1);
             BitmapRecord::hostImage.set(r, 1);
             BitmapRecord::withRegion.set(r, 1);
             r.source = b.addInput(3, KorvalithIOType_Image, {0x1000, 0x2}, {2});
             return b.addNode(RecordWriter(r).floats({0.0f, 0.0f, 1.0f, 0.5f}).region(1, 1, 2, 2));
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             EXPECT_EQ(p.bitmap.hostImage, 1u);
             EXPECT_EQ(p.bitmap.imageSlot, 16u);
             // The 64-bit value is built from two slots with the low word first: 0x1000 and 0x2
             // give 0x200001000. Prepare writes it as the host would.
             EXPECT_EQ(p.bitmap.imageValue, 0x200001000ull);
             EXPECT_THAT(p.bitmap.imageRect, ElementsAre(0.0f, 0.0f, 1.0f, 0.5f));
             EXPECT_EQ(p.bitmap.pieceData, nullptr);
             EXPECT_THAT(p.region, ElementsAre(1u, 1u, 2u, 2u));
         },
         [](LoadedEngineBinary& l) { l.valueBlock.write<uint64_t>(4 * 16, 0x200001000ull); }},
        {"NormalMapTwoFunctions",
         [](EngineBinaryBuilder& b) {
             // Two functions in one record, with the flip function first. They return different
             // results, 1 and 0, so running them in the wrong order would swap flipY and
             // heightToAlpha.
             auto r = makeRecord<NormalMapRecord>(FilterKind_NormalMap);
             NormalMapRecord::flipYCode.set(r, NormalMapRecord::kComputedFlipY);
             NormalMapRecord::heightToAlphaFlag.set(r, kComputedFlag_Computed);
             NormalMapRecord::kindBits.set(r, 1);
             NormalMapRecord::withRegion.set(r, 1);
             const uint32_t flip = b.addNativeFunction(functionReturningBits({1}));
             const uint32_t alpha = b.addNativeFunction(functionReturningBits({0}));
             return b.addNode(RecordWriter(r).region(0, 0, 1, 1).u32(flip).u32(alpha), {kGreySource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             EXPECT_EQ(p.normalMap.flipY, 1u);
             // Says that the flip was given at all, which flipY alone could not express when it is
             // 0.
             EXPECT_EQ(p.normalMap.flipYSet, 1u);
             EXPECT_EQ(p.normalMap.heightToAlpha, 0u);
             EXPECT_EQ(p.normalMap.intensity, 1.0f);
             EXPECT_EQ(p.formatFlags, 1 << FormatFlag_KindBitsShift | FormatFlag_WithRegion);
         }},
        {"AxisLookupMaskedBits",
         [](EngineBinaryBuilder& b) {
             // The two inputs are given the opposite way round from their names in the record's
             // other users: the grey node is first and the colour node second, which the last
             // check confirms.
             auto r = makeRecord<AxisLookupRecord>(FilterKind_AxisLookup | 1);
             AxisLookupRecord::lookupFlag.set(r, 1);
             AxisLookupRecord::lookupAxis.set(r, 1);
             AxisLookupRecord::lookupPositionMode.set(r, ValueMode_Inline);
             r.firstInputNode = kGreySource;
             r.secondInputNode = kColorSource;
             return b.addNode(RecordWriter(r).f32(0.3f), {kGreySource, kColorSource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             // The flag is stored as 1 but decoded as the mask 0x40, so code that uses it must
             // test for nonzero and not compare with 1.
             EXPECT_EQ(p.axisLookup.lookupFlag, 0x40u);
             EXPECT_EQ(p.axisLookup.lookupAxis, 1u);
             EXPECT_EQ(p.axisLookup.lookupPosition, 0.3f);
             EXPECT_EQ(p.axisLookup.inputNode1, kColorSource);
         }},
        {"PixelProgramValueOutputsAndSeed",
         [](EngineBinaryBuilder& b) {
             // Item order for a pixel program: size function, program, output count, output nodes,
             // seed function. The count precedes its nodes because their number is not in the
             // fixed part.
             auto r = makeRecord<PixelProgramRecord>(FilterKind_PixelProgram);
             PixelProgramRecord::sizeComputed.set(r, 1);
             PixelProgramRecord::valueOutputsPresent.set(r, 1);
             PixelProgramRecord::seedComputed.set(r, 1);
             PixelProgramRecord::outputForm.set(r, 3);
             const uint32_t size = b.addNativeFunction(functionReturning({2.0f, 3.0f}));
             const uint32_t program = b.addNativeFunction(functionReturning({1.0f}));
             // The seed function runs during decoding. The program does not deliver a parameter
             // here: the decoder just records where it starts.
             const uint32_t seed = b.addNativeFunction(functionSettingSeed(99));
             return b.addNode(
                 RecordWriter(r).u32(size).u32(program).u32(2).u32(kGreySource).u32(kColorSource).u32(seed),
                 {kGreySource, kColorSource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             EXPECT_EQ(p.sizeLog2, 0x23);
             EXPECT_EQ(p.pixelProgram.outputForm, 3u);
             EXPECT_EQ(p.pixelProgram.valueOutputCount, 2);
             ASSERT_NE(p.pixelProgram.valueOutputs, nullptr);
             // The output list is addressed in bytes, so index 4 is the low byte of the second
             // node index.
             EXPECT_EQ(p.pixelProgram.valueOutputs[4], kColorSource);
             // The size function was added first and the program second. Its start, 16, is kept as
             // an offset into the code.
             EXPECT_EQ(p.pixelProgram.program, 16u);
             EXPECT_EQ(p.pixelProgram.seed, 99u);
             EXPECT_EQ(p.formatFlags & FormatFlag_WithRegion, 0);
         }},
        {"DistanceSecondInput",
         [](EngineBinaryBuilder& b) {
             // The second input's node index is an item behind the fixed part, in front of the
             // distance. Without secondInput the record would hold the distance alone.
             auto r = makeRecord<DistanceRecord>(FilterKind_Distance | 1);
             DistanceRecord::secondInput.set(r, 1);
             DistanceRecord::distanceFlag.set(r, 1);
             DistanceRecord::distanceValueMode.set(r, ValueMode_Inline);
             DistanceRecord::modeCode.set(r, 3);
             r.inputNode = kGreySource;
             return b.addNode(RecordWriter(r).u32(kColorSource).f32(4.0f), {kGreySource, kColorSource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             // Presence of the second input and the distance flag are decoded as the masks 4 and
             // 8, so both must be tested for nonzero.
             EXPECT_EQ(p.distance.hasSecondInput, 4u);
             EXPECT_EQ(p.distance.distanceFlag, 8u);
             EXPECT_EQ(p.distance.inputNode1, kColorSource);
             EXPECT_EQ(p.distance.distance, 4.0f);
             // The stored code is not the mode itself: code 3 decodes to mode 2.
             EXPECT_EQ(p.distance.distanceMode, 2u);
         }},
        {"CurveColourFiveCurves",
         [](EngineBinaryBuilder& b) {
             // Builds five curves in one block, each a 32-bit point count followed by six floats
             // per point. The curves have 1 to 5 points, so the decoder can find a curve only by
             // adding up the sizes of those before it.
             auto r = makeRecord<CurveRecord>(FilterKind_Curve | 1);
             CurveRecord::tableOutput.set(r, 1);
             CurveRecord::curveFlag.set(r, 1);
             r.curveParam = 11;
             std::vector<uint8_t> data;
             for (uint32_t curve = 0; curve < 5; ++curve) {
                 const uint32_t count = curve + 1;
                 data.insert(data.end(), reinterpret_cast<const uint8_t*>(&count),
                             reinterpret_cast<const uint8_t*>(&count) + 4);
                 for (uint32_t k = 0; k < 6 * count; ++k) {
                     // Every float encodes its place: curve number times 100 plus its index. Curve
                     // 4 has 5 points and 30 floats, running from 400 to 429, and the two checks
                     // at its ends prove that the earlier curves were stepped over exactly.
                     const float value = float(curve * 100 + k);
                     data.insert(data.end(), reinterpret_cast<const uint8_t*>(&value),
                                 reinterpret_cast<const uint8_t*>(&value) + 4);
                 }
             }
             const BlockId block = b.addBlock(std::move(data));
             return b.addNode(RecordWriter(r).blockOffsetAt(offsetof(CurveRecord, curveData), block), {kColorSource});
         },
         [](const NodeParams& p, const LoadedEngineBinary& l) {
             EXPECT_EQ(p.curve.curveCount, 5u);
             EXPECT_EQ(p.curve.curveParam, 11u);
             EXPECT_EQ(p.curve.tableOutput, 1u);
             EXPECT_EQ(p.curve.curveFlag, 1u);
             EXPECT_THAT(p.curve.pointCounts, ElementsAre(1u, 2u, 3u, 4u, 5u));
             // The points begin right behind the 4-byte count, and the pointer refers to the block
             // itself.
             EXPECT_EQ(reinterpret_cast<const uint8_t*>(p.curve.curvePoints[0]), blockAddress(l, 0) + 4);
             EXPECT_EQ(p.curve.curvePoints[4][0], 400.0f);
             EXPECT_EQ(p.curve.curvePoints[4][29], 429.0f);
         }},
    };
}

std::vector<DecodeCase> distanceModeCases() {
    std::vector<DecodeCase> cases;
    // The expected modes match adding 0.5, truncating towards zero and then capping at 2 as an
    // unsigned number. So 1.6 gives 2 and 1.2 gives 1; -0.7 becomes -0.2 and truncates to 0; -1.6
    // becomes -1.1, truncates to -1 and, read as unsigned, is capped to 2.
    const std::pair<float, uint32_t> modes[] = {{1.6f, 2}, {-0.7f, 0}, {-1.6f, 2}, {0.4f, 0}, {1.2f, 1}, {9.0f, 2}};
    for (const auto& mode : modes) {
        // Both values are captured by copy, because the lambdas run long after this loop has
        // ended.
        const float value = mode.first;
        const uint32_t expected = mode.second;
        // The running index keeps the names unique, which the expected mode could not do, as it
        // repeats.
        cases.push_back({"DistanceComputedMode" + std::to_string(cases.size()),
                         [value](EngineBinaryBuilder& b) {
                             auto r = makeRecord<DistanceRecord>(FilterKind_Distance);
                             DistanceRecord::modeCode.set(r, DistanceRecord::kComputedMode);
                             return b.addNode(RecordWriter(r).u32(b.addNativeFunction(functionReturning({value}))),
                                              {kGreySource});
                         },
                         [expected](const NodeParams& p, const LoadedEngineBinary&) {
                             EXPECT_EQ(p.distance.distanceMode, expected);
                             EXPECT_EQ(p.distance.distance, 10.0f);
                             EXPECT_EQ(p.distance.hasSecondInput, 0u);
                         }});
    }
    return cases;
}

// Text is held as 32-bit characters ending in 0. The array needs static storage, because its
// address is written into the value block and read again during decoding and in the check.
const uint32_t kInputText[] = {'x', 'y', 'z', 0};

std::vector<DecodeCase> textCases() {
    return {
        {"TextFromBinaryBlocks",
         [](EngineBinaryBuilder& b) {
             // Text and font are both blocks, with offsets patched into the fixed part. The items
             // behind it are the position and then the size; colours and transform are left to
             // their defaults.
             auto r = makeRecord<TextRecord>(FilterKind_Text | 1);
             TextRecord::positionMode.set(r, ValueMode_Inline);
             TextRecord::sizeMode.set(r, ValueMode_Inline);
             TextRecord::alignment.set(r, 2);
             TextRecord::tiling.set(r, 1);
             r.fontFace = 2;
             // A text block is a character count followed by that many 32-bit characters, with no
             // terminator.
             const uint32_t text[] = {3, 'a', 'b', 'c'};
             // A font block starts with a key and a byte length, followed by the font bytes. The
             // length 10 must match the ten bytes appended by the resize below.
             const uint32_t font[] = {0x1234, 10};
             std::vector<uint8_t> textBytes(reinterpret_cast<const uint8_t*>(text),
                                            reinterpret_cast<const uint8_t*>(text) + sizeof(text));
             std::vector<uint8_t> fontBytes(reinterpret_cast<const uint8_t*>(font),
                                            reinterpret_cast<const uint8_t*>(font) + sizeof(font));
             fontBytes.resize(fontBytes.size() + 10, 0x5A);
             const BlockId textBlock = b.addBlock(textBytes);
             const BlockId fontBlock = b.addBlock(fontBytes);
             return b.addNode(RecordWriter(r)
                                  .blockOffsetAt(offsetof(TextRecord, text), textBlock)
                                  .blockOffsetAt(offsetof(TextRecord, font), fontBlock)
                                  .floats({0.1f, 0.2f})
                                  .f32(0.5f));
         },
         [](const NodeParams& p, const LoadedEngineBinary& l) {
             EXPECT_EQ(p.text.textLength, 3u);
             ASSERT_NE(p.text.text, nullptr);
             EXPECT_EQ(p.text.text[2], uint32_t('c'));
             // The font data begins after the 8-byte prefix of key and length.
             EXPECT_EQ(p.text.fontData, blockAddress(l, 1) + 8);
             EXPECT_EQ(p.text.fontLength, 10u);
             EXPECT_EQ(p.text.fontKey, 0x1234u);
             EXPECT_EQ(p.text.fontFace, 2u);
             // The defaults are an opaque black background and opaque white text.
             expectColor(p.text.background, 0, 0, 0, 1);
             expectColor(p.text.textColor, 1, 1, 1, 1);
             EXPECT_THAT(p.text.textTransform, ElementsAre(1.0f, 0.0f, 0.0f, 1.0f));
             EXPECT_THAT(p.text.textPosition, ElementsAre(0.1f, 0.2f));
             EXPECT_EQ(p.text.textSize, 0.5f);
             EXPECT_EQ(p.text.textFlags, 2 << TextFlag_AlignmentShift);
             EXPECT_EQ(p.text.tiling, 1u);
         }},
        {"TextFromInputs",
         [](EngineBinaryBuilder& b) {
             // With the input flags set, text and font hold value slots rather than block offsets.
             // The remaining items are the grey background and the alignment function.
             auto r = makeRecord<TextRecord>(FilterKind_Text);
             TextRecord::textFromInput.set(r, 1);
             TextRecord::fontFromInput.set(r, 1);
             TextRecord::backgroundMode.set(r, ValueMode_Inline);
             TextRecord::textColorMode.set(r, ValueMode_Bytes); // a grey scalar: the default
             TextRecord::alignment.set(r, TextRecord::kComputedAlignment);
             r.text = b.addInput(1, KorvalithIOType_String, {0, 0}, {2});
             // A font input carries the font key and the face in its two words, and both are taken
             // from the binary here, as prepare writes just the string's slots.
             r.font = b.addInput(2, KorvalithIOType_Font, {0xFACE, 3}, {2});
             return b.addNode(RecordWriter(r).f32(0.3f).u32(b.addNativeFunction(functionReturning({1.7f}))));
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             // The pointer from the host is passed through unchanged, and the length 3 is found by
             // counting up to the terminating 0.
             EXPECT_EQ(p.text.text, kInputText);
             EXPECT_EQ(p.text.textLength, 3u);
             EXPECT_EQ(p.text.fontData, nullptr);
             EXPECT_EQ(p.text.fontKey, 0xFACEu);
             EXPECT_EQ(p.text.fontFace, 3u);
             // A grey text background is spread over red, green and blue but keeps an alpha of 1.
             // A grey uniform colour differs: there the value fills the alpha too.
             expectColor(p.text.background, 0.3f, 0.3f, 0.3f, 1.0f);
             expectColor(p.text.textColor, 1, 1, 1, 1);
             // The function returns 1.7, which is rounded to alignment 2.
             EXPECT_EQ(p.text.textFlags, 2 << TextFlag_AlignmentShift);
         },
         [](LoadedEngineBinary& l) {
             // What pushing a string input leaves in its two slots (16 and 17).
             l.valueBlock.write<uint64_t>(4 * 16, reinterpret_cast<uint64_t>(kInputText));
         }},
        {"TextNullInputAndBackgroundNode",
         [](EngineBinaryBuilder& b) {
             // Nothing is pushed for the string input, so its slots are zero. That must decode as
             // empty text with a null pointer and length 0, not as a failure.
             auto r = makeRecord<TextRecord>(FilterKind_Text | 1);
             TextRecord::textFromInput.set(r, 1);
             TextRecord::backgroundMode.set(r, ValueMode_Bytes);
             // The byte mode has two meanings in this one record: for the background it stores a
             // node index, for the text colour of a colour node it stores four bytes.
             TextRecord::textColorMode.set(r, ValueMode_Bytes);
             r.text = b.addInput(1, KorvalithIOType_String, {0, 0}, {2});
             return b.addNode(RecordWriter(r).u32(kColorSource).bytes({0, 0xFF, 0, 0xFF}), {kColorSource});
         },
         [](const NodeParams& p, const LoadedEngineBinary&) {
             EXPECT_EQ(p.text.text, nullptr);
             EXPECT_EQ(p.text.textLength, 0u);
             EXPECT_EQ(p.text.fontData, nullptr);
             EXPECT_EQ(p.text.backgroundNode, kColorSource);
             EXPECT_EQ(p.text.textFlags, TextFlag_BackgroundNode);
             expectColor(p.text.textColor, 0, 1, 0, 1);
         }},
    };
}

// Joins the families into the list that the parameterised test runs over. A new family has to be
// added to the braces below, or its cases are never run. Names must be unique over all the
// families together.
std::vector<DecodeCase> allCases() {
    std::vector<DecodeCase> cases;
    for (auto family : {gradientMapCases, blendCases, transformCases, smallKindCases, patternCases, filterCases,
                        distanceModeCases, textCases}) {
        for (DecodeCase& c : family()) cases.push_back(std::move(c));
    }
    return cases;
}

// The generator uses the case name as the test suffix, so a failure names the case and a single
// one can be chosen with a filter.
INSTANTIATE_TEST_SUITE_P(Kinds, NodeDecoding, ::testing::ValuesIn(allCases()),
                         [](const auto& info) { return info.param.name; });

// --- Size, header and failures ----------------------------------------------

struct SizeCase {
    // Both sizes are what the size function returns, before rounding and limiting.
    float log2Width;
    float log2Height;
    // Log2 width in the high nibble and log2 height in the low one, so each can be at most 15.
    uint8_t expected;
};

TEST(NodeSize, ComputedSizesRoundAndClamp) {
    // The first pair is limited at both ends: -3.2 to 0 and 19 to 15, giving 0x0F. The second
    // shows rounding, 3.49 to 3 and 3.5 to 4. In the third, 14.6 rounds to 15 and 0.49 to 0. NaN
    // counts as 0.
    const SizeCase cases[] = {{-3.2f, 19.0f, 0x0F}, {3.49f, 3.5f, 0x34}, {14.6f, 0.49f, 0xF0}, {NAN, 7.0f, 0x07}};
    for (const SizeCase& c : cases) {
        EngineBinaryBuilder builder;
        // The header says 9 by 9, which none of the expected bytes contains, so a size left over
        // from the header would be noticed.
        auto r = makeRecord<UniformColorRecord>(FilterKind_UniformColor, 9, 9);
        UniformColorRecord::sizeComputed.set(r, 1);
        builder.addNode(RecordWriter(r).u32(builder.addNativeFunction(functionReturning({c.log2Width, c.log2Height}))));
        auto loaded = LoadedEngineBinary::load(builder.build());
        ASSERT_NE(loaded, nullptr);
        NodeParams params;
        ASSERT_EQ(decodeNodeParams(loaded->state, 0, params), DecodeResult::Decoded);
        EXPECT_EQ(params.sizeLog2, c.expected) << c.log2Width << ", " << c.log2Height;
    }
}

TEST(NodeSize, ClampedToTheMaximumAndStoredForLaterFunctions) {
    EngineBinaryBuilder builder;
    // The header asks for 2^12 by 2^6. The maximum set below reduces the width to 2^10, while the
    // height is already small enough.
    auto r = makeRecord<BlurRecord>(FilterKind_Blur, 12, 6);
    BlurRecord::intensityMode.set(r, ValueMode_Computed);
    builder.addNode(RecordWriter(makeRecord<UniformColorRecord>(FilterKind_UniformColor)));
    // This function returns value word 1, where the decoder stores the node's width. Its result
    // thus shows what that word held at the time the intensity was computed.
    const uint32_t width = builder.addNativeFunction(functionReadingValueWord(1));
    builder.addNode(RecordWriter(r).u32(width), {0});
    auto loaded = LoadedEngineBinary::load(builder.build());
    ASSERT_NE(loaded, nullptr);
    // The limit belongs to the loaded state, not to the binary, so it is set after loading and
    // before decoding.
    loaded->state.maxWidthLog2 = 10;
    NodeParams params;
    ASSERT_EQ(decodeNodeParams(loaded->state, 1, params), DecodeResult::Decoded);
    EXPECT_EQ(params.sizeLog2, 0xA6);
    // The intensity function saw the node's final width.
    EXPECT_EQ(params.blur.intensity, 1024.0f);
    // Words 1 to 4 hold width, height and their log2 values, all as floats: 1024, 64, 10 and 6.
    // They must be written before any function of the node is run, apart from one that computes
    // the size itself.
    EXPECT_EQ(loaded->valueWord(1), bits(1024.0f));
    EXPECT_EQ(loaded->valueWord(2), bits(64.0f));
    EXPECT_EQ(loaded->valueWord(3), bits(10.0f));
    EXPECT_EQ(loaded->valueWord(4), bits(6.0f));
}

TEST(NodeHeader, KindIgnoresPlacementBitAndChannelModeIsCopied) {
    NodeParams params{};
    // Every bit that should be ignored is set: the placement bit in the kind, the low five bits
    // beside the channel mode, and the whole last byte. If one leaked through, the kind or the
    // format flags would differ.
    const NodeRecordHeader header{static_cast<uint8_t>(kNodePlacementSourceBit | FilterKind_Bitmap | 1), 0x5A,
                                  static_cast<uint8_t>(5 << kChannelModeShift | 0x1F), 0xFF};
    decodeNodeHeader(header, params);
    EXPECT_EQ(params.kind, FilterKind_Bitmap | 1);
    EXPECT_EQ(params.sizeLog2, 0x5A);
    // The channel mode 5 is moved from its position in the header to its position in the format
    // flags.
    EXPECT_EQ(params.formatFlags, 5 << FormatFlag_ChannelModeShift);
}

// The parameter struct may be reused from one node to the next, so decoding has to clear what the
// current kind does not fill in.
TEST(NodeDecoding, ZeroesWhatTheKindDoesNotWrite) {
    EngineBinaryBuilder builder;
    builder.addNode(RecordWriter(makeRecord<UniformColorRecord>(FilterKind_UniformColor)));
    auto loaded = LoadedEngineBinary::load(builder.build());
    ASSERT_NE(loaded, nullptr);
    NodeParams params;
    // Fills the struct with ones, so a field that the decoder leaves alone shows up as a nonnull
    // pointer or a nonzero number.
    std::memset(&params, 0xFF, sizeof(params));
    // A seed left by an earlier call must not reach this node. The check at the end expects
    // decoding to reset it to 0, even though the record runs no function.
    loaded->state.call.seed = 5;
    ASSERT_EQ(decodeNodeParams(loaded->state, 0, params), DecodeResult::Decoded);
    EXPECT_EQ(params.text.fontData, nullptr);
    EXPECT_EQ(params.curve.curvePoints[4], nullptr);
    EXPECT_THAT(params.region, ElementsAre(0u, 0u, 0u, 0u));
    EXPECT_EQ(loaded->state.call.seed, 0u);
}

TEST(NodeDecodingFailures, KindsWithoutDecoder) {
    // These kinds must give NoDecoder and not Malformed, which lets a caller tell an unsupported
    // node from a damaged one. The uniform colour record merely provides some bytes behind the
    // header.
    for (uint32_t kind : {28u, 36u, 46u, 100u, 127u}) {
        EngineBinaryBuilder builder;
        builder.addNode(RecordWriter(makeRecord<UniformColorRecord>(kind)));
        auto loaded = LoadedEngineBinary::load(builder.build());
        ASSERT_NE(loaded, nullptr);
        NodeParams params;
        EXPECT_EQ(decodeNodeParams(loaded->state, 0, params), DecodeResult::NoDecoder) << kind;
    }
}

// Records that lie about what follows them or name things outside the binary.
struct MalformedRecord {
    const char* name;
    // Unlike DecodeCase, no source nodes are added first, so the node under test is alone and
    // input node 0 refers to the node itself.
    std::function<void(EngineBinaryBuilder&)> build; // adds the node under test as node 0
};

void PrintTo(const MalformedRecord& c, std::ostream* out) { *out << c.name; }

class MalformedNodeRecord : public ::testing::TestWithParam<MalformedRecord> {};

// The binary has to load in spite of the bad record, which shows that these errors are found when
// the node is decoded and not before.
TEST_P(MalformedNodeRecord, IsRefused) {
    EngineBinaryBuilder builder;
    GetParam().build(builder);
    auto loaded = LoadedEngineBinary::load(builder.build());
    ASSERT_NE(loaded, nullptr);
    NodeParams params;
    EXPECT_EQ(decodeNodeParams(loaded->state, 0, params), DecodeResult::Malformed);
}

const MalformedRecord kMalformedRecords[] = {
    {"ItemPastTheEnd",
     [](EngineBinaryBuilder& b) {
         // The record is the binary's last block: its inline intensity is missing.
         auto r = makeRecord<BlurRecord>(FilterKind_Blur);
         BlurRecord::intensityMode.set(r, ValueMode_Inline);
         b.addNode(RecordWriter(r));
     }},
    {"FixedPartPastTheEnd",
     [](EngineBinaryBuilder& b) {
         // Writes just the header, for a kind whose fixed part is longer. The decoder must check
         // the length of the fixed part before it reads any field in it.
         b.addNode(RecordWriter(NodeRecordHeader{FilterKind_Blend, 0x88, 0, 0}));
     }},
    {"InputNodeNotInBinary",
     [](EngineBinaryBuilder& b) {
         auto r = makeRecord<BlurRecord>(FilterKind_Blur);
         // The binary has one node, so 0 is the only valid index.
         r.inputNode = 5;
         b.addNode(RecordWriter(r));
     }},
    {"FunctionOutsideCode",
     [](EngineBinaryBuilder& b) {
         auto r = makeRecord<BlurRecord>(FilterKind_Blur);
         BlurRecord::intensityMode.set(r, ValueMode_Computed);
         b.addNativeFunction(functionReturning({1.0f}));
         // A single function is present, and 16 is the offset at which a second one would begin,
         // as the pixel program case shows. The offset must be refused without being called.
         b.addNode(RecordWriter(r).u32(16));
     }},
    {"ComputedSizeWithoutCode",
     [](EngineBinaryBuilder& b) {
         auto r = makeRecord<UniformColorRecord>(FilterKind_UniformColor);
         UniformColorRecord::sizeComputed.set(r, 1);
         // No function was added, so there is no code and even offset 0 is invalid.
         b.addNode(RecordWriter(r).u32(0));
     }},
    {"PieceIndexPastPieceTable",
     [](EngineBinaryBuilder& b) {
         auto r = makeRecord<BitmapRecord>(FilterKind_Bitmap);
         b.addPiece({1, 2, 3});
         // With one piece in the table, 1 is the first index out of range.
         r.source = 1;
         b.addNode(RecordWriter(r));
     }},
    {"CropSlotOutsideValueBlock",
     [](EngineBinaryBuilder& b) {
         auto r = makeRecord<BlendRecord>(FilterKind_Blend);
         BlendRecord::cropMode.set(r, BlendCrop_Slot);
         // No inputs are declared, and slot 67 lies beyond the end of the value block that this
         // binary gets.
         b.addNode(RecordWriter(r).u32(67));
     }},
    {"GradientKeysPastTheEnd",
     [](EngineBinaryBuilder& b) {
         auto r = makeRecord<GradientMapRecord>(FilterKind_GradientMap);
         // At 4 bytes per grey key, 1000 keys need 4000 bytes, far more than the 16-byte block and
         // what follows it.
         r.keyCount = 1000;
         const BlockId keys = b.addBlock(std::vector<uint8_t>(16));
         b.addNode(RecordWriter(r).blockOffset(keys));
     }},
    {"TextCountPastTheEnd",
     [](EngineBinaryBuilder& b) {
         auto r = makeRecord<TextRecord>(FilterKind_Text);
         // The count reads as 0xFFFF in little-endian order, with no characters behind it.
         const BlockId text = b.addBlock({0xFF, 0xFF, 0, 0});
         b.addNode(RecordWriter(r).blockOffsetAt(offsetof(TextRecord, text), text));
     }},
    {"FontBytesPastTheEnd",
     [](EngineBinaryBuilder& b) {
         auto r = makeRecord<TextRecord>(FilterKind_Text);
         // Key 1 and a length of 0xFFFF, with no font bytes. The prefix itself is complete, so it
         // is the length that must be checked.
         const BlockId font = b.addBlock({1, 0, 0, 0, 0xFF, 0xFF, 0, 0});
         b.addNode(RecordWriter(r).blockOffsetAt(offsetof(TextRecord, font), font));
     }},
    {"CurvePointsPastTheEnd",
     [](EngineBinaryBuilder& b) {
         auto r = makeRecord<CurveRecord>(FilterKind_Curve);
         // Announces 16 points. At six floats each they would take 384 bytes, and the block ends
         // after the count.
         const BlockId curve = b.addBlock({0x10, 0, 0, 0});
         b.addNode(RecordWriter(r).blockOffsetAt(offsetof(CurveRecord, curveData), curve));
     }},
    {"PatternTablePastTheEnd",
     [](EngineBinaryBuilder& b) {
         auto r = makeRecord<PatternRecord>(FilterKind_Pattern);
         // 0x4000 entries of 4 bytes are 65536 bytes, and the record ends with its fixed part.
         r.tableBCount = 0x4000;
         b.addNode(RecordWriter(r));
     }},
    {"ValueOutputsPastTheEnd",
     [](EngineBinaryBuilder& b) {
         auto r = makeRecord<PixelProgramRecord>(FilterKind_PixelProgram);
         PixelProgramRecord::valueOutputsPresent.set(r, 1);
         // The first word stands for the program and the second is the output count. At 4 bytes
         // per node index the list would need 0x40000000 bytes.
         b.addNode(RecordWriter(r).u32(0).u32(0x10000000));
     }},
};

INSTANTIATE_TEST_SUITE_P(NodeDecodingFailures, MalformedNodeRecord, ::testing::ValuesIn(kMalformedRecords),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks the three ways in which a pattern entry can supply its 16 floats. All of them end up in
// the shared call results, so each decode overwrites the previous one and has to be checked before
// the next.
TEST(PatternQuad, ConstantComputedAndDefaultSources) {
    EngineBinaryBuilder builder;
    std::vector<uint8_t> constants(64);
    for (uint32_t i = 0; i < 16; ++i) {
        // Each constant is half its index, so a result shows which element it came from: 3 gives
        // 1.5 and 15 gives 7.5.
        const float value = float(i) * 0.5f;
        std::memcpy(constants.data() + 4 * i, &value, 4);
    }
    const BlockId constantBlock = builder.addBlock(constants, 16);
    // The code stores the bits of -1.0f at byte 60 from rcx, which is float 15 of the results.
    // This shows that the results array is handed to the function in that register.
    const uint32_t placement = builder.addNativeFunction(X86TestCode().movRcxImm(4 * 15, bits(-1.0f)).ret().bytes());
    // Three pattern-tree entries of 8 bytes behind a uniform colour's header:
    // a constant source, a computed source and one that takes the defaults.
    builder.addNode(RecordWriter(makeRecord<UniformColorRecord>(FilterKind_UniformColor))
                        .bytes({kPatternQuadSource_Constant << 2, 0, 0, 0})
                        .blockOffset(constantBlock)
                        .bytes({kPatternQuadSource_Computed << 2, 0, 0, 0})
                        .u32(placement)
                        .u32(0)
                        .u32(0));
    auto loaded = LoadedEngineBinary::load(builder.build());
    ASSERT_NE(loaded, nullptr);
    NativeStateBlock& state = loaded->state;
    // The entries start directly behind the fixed part of node 0. The decoder takes their absolute
    // offset in the binary, and the node is never decoded as a uniform colour here.
    const uint64_t entries = loaded->binary.layout.nodeRecordOffsets[0] + sizeof(UniformColorRecord);

    ASSERT_TRUE(decodePatternQuadParams(state, entries));
    EXPECT_EQ(state.call.results[3], 1.5f);
    EXPECT_EQ(state.call.results[15], 7.5f);
    ASSERT_TRUE(decodePatternQuadParams(state, entries + 8));
    // This result was 7.5 after the constant entry, so -1.0 proves that the function was run.
    EXPECT_EQ(state.call.results[15], -1.0f);
    ASSERT_TRUE(decodePatternQuadParams(state, entries + 16));
    // The default source must overwrite all 16 results. The -1.0 left in the last one by the
    // previous step would otherwise still be there.
    EXPECT_THAT(state.call.results, ElementsAre(1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0));
    // An entry takes 8 bytes and only 4 are left at this offset, so the decoder must refuse it
    // instead of reading past the end.
    EXPECT_FALSE(decodePatternQuadParams(state, loaded->binary.bytes.size() - 4));
}

} // namespace
