// The engine binary: the one artefact the linker writes and every engine
// reads. A single contiguous buffer of little-endian tables; every offset in
// it is a byte offset from the binary's first byte. The linker's layout
// writer and the engines' reader both use only the records defined here.
//
// Fixed part, in file order, without padding between its tables:
//   0                       u16 header word, u16 output count O
//   4                       O x BinaryOutputRecord (ascending output UID)
//   4 + 12 O                u32 node count N1, then N1 u32 node record offsets
//   D = 8 + 12 O + 4 N1     BinaryDirectory (11 u32)
//   D + 44                  node input list: N2 u32 node indices, the inputs
//                           of node 0 in order, then those of node 1, ...
//   D + 44 + 4 N2           N1 node input count words
//   D + 44 + 4 N2 + 4 N1    ValueCountWord
//   D + 48 + 4 N2 + 4 N1    I variable-length input records (ascending UID)
// Behind it, each padded to its alignment: the node records in node order,
// each followed by the sub-blocks it refers to; InitialValues (16);
// NativeCodeBlock (16); BinaryConstantPool (16); the piece offset table (8);
// zero bytes to a multiple of 64 and the piece area, pieces in index order,
// each on a multiple of 64. The binary ends with its last piece or block.
#pragma once

#include "korvalith/engine_api.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace korvalith::binary {

inline constexpr uint32_t kFormatVersion = KorvalithBinaryFormatVersion;

// ---------------------------------------------------------------------------
// Header word (u16 at byte 0): bits 0-6 format version bits 0-6; bit 7
// always 1; bits 8-9 format version bits 7-8; bits 10-14 engine id
// (KorvalithEngineIDEnum); bit 15 always 0.

inline constexpr uint16_t kHeaderMarkerBit = 0x0080;
inline constexpr uint16_t kHeaderForbiddenBit = 0x8000;

constexpr uint16_t makeHeaderWord(uint32_t engineId, uint32_t formatVersion = kFormatVersion) {
    return static_cast<uint16_t>((formatVersion & 0x7F) | kHeaderMarkerBit | ((formatVersion & 0x180) << 1) |
                                 ((engineId & 31) << 10));
}
constexpr bool headerWordWellFormed(uint16_t header) {
    return (header & kHeaderForbiddenBit) == 0 && (header & kHeaderMarkerBit) != 0;
}
constexpr uint32_t headerFormatVersion(uint16_t header) { return (header & 0x7Fu) | ((header >> 1) & 0x180u); }
constexpr uint32_t headerEngineId(uint16_t header) { return (header >> 10) & 31u; }

static_assert(makeHeaderWord(19) == 0x4C8E && makeHeaderWord(18) == 0x488E && makeHeaderWord(12) == 0x308E);
static_assert(headerFormatVersion(makeHeaderWord(19)) == kFormatVersion);
static_assert(headerFormatVersion(makeHeaderWord(19, 0x1FF)) == 0x1FF);

struct BinaryPrologue {
    uint16_t headerWord;
    uint16_t outputCount;
};
static_assert(sizeof(BinaryPrologue) == 4);

// ---------------------------------------------------------------------------
// Output table.

inline constexpr uint16_t kOutputFormatWordNotImage = 0xFFFF;
inline constexpr uint8_t kOutputFlag_DynamicSize = 0x80; // size known only once computed; bits 0-6 zero

struct BinaryOutputRecord {
    uint32_t uid;
    uint16_t formatWord; // KorvalithPixelFormat << 4 | mip count (0-15), or 0xFFFF for non-image outputs
    uint8_t flags;
    uint8_t valueType; // KorvalithIOType; 5 for images
    uint32_t nodeIndex; // producing node, index into the node offset table
};
static_assert(sizeof(BinaryOutputRecord) == 12);
static_assert(offsetof(BinaryOutputRecord, formatWord) == 4);
static_assert(offsetof(BinaryOutputRecord, flags) == 6);
static_assert(offsetof(BinaryOutputRecord, valueType) == 7);
static_assert(offsetof(BinaryOutputRecord, nodeIndex) == 8);

constexpr uint16_t makeOutputFormatWord(uint32_t pixelFormat, uint32_t mipCount) {
    return static_cast<uint16_t>(((pixelFormat & 0xFF) << 4) | (mipCount & 15));
}

// ---------------------------------------------------------------------------
// Directory: 11 u32 words right after the node offset table.

struct BinaryDirectory {
    // byte 0: 1 when the binary carries native x86-64 code; byte 1: bits
    // 8-15 of the target's CPU/ABI word (1 = SSE4.1 code); byte 2: bits 0-7
    // of it (the ABI code, 1 = x86-64 System V); byte 3: 0.
    uint32_t targetWord;
    uint32_t initialValuesSize; // multiple of 16; 0 without inputs
    uint32_t initialValuesOffset; // 16-aligned; 0 without the block
    uint32_t nativeCodeSize;
    uint32_t nativeCodeOffset; // 16-aligned; 0 when the size is 0
    uint32_t constantPoolSize; // multiple of 64, possibly 0
    uint32_t constantPoolOffset; // 16-aligned; 0 without constant entries
    uint32_t pieceCount;
    uint32_t pieceOffsetTableOffset; // 8-aligned; P u64 offsets relative to the piece area; 0 when P = 0
    uint32_t pieceAreaOffset; // 64-aligned; 0 when P = 0
    uint32_t nodeInputCount; // N2, entries of the node input list
};
static_assert(sizeof(BinaryDirectory) == 44);
static_assert(offsetof(BinaryDirectory, initialValuesSize) == 4);
static_assert(offsetof(BinaryDirectory, nativeCodeSize) == 12);
static_assert(offsetof(BinaryDirectory, constantPoolSize) == 20);
static_assert(offsetof(BinaryDirectory, pieceCount) == 28);
static_assert(offsetof(BinaryDirectory, pieceOffsetTableOffset) == 32);
static_assert(offsetof(BinaryDirectory, pieceAreaOffset) == 36);
static_assert(offsetof(BinaryDirectory, nodeInputCount) == 40);

inline constexpr uint32_t kTargetAbi_SystemV = 1;
inline constexpr uint32_t kTargetCpu_Sse41 = 1;

// cpuAbiWord: the target's CPU/ABI word, ABI code in bits 0-7 and CPU level
// in bits 8-15.
constexpr uint32_t makeTargetWord(bool nativeCode, uint32_t cpuAbiWord) {
    return (nativeCode ? 1u : 0u) | (cpuAbiWord & 0xFF00u) | ((cpuAbiWord & 0xFFu) << 16);
}
constexpr uint32_t targetNativeCode(uint32_t targetWord) { return targetWord & 0xFF; }
constexpr uint32_t targetCpuLevel(uint32_t targetWord) { return (targetWord >> 8) & 0xFF; }
constexpr uint32_t targetAbi(uint32_t targetWord) { return (targetWord >> 16) & 0xFF; }

// ---------------------------------------------------------------------------
// Node input count words (one u32 per node, node order). The per-node flags
// that the layout writer sets live here beside the count, because all four
// bytes of a record header are taken by the kind and its bit fields.

inline constexpr uint32_t kNodeInputCountMask = 0x1FFF; // at most 8191 inputs per node; bits 13-28 zero
inline constexpr uint32_t kNodeInputFlag_Transient = 1u << 29; // the result need not be kept after its one consumer
inline constexpr uint32_t kNodeInputFlag_Inline = 1u << 30; // evaluated inside each consumer, never scheduled alone
inline constexpr uint32_t kNodeInputFlag_ComputedParams = 1u << 31; // parameters computed by generated code
inline constexpr uint32_t kNodeInputFlagMask =
    kNodeInputFlag_Transient | kNodeInputFlag_Inline | kNodeInputFlag_ComputedParams;

// ---------------------------------------------------------------------------
// Value count word, the last word of the node input table. A render handle's
// dynamic value block holds 64 words from its start plus 2^L slots:
// 256 + 4 x 2^L bytes.

struct ValueCountWord {
    uint8_t log2SlotCount; // L, at least 2; engines use the low 6 bits
    uint8_t reserved; // 0
    uint16_t inputCount; // number of BinaryInputRecords (I)
};
static_assert(sizeof(ValueCountWord) == 4);

inline constexpr uint32_t kValueSlotLog2Mask = 0x3F;
// Value slots are u16 in records, so no binary needs more than 2^16 slots.
inline constexpr uint32_t kMaxValueSlotLog2 = 16;
inline constexpr uint32_t kValueHeaderSlots = 16; // slots 0-15: the block header, filled by the engine
inline constexpr uint32_t kValueBlockFixedWords = 64;

// ---------------------------------------------------------------------------
// Input records: 8 bytes of head, then U u32 user node indices (ascending,
// no repeats) unless the user count field is 0xFFF (4095 users or more; no
// list follows and every node depends on the input).

struct BinaryInputRecord {
    uint16_t head; // bits 12-15 KorvalithIOType, bits 0-11 user count U or 0xFFF
    uint16_t valueSlot; // first slot of the current value (0 for the reserved UID)
    uint32_t uid;
};
static_assert(sizeof(BinaryInputRecord) == 8);
static_assert(offsetof(BinaryInputRecord, valueSlot) == 2);
static_assert(offsetof(BinaryInputRecord, uid) == 4);

inline constexpr uint32_t kInputUsersUnlisted = 0xFFF;
inline constexpr uint32_t kReservedInputUid = 0x80000000;

constexpr uint32_t inputRecordType(uint16_t head) { return head >> 12; }
constexpr uint32_t inputRecordUserField(uint16_t head) { return head & 0xFFFu; }
constexpr uint32_t inputRecordListedUsers(uint16_t head) {
    return inputRecordUserField(head) == kInputUsersUnlisted ? 0 : inputRecordUserField(head);
}
constexpr uint64_t inputRecordSize(uint16_t head) { return 8 + 4 * uint64_t(inputRecordListedUsers(head)); }
constexpr uint16_t makeInputRecordHead(uint32_t valueType, uint64_t userCount) {
    return static_cast<uint16_t>((valueType << 12) |
                                 (userCount >= kInputUsersUnlisted ? kInputUsersUnlisted : uint32_t(userCount)));
}

// Value words of a KorvalithIOType (float 1, float2 2, float3 3, float4 4,
// integer 1, image 2, string 2, font 2, integer2 2, integer3 3, integer4 4);
// 0 for any other type.
constexpr uint32_t valueWordsOfType(uint32_t valueType) {
    constexpr uint8_t words[11] = {1, 2, 3, 4, 1, 2, 2, 2, 2, 3, 4};
    return valueType < 11 ? words[valueType] : 0;
}

// InitialValues fill: free words between values, and the tail padding to a
// multiple of 4 words.
inline constexpr uint32_t kInitialValueFreeWord = 0xFFDDFFDD;
inline constexpr uint32_t kInitialValuePadWord = 0xFFFFFFFF;

// ---------------------------------------------------------------------------
// Pieces: a record names a piece by its u32 index; 0xFFFFFFFF is no piece.

inline constexpr uint32_t kNoPiece = 0xFFFFFFFF;
inline constexpr uint32_t kPieceAlignment = 64;

// ---------------------------------------------------------------------------
// Node records. Every node is one NodeRecord, 4-byte aligned: this header
// followed by the kind's fixed words and then a variable sequence that
// always starts with the generic items:
//   1. the size function, u32 NativeFunction offset, when sizeComputed is set;
//   2. the region, four u16 x0, y0, x1, y1 in pixels, when withRegion is set;
//   3. the kind's own items in the order given with each record below.

enum FilterKind : uint8_t {
    FilterKind_GradientMap = 0,
    FilterKind_Blend = 2,
    FilterKind_Transform2D = 4,
    FilterKind_Grayscale = 6, // grey output only
    FilterKind_ChannelShuffle = 7, // colour output only
    FilterKind_Pattern = 8,
    FilterKind_VectorDrawing = 10,
    FilterKind_UniformColor = 12,
    FilterKind_Warp = 14,
    FilterKind_Emboss = 16,
    FilterKind_SlopeBlur = 18,
    FilterKind_Blur = 20,
    FilterKind_DirectionalBlur = 22,
    FilterKind_DirectionalWarp = 24,
    FilterKind_Sharpen = 26,
    // 28: no kind; the node produces nothing.
    FilterKind_Hsl = 29, // colour output only
    FilterKind_Levels = 30,
    FilterKind_Bitmap = 32,
    FilterKind_Text = 34,
    // 36: no kind; the node produces nothing.
    FilterKind_NormalMap = 37, // colour output only
    FilterKind_AxisLookup = 38,
    FilterKind_PixelProgram = 40,
    FilterKind_Distance = 42,
    FilterKind_Curve = 44,
    FilterKind_Count = 46,
};

// Even kinds have a grey result, odd kinds a colour result; a pair shares
// one record layout.
constexpr bool isColorKind(uint32_t kind) { return (kind & 1) != 0; }
constexpr uint32_t kindPair(uint32_t kind) { return kind & ~1u; }

struct NodeRecordHeader {
    uint8_t kindByte; // bits 0-6 FilterKind; bit 7 placement-source flag
    uint8_t sizeLog2; // bits 4-7 log2 width, bits 0-3 log2 height
    uint8_t byte2; // bits 0-4 kind-specific; bits 5-7 channel mode (written 0)
    uint8_t byte3; // kind-specific
};
static_assert(sizeof(NodeRecordHeader) == 4);

inline constexpr uint8_t kNodeKindMask = 0x7F;
// Set by the layout when some kept node reading this node places input
// images (pattern nodes).
inline constexpr uint8_t kNodePlacementSourceBit = 0x80;
inline constexpr uint32_t kChannelModeShift = 5;

// A node's side is 2^0 to 2^15 pixels: its log2 fills the 4 bits of
// sizeLog2. Engines and the linker keep computed and clamped sizes within
// these; a backend may keep its images within narrower bounds.
inline constexpr uint32_t kMinNodeSizeLog2 = 0;
inline constexpr uint32_t kMaxNodeSizeLog2 = 15;

constexpr uint8_t makeSizeLog2(uint32_t log2Width, uint32_t log2Height) {
    return static_cast<uint8_t>(((log2Width & 15) << 4) | (log2Height & 15));
}

// A 2-bit code of a parameter in the record's header bytes: what, if
// anything, lies at the decoding cursor for it.
enum ValueMode : uint32_t {
    ValueMode_Default = 0, // nothing stored; the field takes its default
    ValueMode_Inline = 1, // one f32 per component
    ValueMode_Computed = 2, // u32 NativeFunction offset; its result slots give the components
    ValueMode_Bytes = 3, // colour fields: four bytes R, G, B, A / 255; other fields: the default
};

// A 2-bit integer option: 2 means a u32 NativeFunction offset follows (the
// option is 1 when result slot 0 is nonzero); 0, 1 and 3 are the value.
inline constexpr uint32_t kComputedFlag_Computed = 2;

// A bit field of a record's header bytes (bytes 0-7 of the record). Used on
// the fixed-part records below: the linker sets fields, the engines get them.
template <uint32_t Byte, uint32_t Shift, uint32_t Width>
struct RecordBits {
    static_assert(Width >= 1 && Shift + Width <= 8);
    static constexpr uint32_t byte = Byte;
    static constexpr uint32_t shift = Shift;
    static constexpr uint32_t width = Width;
    static constexpr uint32_t mask = (1u << Width) - 1;

    template <typename Record>
    static uint32_t get(const Record& record) {
        static_assert(Byte < sizeof(Record) && std::is_trivially_copyable_v<Record>);
        return (reinterpret_cast<const uint8_t*>(&record)[Byte] >> Shift) & mask;
    }
    template <typename Record>
    static void set(Record& record, uint32_t value) {
        static_assert(Byte < sizeof(Record) && std::is_trivially_copyable_v<Record>);
        uint8_t& target = reinterpret_cast<uint8_t*>(&record)[Byte];
        target = static_cast<uint8_t>((target & ~(mask << Shift)) | ((value & mask) << Shift));
    }
};

using ChannelModeBits = RecordBits<2, 5, 3>;

// --- Kinds 0, 1: GradientMap ------------------------------------------------
// After the fixed words: when gradientMode is 2, f32 smoothness then the u32
// key list offset; otherwise the u32 key list offset. Variable part: generic
// items only. Keys (count at keyCount):
//   packed: u16 position /65535; u16 grey /65535 or u8 R, G, B, A /255;
//           mode 1 adds an i16 midpoint.  4/6 bytes grey, 6/8 colour.
//   float:  f32 position; f32 grey or four f32; mode 1 adds an f32 midpoint.
//           8/12 bytes grey, 20/24 colour.
struct GradientMapRecord {
    NodeRecordHeader header;
    uint32_t inputNode;
    uint16_t keyCount;
    uint16_t reserved;
    static constexpr RecordBits<2, 0, 2> kindBits{};
    static constexpr RecordBits<2, 2, 2> bitDepth{};
    static constexpr RecordBits<2, 4, 1> sizeComputed{};
    static constexpr RecordBits<3, 3, 1> gradientFlag{};
    static constexpr RecordBits<3, 4, 1> floatKeys{};
    static constexpr RecordBits<3, 5, 2> gradientMode{};
    static constexpr RecordBits<3, 7, 1> withRegion{};
    static constexpr uint32_t kSmoothGradientMode = 2;
};
static_assert(sizeof(GradientMapRecord) == 12 && offsetof(GradientMapRecord, keyCount) == 8);

constexpr uint32_t gradientKeySize(bool floatKeys, bool colorKeys, uint32_t gradientMode) {
    const bool midpoint = gradientMode == 1;
    if (floatKeys) return (colorKeys ? 20 : 8) + (midpoint ? 4 : 0);
    return (colorKeys ? 6 : 4) + (midpoint ? 2 : 0);
}

// A packed colour key of gradient mode 1.
struct PackedColorKey {
    uint16_t position; // /65535
    uint8_t color[4]; // R, G, B, A /255
    int16_t midpoint;
};
static_assert(sizeof(PackedColorKey) == gradientKeySize(false, true, 1) && offsetof(PackedColorKey, midpoint) == 6);

// --- Kinds 2, 3: Blend ------------------------------------------------------
// Variable part from rec+16: generic items; u32 mask node when maskPresent;
// opacity (VM scalar, default 1.0); the crop item by cropMode: 0 nothing,
// 1 four u16 x0, y0, x1, y1 in units of 1/32768 of the output size, 2 u32
// offset of crop data in the binary, 3 u32 value slot whose two words hold
// the crop data reference.
struct BlendRecord {
    NodeRecordHeader header;
    uint8_t modeByte; // bits 4-7 BlendMode, bits 0-3 zero
    uint8_t zero[3];
    uint32_t backgroundNode;
    uint32_t foregroundNode;
    static constexpr RecordBits<2, 0, 1> withRegion{};
    static constexpr RecordBits<2, 1, 1> flagBit1{}; // blendFlags bit 1
    static constexpr RecordBits<2, 2, 2> bitDepth{};
    static constexpr RecordBits<2, 4, 1> sizeComputed{};
    static constexpr RecordBits<3, 0, 2> cropMode{};
    static constexpr RecordBits<3, 2, 2> alphaMode{}; // blendFlags bits 5-6
    static constexpr RecordBits<3, 4, 1> maskPresent{}; // blendFlags bit 4
    static constexpr RecordBits<3, 5, 1> flagBit0{}; // blendFlags bit 0
    static constexpr RecordBits<3, 6, 2> opacityMode{};
    static constexpr RecordBits<4, 4, 4> blendMode{};
};
static_assert(sizeof(BlendRecord) == 16 && offsetof(BlendRecord, backgroundNode) == 8);

enum BlendCropMode : uint32_t {
    BlendCrop_None = 0,
    BlendCrop_Rect = 1,
    BlendCrop_Data = 2,
    BlendCrop_Slot = 3,
};

// --- Kinds 4, 5: Transform2D ------------------------------------------------
// Variable part from rec+12: generic items; u32 filter-level function when
// filterLevel is 30; the matrix by matrixMode (0-2: VM of four f32 column by
// column, M00, M10, M01, M11, where column 0 is the source step per unit of
// output u and column 1 per unit of output v; default identity; 3: two
// inline f32, the diagonal M00, M11; 4-7: nothing,
// the diagonal is 2^exponent from bytes 6 and 7, negated in x when byte 3
// bit 2 is set and in y when byte 3 bit 3 is set); the offset by
// offsetMode (0-2: VM of two f32, default 0; 3: nothing; 4-7: two i16
// exponents, 2^e each, negated in x by byte 4 bit 5 and in y by byte 4 bit
// 6); the background by backgroundMode (0-3: VM colour, or VM scalar for
// grey kinds; 4: white; 5: opaque black; 6, 7: zero, nothing stored).
struct Transform2DRecord {
    NodeRecordHeader header;
    uint8_t byte4;
    uint8_t byte5;
    int8_t scaleExponentX; // matrix modes 4-7
    int8_t scaleExponentY;
    uint32_t inputNode;
    static constexpr RecordBits<2, 0, 1> withRegion{};
    static constexpr RecordBits<2, 1, 2> tiling{};
    static constexpr RecordBits<2, 3, 2> bitDepth{};
    static constexpr RecordBits<3, 0, 1> sizeComputed{};
    static constexpr RecordBits<3, 1, 1> transformFlag{};
    static constexpr RecordBits<3, 2, 3> matrixMode{};
    static constexpr RecordBits<3, 2, 1> negateScaleX{}; // matrix modes 4-7
    static constexpr RecordBits<3, 3, 1> negateScaleY{};
    static constexpr RecordBits<3, 5, 3> backgroundMode{};
    static constexpr RecordBits<4, 0, 5> filterLevel{};
    static constexpr RecordBits<4, 5, 3> offsetMode{};
    static constexpr RecordBits<4, 5, 1> negateOffsetX{}; // offset modes 4-7
    static constexpr RecordBits<4, 6, 1> negateOffsetY{};
    static constexpr RecordBits<5, 0, 2> optionBits{}; // written by the linker, not decoded
    static constexpr RecordBits<5, 6, 2> kindBits{};
    static constexpr uint32_t kNoFilterLevel = 31;
    static constexpr uint32_t kComputedFilterLevel = 30;
};
static_assert(sizeof(Transform2DRecord) == 12 && offsetof(Transform2DRecord, scaleExponentX) == 6 &&
              offsetof(Transform2DRecord, inputNode) == 8);

// --- Kind 6: Grayscale ------------------------------------------------------
// Variable part from rec+8: generic items; channel weights (VM of four f32,
// default 1/3, 1/3, 1/3, 0); extra weight (VM scalar, default 1.0).
struct GrayscaleRecord {
    NodeRecordHeader header;
    uint32_t inputNode;
    static constexpr RecordBits<2, 0, 1> grayscaleFlag{};
    static constexpr RecordBits<2, 1, 1> withRegion{};
    static constexpr RecordBits<2, 2, 2> bitDepth{};
    static constexpr RecordBits<2, 4, 1> sizeComputed{};
    static constexpr RecordBits<3, 4, 2> extraWeightMode{};
    static constexpr RecordBits<3, 6, 2> channelWeightsMode{};
};
static_assert(sizeof(GrayscaleRecord) == 8);

// --- Kind 7: ChannelShuffle -------------------------------------------------
// Variable part from rec+16: generic items only.
struct ChannelShuffleRecord {
    NodeRecordHeader header;
    uint8_t channelSource[4]; // per output channel R, G, B, A: source selector in bits 0-2
    uint32_t firstInputNode;
    uint32_t secondInputNode;
    static constexpr RecordBits<2, 1, 1> withRegion{};
    static constexpr RecordBits<2, 2, 2> bitDepth{};
    static constexpr RecordBits<2, 4, 1> sizeComputed{};
};
static_assert(sizeof(ChannelShuffleRecord) == 16 && offsetof(ChannelShuffleRecord, firstInputNode) == 8);

// --- Kinds 8, 9: Pattern ----------------------------------------------------
// Variable part from rec+12: generic items; value table A when
// tableAPresent (u32 count, then count 4-byte entries); value table B
// (tableBCount 4-byte entries); the background: u32 input node when its VM
// is 3, else VM of four f32 (colour kind, default 0) or VM scalar (grey
// kind); value A (VM scalar, default 1.0); value B (VM scalar, default 1.0);
// range A and range B (VM of four f32 each, default 0, 1, 0, 1).
//
// What the renderers make of them: tiling bit 0 wraps instances in x, bit 1
// in y; patternFlag2 clips instance positions to range B; table A lists the
// nodes whose images generated code samples (native inputs), table B the
// nodes whose images instances stamp (pattern images); value A is the level
// falloff b (the weight of each placement level is b times its parent's)
// and value B the weight scale (the weights of all levels sum to it); range
// A is the window x0, x1, y0, y1 of pattern space mapped onto the output,
// range B the rectangle xmin, xmax, ymin, ymax that is the wrapping period
// and the clip bounds.
struct PatternRecord {
    NodeRecordHeader header;
    uint8_t byte4;
    uint8_t reserved;
    uint16_t tableBCount;
    uint32_t patternData; // offset of the root PatternTreeHead; 0 = no tree
    static constexpr RecordBits<2, 0, 1> patternFlag{};
    static constexpr RecordBits<2, 1, 2> kindBits{};
    static constexpr RecordBits<2, 3, 2> bitDepth{};
    static constexpr RecordBits<3, 0, 2> tiling{};
    static constexpr RecordBits<3, 2, 2> valueBMode{};
    static constexpr RecordBits<3, 4, 2> backgroundMode{}; // 3: the background is an input node
    static constexpr RecordBits<3, 6, 2> valueAMode{};
    static constexpr RecordBits<4, 0, 1> patternFlag2{};
    static constexpr RecordBits<4, 1, 1> tableAPresent{};
    static constexpr RecordBits<4, 2, 1> sizeComputed{};
    static constexpr RecordBits<4, 3, 2> rangeBMode{};
    static constexpr RecordBits<4, 5, 2> rangeAMode{};
    static constexpr RecordBits<4, 7, 1> withRegion{};
};
static_assert(sizeof(PatternRecord) == 12 && offsetof(PatternRecord, tableBCount) == 6);

// A pattern-tree entry's parameter source: byte 0 bits 2-3 of the entry,
// the u32 at entry byte 4 its operand (offset of 64 constant bytes, or the
// offset of the NativeFunction that writes the 16 result slots).
inline constexpr uint32_t kPatternQuadSource_Constant = 1;
inline constexpr uint32_t kPatternQuadSource_Computed = 2;
inline constexpr uint32_t kPatternQuadOperandOffset = 4;
inline constexpr uint32_t kPatternQuadBytes = 64;

// Pattern trees: the records a pattern node's patternData starts, linked by
// u32 offsets from the binary's first byte (0: no record), each 4-byte
// aligned and beginning with a PatternTreeHead. Byte 0 bits 5-7 are the
// class; the walk takes a class of 4 to 7 for a repeat record, the scan of
// used shapes and images for a record without children.
enum PatternRecordClass : uint32_t {
    PatternRecordClass_Placement = 0, // emits at most one instance, then visits 1 or 4 quadrant children
    PatternRecordClass_Choice = 1, // a function's first result word chooses one of two children
    PatternRecordClass_Pick = 2, // a function's rounded first result picks one of `count` children
    PatternRecordClass_Repeat = 3, // a leading child once, then a repeated child `count` times
};

struct PatternTreeHead {
    uint8_t classByte;
    uint8_t valueModes; // value modes of a placement's parameters for targets without native code; not read
    uint8_t flags; // placement flags (PatternPlacementRecord)
    uint8_t count; // placement: shape or image index; pick: child count; repeat: repetitions
    static constexpr RecordBits<0, 5, 3> recordClass{};
};
static_assert(sizeof(PatternTreeHead) == 4);

// What a placement emits (flags bits 0-1); 0 and 3 emit nothing.
enum PatternEmission : uint32_t {
    PatternEmission_Shape = 1, // `count` is the shape (index inline in the record)
    PatternEmission_Image = 2, // `count` is the dense index into table B (renumbered by the linker)
};

// Children: four quadrants (-x -y, +x -y, -x +y, +x +y), or one child for all
// four with singleChild. Absent children are 0.
struct PatternPlacementRecord {
    PatternTreeHead head;
    uint32_t parameters; // kPatternQuadSource operand
    uint32_t children[4];
    static constexpr RecordBits<0, 2, 2> parameterSource{};
    static constexpr RecordBits<0, 4, 1> transformed{}; // the instance has a scale or a rotation
    static constexpr RecordBits<2, 0, 2> emission{};
    // Images: the index is result word 14 (PatternParameter_ImageIndex), not `count`.
    static constexpr RecordBits<2, 2, 1> indexFromParameters{};
    static constexpr RecordBits<2, 3, 1> singleChild{};
    // Shapes: bit 0 of the group is the combine mode (0 add, 1 maximum or
    // over). Images: bit 0 over instead of add, bit 1 the image is
    // premultiplied, bits 2-3 the sampling (2: nearest at level 0, else
    // bilinear from the mip level the footprint selects).
    static constexpr RecordBits<2, 4, 4> group{};
    static constexpr RecordBits<2, 4, 1> combineMode{};
};
static_assert(sizeof(PatternPlacementRecord) == 24 && offsetof(PatternPlacementRecord, children) == 8);

inline constexpr uint32_t kPatternShapeCount = 17;
inline constexpr uint32_t kPatternImageGroupCount = 12;
inline constexpr uint32_t kPatternNearestSampling = 2; // group bits 2-3

struct PatternChoiceRecord {
    PatternTreeHead head;
    uint32_t childIfZero; // taken when all 32 bits of result word 0 are clear
    uint32_t childOtherwise;
    uint32_t function;
};
static_assert(sizeof(PatternChoiceRecord) == 16);

// head.count children follow `function`.
struct PatternPickRecord {
    PatternTreeHead head;
    uint32_t function;
};
static_assert(sizeof(PatternPickRecord) == 8);

struct PatternRepeatRecord {
    PatternTreeHead head;
    uint32_t leadingChild; // walked once, before the repetitions
    uint32_t repeatedChild;
    uint32_t countFunction; // with countComputed: result word 0 + 0.5, truncated, is the count
    static constexpr RecordBits<0, 4, 1> countComputed{};
};
static_assert(sizeof(PatternRepeatRecord) == 16);

// The 16 words a placement's parameter source gives (a 64-byte constant
// block, or a placement function's result slots), as f32 unless noted.
enum PatternParameter : uint32_t {
    PatternParameter_Colour = 0, // 0-3: red, green, blue, alpha (grey: intensity in word 3)
    PatternParameter_Extent = 4, // 4-5: bounding box in cell sizes; word 4 all zero bits: from scale and rotation
    PatternParameter_BoxOffset = 6, // 6-7: the bounding box centre from the instance position
    PatternParameter_Scale = 8, // 8-9: the shape's width and height in cell sizes
    PatternParameter_Rotation = 10, // turns
    PatternParameter_ShapeParameter = 11,
    PatternParameter_PositionOffset = 12, // 12-13: the instance position from the cell centre
    PatternParameter_ImageIndex = 14, // u32, with PatternPlacementRecord::indexFromParameters
    PatternParameter_Count = 16,
};
static_assert(PatternParameter_Count * 4 == kPatternQuadBytes);

// --- Kinds 10, 11: VectorDrawing --------------------------------------------
// Variable part from rec+8: generic items; u32 background input node when
// the background VM is 3, else VM of four f32 (colour kind, default 0) or VM
// scalar (grey kind, default 0).
struct VectorDrawingRecord {
    NodeRecordHeader header;
    uint32_t drawing; // value slot when drawingFromInput, else offset of the command list
    static constexpr RecordBits<2, 0, 1> vectorFlag{};
    static constexpr RecordBits<2, 1, 2> kindBits{};
    static constexpr RecordBits<2, 3, 2> bitDepth{};
    static constexpr RecordBits<3, 3, 1> sizeComputed{};
    static constexpr RecordBits<3, 4, 1> drawingFromInput{};
    static constexpr RecordBits<3, 5, 2> backgroundMode{};
    static constexpr RecordBits<3, 7, 1> withRegion{};
};
static_assert(sizeof(VectorDrawingRecord) == 8);

// The command list a vector drawing draws: u32 words, each command's first
// word carrying its opcode in bits 0-7, commands one after the other up to
// the end command.
enum DrawingOpcode : uint32_t {
    DrawingOpcode_End = 0,        // 1 word
    DrawingOpcode_Strip = 1,      // word 1 n, then n points of two f32 (x, y), 0 to 1 across the output
    DrawingOpcode_LineStrip = 2,  // as Strip
    DrawingOpcode_Color = 3,      // 1 word: red, green, blue in bytes 1 to 3
    DrawingOpcode_Gradient = 4,   // word 1 n, then n keys of 6 bytes, padded to whole words
    DrawingOpcode_GradientFill = 5, // 4 words
};

// Head of a command that carries a count (opcodes 1, 2, 4 and unknown ones).
struct DrawingCommandHead {
    uint32_t command; // opcode in bits 0-7
    uint32_t count;
};
static_assert(sizeof(DrawingCommandHead) == 8);

// Words of a command, its head included, from its head; any opcode not
// listed above is as long as a gradient. 64 bits: a point count near 2^32
// makes a command longer than any binary.
constexpr uint64_t drawingCommandWords(uint32_t opcode, uint32_t count) {
    switch (opcode) {
    case DrawingOpcode_End:
    case DrawingOpcode_Color: return 1;
    case DrawingOpcode_Strip:
    case DrawingOpcode_LineStrip: return 2 + 2 * uint64_t(count);
    case DrawingOpcode_GradientFill: return 4;
    default: return (8 + 6 * uint64_t(count) + 2 * (count & 1)) / 4;
    }
}
constexpr bool drawingCommandHasCount(uint32_t opcode) {
    return opcode != DrawingOpcode_End && opcode != DrawingOpcode_Color && opcode != DrawingOpcode_GradientFill;
}
static_assert(drawingCommandWords(DrawingOpcode_Gradient, 3) == 7 && drawingCommandWords(7, 2) == 5);

// A gradient key of a Gradient command.
inline constexpr uint32_t kDrawingGradientKeyBytes = 6;

struct DrawingColorCommand {
    uint8_t opcode; // DrawingOpcode_Color
    uint8_t rgb[3];
};
static_assert(sizeof(DrawingColorCommand) == 4 * drawingCommandWords(DrawingOpcode_Color, 0));

struct DrawingGradientFillCommand {
    uint8_t opcode; // DrawingOpcode_GradientFill
    uint8_t shape;
    uint8_t variant; // 0-7
    uint8_t zero;
    uint32_t words[3];
};
static_assert(sizeof(DrawingGradientFillCommand) == 4 * drawingCommandWords(DrawingOpcode_GradientFill, 0));

// --- Kinds 12, 13: UniformColor ---------------------------------------------
// Variable part from rec+4: generic items; the colour (colour kind: VM
// colour, default 0, 0, 0, 1; grey kind: VM scalar, default 0).
struct UniformColorRecord {
    NodeRecordHeader header;
    static constexpr RecordBits<2, 0, 2> colorMode{};
    static constexpr RecordBits<2, 2, 1> withRegion{};
    static constexpr RecordBits<2, 3, 2> bitDepth{};
    static constexpr RecordBits<3, 7, 1> sizeComputed{};
};
static_assert(sizeof(UniformColorRecord) == 4);

// Kinds 14/15, 16/17 and 24/25 may carry eight reserved bytes (four u16
// copied from the filter definition) after the axis scale; engines skip them.
inline constexpr uint32_t kReservedParamBytes = 8;

// --- Kinds 14, 15: Warp -----------------------------------------------------
// Variable part from rec+16: generic items; axis scale (VM of two f32,
// default 1, 1); eight reserved bytes when present; intensity (VM scalar,
// default 1.0); u32 warp-mode function when its ComputedFlag is 2.
struct WarpRecord {
    NodeRecordHeader header;
    uint8_t warpMode; // ComputedFlag in bits 0-1
    uint8_t zero[3];
    uint32_t inputNode;
    uint32_t intensityNode;
    static constexpr RecordBits<2, 0, 2> tiling{};
    static constexpr RecordBits<2, 2, 2> bitDepth{};
    static constexpr RecordBits<2, 4, 1> sizeComputed{};
    static constexpr RecordBits<3, 0, 2> intensityMode{};
    static constexpr RecordBits<3, 2, 2> kindBits{};
    static constexpr RecordBits<3, 4, 2> axisScaleMode{};
    static constexpr RecordBits<3, 6, 1> reservedPresent{};
    static constexpr RecordBits<3, 7, 1> withRegion{};
    static constexpr RecordBits<4, 0, 2> warpModeFlag{};
};
static_assert(sizeof(WarpRecord) == 16 && offsetof(WarpRecord, inputNode) == 8);

// --- Kinds 16, 17: Emboss ---------------------------------------------------
// Variable part from rec+16: generic items; axis scale; eight reserved bytes
// when present; intensity (VM, default 5.0); light angle (VM, default 0);
// highlight colour; shadow colour (colour kind: VM colours with defaults
// 1, 1, 1, 0 and 0, 0, 0, 0, the highlight's alpha forced to 0; grey kind:
// VM scalars with defaults 1.0 and 0.0).
struct EmbossRecord {
    NodeRecordHeader header;
    uint8_t byte4;
    uint8_t zero[3];
    uint32_t inputNode;
    uint32_t heightNode;
    static constexpr RecordBits<2, 0, 2> tiling{};
    static constexpr RecordBits<2, 2, 2> bitDepth{};
    static constexpr RecordBits<2, 4, 1> sizeComputed{};
    static constexpr RecordBits<3, 1, 3> kindBits{};
    static constexpr RecordBits<3, 4, 2> axisScaleMode{};
    static constexpr RecordBits<3, 6, 1> reservedPresent{};
    static constexpr RecordBits<3, 7, 1> withRegion{};
    static constexpr RecordBits<4, 0, 2> shadowColorMode{};
    static constexpr RecordBits<4, 2, 2> highlightColorMode{};
    static constexpr RecordBits<4, 4, 2> lightAngleMode{};
    static constexpr RecordBits<4, 6, 2> intensityMode{};
};
static_assert(sizeof(EmbossRecord) == 16 && offsetof(EmbossRecord, heightNode) == 12);

// --- Kinds 18, 19: SlopeBlur ------------------------------------------------
// Variable part from rec+12: generic items; axis scale; intensity (VM,
// default 1.0); angle (VM, default 0, in turns).
struct SlopeBlurRecord {
    NodeRecordHeader header;
    uint32_t inputNode;
    uint32_t slopeNode;
    static constexpr RecordBits<2, 0, 2> axisScaleMode{};
    static constexpr RecordBits<2, 2, 1> withRegion{};
    static constexpr RecordBits<2, 3, 2> tiling{};
    static constexpr RecordBits<3, 0, 1> sizeComputed{};
    static constexpr RecordBits<3, 1, 2> angleMode{};
    static constexpr RecordBits<3, 3, 2> intensityMode{};
    static constexpr RecordBits<3, 5, 2> bitDepth{};
    static constexpr RecordBits<3, 7, 1> kindBits{};
};
static_assert(sizeof(SlopeBlurRecord) == 12);

// --- Kinds 20, 21: Blur -----------------------------------------------------
// Variable part from rec+8: generic items; axis scale; intensity (VM,
// default 10.0).
struct BlurRecord {
    NodeRecordHeader header;
    uint32_t inputNode;
    static constexpr RecordBits<2, 0, 2> axisScaleMode{};
    static constexpr RecordBits<2, 2, 1> withRegion{};
    static constexpr RecordBits<2, 3, 2> tiling{};
    static constexpr RecordBits<3, 0, 2> bitDepth{};
    static constexpr RecordBits<3, 2, 1> sizeComputed{};
    static constexpr RecordBits<3, 3, 2> intensityMode{};
    static constexpr RecordBits<3, 5, 3> kindBits{};
};
static_assert(sizeof(BlurRecord) == 8);

// --- Kinds 22, 23: DirectionalBlur ------------------------------------------
// Variable part from rec+8: generic items; axis scale; intensity (VM,
// default 10.0); angle (VM, default 0).
struct DirectionalBlurRecord {
    NodeRecordHeader header;
    uint32_t inputNode;
    static constexpr RecordBits<2, 0, 2> axisScaleMode{};
    static constexpr RecordBits<2, 2, 1> withRegion{};
    static constexpr RecordBits<2, 3, 2> tiling{};
    static constexpr RecordBits<3, 0, 1> sizeComputed{};
    static constexpr RecordBits<3, 1, 1> kindBits{};
    static constexpr RecordBits<3, 2, 2> angleMode{};
    static constexpr RecordBits<3, 4, 2> intensityMode{};
    static constexpr RecordBits<3, 6, 2> bitDepth{};
};
static_assert(sizeof(DirectionalBlurRecord) == 8);

// --- Kinds 24, 25: DirectionalWarp ------------------------------------------
// Variable part from rec+16: generic items; axis scale; eight reserved bytes
// when present; intensity, always stored (inline f32, or u32 function when
// intensityComputed); angle (VM, default 0, in turns); u32 warp-mode
// function when its ComputedFlag is 2; warp value (VM, default 0).
struct DirectionalWarpRecord {
    NodeRecordHeader header;
    uint8_t byte4;
    uint8_t zero[3];
    uint32_t inputNode;
    uint32_t intensityNode;
    static constexpr RecordBits<2, 0, 2> tiling{};
    static constexpr RecordBits<2, 2, 2> bitDepth{};
    static constexpr RecordBits<2, 4, 1> sizeComputed{};
    static constexpr RecordBits<3, 0, 2> angleMode{};
    static constexpr RecordBits<3, 2, 1> intensityComputed{};
    static constexpr RecordBits<3, 3, 1> kindBits{};
    static constexpr RecordBits<3, 4, 2> axisScaleMode{};
    static constexpr RecordBits<3, 6, 1> reservedPresent{};
    static constexpr RecordBits<3, 7, 1> withRegion{};
    static constexpr RecordBits<4, 0, 2> warpModeFlag{};
    static constexpr RecordBits<4, 2, 2> warpValueMode{};
};
static_assert(sizeof(DirectionalWarpRecord) == 16);

// --- Kinds 26, 27: Sharpen --------------------------------------------------
// Variable part from rec+12: generic items; axis scale; intensity (VM,
// default 1.0); u32 alpha-flag function when its ComputedFlag is 2.
struct SharpenRecord {
    NodeRecordHeader header;
    uint8_t alphaFlag; // ComputedFlag in bits 0-1
    uint8_t zero[3];
    uint32_t inputNode;
    static constexpr RecordBits<2, 0, 2> tiling{};
    static constexpr RecordBits<2, 2, 2> bitDepth{};
    static constexpr RecordBits<2, 4, 1> sizeComputed{};
    static constexpr RecordBits<3, 1, 2> intensityMode{};
    static constexpr RecordBits<3, 3, 2> kindBits{};
    static constexpr RecordBits<3, 5, 2> axisScaleMode{};
    static constexpr RecordBits<3, 7, 1> withRegion{};
    static constexpr RecordBits<4, 0, 2> alphaFlagBits{};
};
static_assert(sizeof(SharpenRecord) == 12);

// --- Kind 29: Hsl -----------------------------------------------------------
// Variable part from rec+8: generic items; hue, saturation, lightness (VM
// each, default 0.5).
struct HslRecord {
    NodeRecordHeader header;
    uint32_t inputNode;
    static constexpr RecordBits<2, 0, 2> kindBits{};
    static constexpr RecordBits<2, 2, 2> bitDepth{};
    static constexpr RecordBits<2, 4, 1> sizeComputed{};
    static constexpr RecordBits<3, 1, 2> lightnessMode{};
    static constexpr RecordBits<3, 3, 2> saturationMode{};
    static constexpr RecordBits<3, 5, 2> hueMode{};
    static constexpr RecordBits<3, 7, 1> withRegion{};
};
static_assert(sizeof(HslRecord) == 8);

// --- Kinds 30, 31: Levels ---------------------------------------------------
// Variable part from rec+8: generic items; input low and input high (always
// stored: inline, or u32 function when computed); input mid (default 0.5);
// output low (default 0); output high (default 1.0). Each is four f32 for
// the colour kind and one f32 for the grey kind.
struct LevelsRecord {
    NodeRecordHeader header;
    uint32_t inputNode;
    static constexpr RecordBits<2, 0, 1> inputLowComputed{};
    static constexpr RecordBits<2, 1, 1> withRegion{};
    static constexpr RecordBits<2, 2, 2> bitDepth{};
    static constexpr RecordBits<2, 4, 1> sizeComputed{};
    static constexpr RecordBits<3, 0, 1> clamp{};
    static constexpr RecordBits<3, 1, 2> outputHighMode{};
    static constexpr RecordBits<3, 3, 2> outputLowMode{};
    static constexpr RecordBits<3, 5, 2> inputMidMode{};
    static constexpr RecordBits<3, 7, 1> inputHighComputed{};
};
static_assert(sizeof(LevelsRecord) == 8);

// --- Kinds 32, 33: Bitmap ---------------------------------------------------
// With hostImage, four inline f32 (the image rectangle) follow the fixed
// words; then generic items only.
struct BitmapRecord {
    NodeRecordHeader header;
    uint32_t source; // hostImage: value slot of the image input; else piece index (0xFFFFFFFF none)
    static constexpr RecordBits<2, 0, 2> bitmapLayout{};
    static constexpr RecordBits<2, 2, 1> sizeComputed{};
    static constexpr RecordBits<2, 3, 1> hostImage{};
    static constexpr RecordBits<2, 4, 1> withRegion{};
    static constexpr RecordBits<3, 0, 6> bitmapFormat{};
    static constexpr RecordBits<3, 6, 2> bitDepth{};
    static constexpr uint32_t kJpegPieceFormatBit = 4;
};
static_assert(sizeof(BitmapRecord) == 8);

// --- Kinds 34, 35: Text -----------------------------------------------------
// Variable part from rec+16: generic items; the background (u32 input node
// when its VM is 3; colour kind VM of four f32, default 0, 0, 0, 1; grey
// kind VM scalar, default 0, into R, G, B with alpha 1); text colour (colour
// kind VM colour, default white; grey kind VM scalar, default 1, alpha 1);
// transform (VM of four f32, default 1, 0, 0, 1); position (VM of two f32,
// default 0, 0); size (VM, default 0.25); u32 alignment function when the
// alignment code is 3.
struct TextRecord {
    NodeRecordHeader header;
    uint8_t byte4;
    uint8_t zero;
    uint16_t fontFace;
    uint32_t text; // value slot when textFromInput, else offset of a TextCodePoints block (0 = no text)
    uint32_t font; // value slot when fontFromInput, else offset of a FontBlock (0 = no font)
    static constexpr RecordBits<2, 0, 1> sizeComputed{};
    static constexpr RecordBits<2, 1, 1> withRegion{};
    static constexpr RecordBits<2, 3, 2> bitDepth{};
    static constexpr RecordBits<3, 0, 2> positionMode{};
    static constexpr RecordBits<3, 2, 2> transformMode{};
    static constexpr RecordBits<3, 4, 2> textColorMode{};
    static constexpr RecordBits<3, 6, 2> backgroundMode{}; // 3: the background is an input node
    static constexpr RecordBits<4, 0, 2> tiling{};
    static constexpr RecordBits<4, 2, 1> fontFromInput{};
    static constexpr RecordBits<4, 3, 1> textFromInput{};
    static constexpr RecordBits<4, 4, 2> alignment{}; // 0-2; 3 = computed
    static constexpr RecordBits<4, 6, 2> sizeMode{};
    static constexpr uint32_t kComputedAlignment = 3;
};
static_assert(sizeof(TextRecord) == 16 && offsetof(TextRecord, fontFace) == 6 && offsetof(TextRecord, text) == 8);

// A text block: the count, then that many u32 code points.
struct TextCodePoints {
    uint32_t count;
};
// A font block: the font's id (its cache key), the byte count of the font
// file, then the font file's bytes.
struct FontBlock {
    uint32_t fontId;
    uint32_t byteCount;
};
static_assert(sizeof(TextCodePoints) == 4 && sizeof(FontBlock) == 8);

// --- Kind 37: NormalMap -----------------------------------------------------
// Variable part from rec+12: generic items; axis scale; intensity (VM,
// default 1.0); u32 flip-y function when the flip code is 3; u32
// height-to-alpha function when its ComputedFlag is 2.
struct NormalMapRecord {
    NodeRecordHeader header;
    uint8_t heightToAlpha; // ComputedFlag in bits 0-1
    uint8_t zero[3];
    uint32_t inputNode;
    static constexpr RecordBits<2, 0, 2> tiling{};
    static constexpr RecordBits<2, 2, 2> bitDepth{};
    static constexpr RecordBits<2, 4, 1> sizeComputed{};
    // 0: no flip, unset; 1: no flip, set; 2: flip, set; 3: computed, set.
    static constexpr RecordBits<3, 0, 2> flipYCode{};
    static constexpr RecordBits<3, 2, 2> intensityMode{};
    static constexpr RecordBits<3, 4, 2> axisScaleMode{};
    static constexpr RecordBits<3, 6, 1> withRegion{};
    static constexpr RecordBits<3, 7, 1> kindBits{};
    static constexpr RecordBits<4, 0, 2> heightToAlphaFlag{};
    static constexpr uint32_t kComputedFlipY = 3;
};
static_assert(sizeof(NormalMapRecord) == 12);

// --- Kinds 38, 39: AxisLookup -----------------------------------------------
// Variable part from rec+12: generic items; lookup position (VM, default 0).
struct AxisLookupRecord {
    NodeRecordHeader header;
    uint32_t firstInputNode;
    uint32_t secondInputNode;
    static constexpr RecordBits<2, 0, 2> kindBits{};
    static constexpr RecordBits<2, 2, 2> bitDepth{};
    static constexpr RecordBits<2, 4, 1> sizeComputed{};
    static constexpr RecordBits<3, 3, 1> lookupAxis{};
    static constexpr RecordBits<3, 4, 2> lookupPositionMode{};
    static constexpr RecordBits<3, 6, 1> lookupFlag{};
    static constexpr RecordBits<3, 7, 1> withRegion{};
};
static_assert(sizeof(AxisLookupRecord) == 12);

// --- Kinds 40, 41: PixelProgram ---------------------------------------------
// No region. From rec+4: the size function when sizeComputed; u32 program
// (offset of the node's NativeFunction, or of its shader record in GPU
// binaries); when valueOutputsPresent, u32 n and n u32 entries; when
// seedComputed, u32 offset of the seed function.
struct PixelProgramRecord {
    NodeRecordHeader header;
    static constexpr RecordBits<2, 0, 1> valueOutputsPresent{};
    static constexpr RecordBits<2, 1, 1> seedComputed{};
    static constexpr RecordBits<2, 2, 2> bitDepth{};
    static constexpr RecordBits<2, 4, 1> sizeComputed{};
    static constexpr RecordBits<3, 5, 3> outputForm{}; // 0 image; n > 0 value program of n words
};
static_assert(sizeof(PixelProgramRecord) == 4);

// --- Dynamic shader records ---------------------------------------------------
// The fragment shader of a pixel program on a GLSL target: its own block,
// which the node record's program word names by offset. The head, then on
// the Vulkan flavour the marker block, then the ASCII text, one to four
// zero bytes (at least one; the record length becomes a multiple of 4),
// U uniform words, S texture words and the u32 offset of the program's
// NativeFunction that the engine runs instead when the shader cannot be
// built. textLength counts from byte 32 (the marker block included) to the
// end of the text; the word tables start at dynamicShaderTablesAt.
struct DynamicShaderRecordHead {
    uint32_t usesSeed; // 1: the shader reads uniform "useed"
    uint32_t uniformCount; // U
    uint32_t textureCount; // S
    uint8_t digest[16]; // ShaderDigest of bytes 32 to the end of the zero padding
    uint32_t textLength;
};
static_assert(sizeof(DynamicShaderRecordHead) == 32);
static_assert(offsetof(DynamicShaderRecordHead, uniformCount) == 4);
static_assert(offsetof(DynamicShaderRecordHead, textureCount) == 8);
static_assert(offsetof(DynamicShaderRecordHead, digest) == 12);
static_assert(offsetof(DynamicShaderRecordHead, textLength) == 28);

// Vulkan flavour (GLSL 450) only, right after the head.
struct DynamicShaderVulkanBlock {
    uint32_t marker; // kDynamicShaderMarker
    uint32_t uniformBlockSize; // std140 bytes of the uniform block; 0 without one
    uint32_t textureCount; // S again
};
static_assert(sizeof(DynamicShaderVulkanBlock) == 12);

inline constexpr uint32_t kDynamicShaderMarker = 0x44594E53; // "SNYD"

constexpr uint32_t dynamicShaderTablesAt(uint32_t textLength) {
    return uint32_t(sizeof(DynamicShaderRecordHead)) + ((textLength + 4) & ~3u);
}

// A uniform word: the DynamicValueBlock word that holds the value, its
// lane count (1-4) and its value class.
enum ShaderUniformClass : uint32_t { ShaderUniformClass_Float = 1, ShaderUniformClass_Uint = 2, ShaderUniformClass_Bool = 3 };

struct ShaderUniformWord {
    static constexpr uint32_t kSlotMask = 0xFFFF; // bits 0-15; the layout's 16-bit fix-ups land here
    static constexpr uint32_t kLanesShift = 16; // bits 16-23
    static constexpr uint32_t kClassShift = 24; // bits 24-31

    static constexpr uint32_t make(uint32_t slot, uint32_t lanes, uint32_t valueClass) {
        return (slot & kSlotMask) | (lanes & 0xFF) << kLanesShift | (valueClass & 0xFF) << kClassShift;
    }
    static constexpr uint32_t slot(uint32_t word) { return word & kSlotMask; }
    static constexpr uint32_t lanes(uint32_t word) { return (word >> kLanesShift) & 0xFF; }
    static constexpr uint32_t valueClass(uint32_t word) { return word >> kClassShift; }
};
static_assert(ShaderUniformWord::make(0x12, 3, 1) == 0x01030012);

// How a GPU function samples an image: the usage word the compiler
// collects per texture. A texture word of the record is (usage >> 1) &
// 0x1F: bits 0-1 nearest and bilinear, bits 2-3 wrap and clamp, bit 4
// grey (the texel is weighed into one value).
enum TextureUsage : uint32_t {
    TextureUsage_Nearest = 2,
    TextureUsage_Bilinear = 4,
    TextureUsage_Wrap = 8,
    TextureUsage_Clamp = 16,
    TextureUsage_Grey = 32,
};

constexpr uint32_t shaderTextureWord(uint32_t usage) { return (usage >> 1) & 0x1F; }
static_assert(shaderTextureWord(TextureUsage_Bilinear | TextureUsage_Clamp | TextureUsage_Grey) == 0x1A);

// --- Kinds 42, 43: Distance -------------------------------------------------
// The second input node word is present only with secondInput; the variable
// part follows the last input word: generic items; axis scale; distance
// (VM, default 10.0); u32 mode function when the mode code is 7.
struct DistanceRecord {
    NodeRecordHeader header;
    uint8_t modeByte; // bits 0-2: the distance mode code, 7 = computed
    uint8_t zero[3];
    uint32_t inputNode;
    static constexpr RecordBits<2, 0, 2> tiling{};
    static constexpr RecordBits<2, 2, 2> bitDepth{};
    static constexpr RecordBits<2, 4, 1> sizeComputed{};
    static constexpr RecordBits<3, 0, 2> distanceValueMode{};
    static constexpr RecordBits<3, 2, 1> secondInput{};
    static constexpr RecordBits<3, 3, 1> distanceFlag{};
    static constexpr RecordBits<3, 4, 2> axisScaleMode{};
    static constexpr RecordBits<3, 7, 1> withRegion{};
    static constexpr RecordBits<4, 0, 3> modeCode{};
    static constexpr uint32_t kComputedMode = 7;
};
static_assert(sizeof(DistanceRecord) == 12);

// --- Kinds 44, 45: Curve ----------------------------------------------------
// Variable part from rec+16: generic items only. The curve data holds, for
// each curve in turn (1 for the grey kind, 5 for the colour kind), a u32
// point count and that many CurvePoints.
struct CurveRecord {
    NodeRecordHeader header;
    uint32_t inputNode;
    uint32_t curveParam;
    uint32_t curveData; // offset of the curve data
    static constexpr RecordBits<2, 0, 2> kindBits{};
    static constexpr RecordBits<2, 2, 2> bitDepth{};
    static constexpr RecordBits<2, 4, 1> sizeComputed{};
    static constexpr RecordBits<3, 5, 1> tableOutput{};
    static constexpr RecordBits<3, 6, 1> curveFlag{};
    static constexpr RecordBits<3, 7, 1> withRegion{};
};
static_assert(sizeof(CurveRecord) == 16);

// One point of a curve with its Bezier handles: the segment between points
// k and k + 1 has x control values (x_k, outX_k, inX_k+1, x_k+1) and y
// control values (y_k, outY_k, inY_k+1, y_k+1).
struct CurvePoint {
    float x, y;
    float inX, inY;
    float outX, outY;
};
static_assert(sizeof(CurvePoint) == 24 && offsetof(CurvePoint, inX) == 8 && offsetof(CurvePoint, outY) == 20);

constexpr uint32_t curveCountOfKind(uint32_t kind) { return isColorKind(kind) ? 5 : 1; }

// ---------------------------------------------------------------------------
// Direct3D shader record: the block a pixel program's record refers to on
// the Direct3D 10/11 targets. A 12-byte head, a complete shader container
// (pixel shader model 4.0) whose program reads the texture coordinate v0.xy,
// writes o0 and takes its numbers from constant buffer 0, then one u32 row
// entry per constant-buffer row telling the engine where the row's value
// comes from. The fixed part is this record; the shader chunk's token
// stream follows it and the row entries follow the container.

inline constexpr uint32_t kDxbcMagic = 0x43425844; // "DXBC"
inline constexpr uint32_t kDxbcInputSignatureTag = 0x4E475349; // "ISGN"
inline constexpr uint32_t kDxbcOutputSignatureTag = 0x4E47534F; // "OSGN"
inline constexpr uint32_t kDxbcShaderChunkTag = 0x52444853; // "SHDR"
inline constexpr uint32_t kDxbcChunkCount = 3;
inline constexpr uint32_t kDxbcSignatureDataSize = 44;
inline constexpr uint32_t kDxbcFloat32Component = 3; // the signature elements' component type

struct DxbcContainerHeader {
    uint32_t magic; // kDxbcMagic
    uint8_t checksum[16]; // ShaderDigest of the container from byte 20 to its end
    uint32_t one; // 1
    uint32_t totalSize; // the container's bytes
    uint32_t chunkCount; // kDxbcChunkCount
    uint32_t chunkOffsets[kDxbcChunkCount]; // from the container's start: 44, 96, 148
};
static_assert(sizeof(DxbcContainerHeader) == 44 && offsetof(DxbcContainerHeader, one) == 20);

// A signature of one element: TEXCOORD0 (v0.xy) in, SV_Target0 (o0) out.
struct DxbcSignatureChunk {
    uint32_t tag;
    uint32_t dataSize; // kDxbcSignatureDataSize: from elementCount to the end
    uint32_t elementCount; // 1
    uint32_t elementTableOffset; // 8, from elementCount
    uint32_t nameOffset; // 32, from elementCount: the name
    uint32_t semanticIndex; // 0
    uint32_t systemValue; // 0
    uint32_t componentType; // kDxbcFloat32Component
    uint32_t registerIndex; // 0
    uint8_t mask; // 0x3 in, 0xF out
    uint8_t readWriteMask; // 0
    uint8_t zero[2];
    char name[12]; // zero-terminated, then 0xAB bytes
};
static_assert(sizeof(DxbcSignatureChunk) == 52 && offsetof(DxbcSignatureChunk, mask) == 36);

struct DxbcChunkHeader {
    uint32_t tag;
    uint32_t dataSize; // bytes after this header
};

struct DxbcShaderRecord {
    uint32_t samplingVariants; // DxbcSamplingVariant bits
    uint32_t constantRows; // 16-byte rows of constant buffer 0, one row entry each
    uint32_t containerSize; // from offset 12 to the end of the shader chunk
    DxbcContainerHeader container;
    DxbcSignatureChunk inputSignature;
    DxbcSignatureChunk outputSignature;
    DxbcChunkHeader shaderChunk;
    // The shader chunk's tokens follow: the version token, the stream's
    // length in tokens, the declarations, the instructions, ret.
};
static_assert(sizeof(DxbcShaderRecord) == 168);
static_assert(offsetof(DxbcShaderRecord, container) == 12 && offsetof(DxbcShaderRecord, inputSignature) == 56 &&
              offsetof(DxbcShaderRecord, outputSignature) == 108 && offsetof(DxbcShaderRecord, shaderChunk) == 160);

// The container's checksum covers the record from here to the end of the
// shader chunk (container bytes 20 on); the row entries are not covered.
inline constexpr uint32_t kDxbcChecksumStart = offsetof(DxbcShaderRecord, container) + 20;
inline constexpr uint32_t kDxbcChecksumOffset = offsetof(DxbcShaderRecord, container) + 4;

// samplingVariants: bits 0-3 the sampling variants the shader samples with
// (nearest wrap, bilinear wrap, nearest clamp, bilinear clamp), whose
// samplers are numbered s0, s1, ... in this order among the variants used;
// bit 4 the seed is read (row 0).
enum DxbcSamplingVariant : uint32_t {
    DxbcSamplingVariant_NearestWrap = 0x1,
    DxbcSamplingVariant_BilinearWrap = 0x2,
    DxbcSamplingVariant_NearestClamp = 0x4,
    DxbcSamplingVariant_BilinearClamp = 0x8,
    DxbcSamplingVariant_Seed = 0x10,
};

// Row entries, in row order: the seed; then per parameter row u16 word of
// the dynamic value block, u8 components, u8 value class; per input, local-
// and node-variable row u16 value slot (fix-ups of kinds 3, 4 and 5 fill
// it at layout), u8 components, u8 value class.
inline constexpr uint32_t kDxbcSeedRowEntry = 0x0001FFFF;
constexpr uint32_t makeDxbcRowEntry(uint32_t slotOrWord, uint32_t components, uint32_t valueClass) {
    return (slotOrWord & 0xFFFF) | (components & 0xFF) << 16 | (valueClass & 0xFF) << 24;
}
constexpr uint32_t dxbcRowSlot(uint32_t entry) { return entry & 0xFFFF; }
constexpr uint32_t dxbcRowComponents(uint32_t entry) { return (entry >> 16) & 0xFF; }
constexpr uint32_t dxbcRowValueClass(uint32_t entry) { return entry >> 24; }
static_assert(makeDxbcRowEntry(0xFFFF, 1, 0) == kDxbcSeedRowEntry);

// ---------------------------------------------------------------------------
// Cache mapping (KorvalithCacheMapping_): written by the linker, applied by
// the engine between two handles.
//   0   CacheMappingHeader
//   16  mapping section (mappingBytes): CacheMappingCounts, node pairs,
//       value pairs, drop list, constant-to-live records, live-to-constant
//       records
//   16 + mappingBytes  the link summary (summaryBytes)

inline constexpr uint8_t kCacheMappingMagic[4] = {'P', 'A', 'M', 'C'};
inline constexpr uint16_t kCacheMappingVersion = 1;

struct CacheMappingHeader {
    uint8_t magic[4];
    uint16_t reserved; // 0
    uint16_t version; // 1
    uint32_t mappingBytes; // 0 when no previous summary was accepted
    uint32_t summaryBytes;
};
static_assert(sizeof(CacheMappingHeader) == 16);
static_assert(offsetof(CacheMappingHeader, version) == 6 && offsetof(CacheMappingHeader, mappingBytes) == 8);

struct CacheMappingCounts {
    uint32_t nodePairs; // (new node, old node), ascending new index
    uint32_t valuePairs; // (new slot, old slot), ascending new slot
    uint32_t dropCount; // new node indices to recompute
    uint32_t constantToLiveBytes;
    uint32_t liveToConstantBytes;
};
static_assert(sizeof(CacheMappingCounts) == 20);

struct CacheMappingPair {
    uint32_t newIndex;
    uint32_t oldIndex;
};
static_assert(sizeof(CacheMappingPair) == 8);

// Head word of a constant-to-live record: old slot (bits 0-15), value word
// count c (bits 16-19), user count (bits 20-31, 4095 = every node); c value
// words and, below 4095, the users follow. A live-to-constant record's head
// has the new slot and c only.
inline constexpr uint32_t kCacheRecordSlotMask = 0xFFFF;
constexpr uint32_t cacheRecordSlot(uint32_t head) { return head & kCacheRecordSlotMask; }
constexpr uint32_t cacheRecordValueWords(uint32_t head) { return (head >> 16) & 15; }
constexpr uint32_t cacheRecordUsers(uint32_t head) { return head >> 20; }
constexpr uint32_t makeCacheRecordHead(uint32_t slot, uint32_t valueWords, uint32_t users) {
    return (slot & kCacheRecordSlotMask) | (valueWords & 15) << 16 | users << 20;
}
inline constexpr uint32_t kCacheRecordEveryUser = 4095;

} // namespace korvalith::binary
