// The assembly file format (.kvxasm), the linker's input: every record and
// every bit field of the container and of the node definitions, named once.
// The linker's readers and translation read through these names and the
// test-side assembly writer writes through them; no other code shifts or
// masks an assembly word. All values are little-endian.
//
//   0                     AssemblyHeader (28 bytes), then the optional words
//   first chunk offset    AssemblyChunkHead, E AssemblyEntryRecords, the data;
//                         further chunks follow one after another up to the
//                         one flagged last
//
// Data blocks (entries of type 1) are placed into the unpacked data at
// their destination; every offset inside a definition is an offset into it.
// A definition (type 2): DefinitionHead, O output UIDs, I InputDescriptors,
// then per state [two state words] and a StateRecord. A state's node list
// holds the offset of each node's definition: a node word followed by the
// words of its kind.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvalith::linker {

// A bit field of a 32-bit assembly word.
template <uint32_t Shift, uint32_t Width>
struct WordBits {
    static_assert(Width >= 1 && Shift + Width <= 32);
    static constexpr uint32_t shift = Shift;
    static constexpr uint32_t mask = Width == 32 ? ~0u : (1u << Width) - 1;

    static constexpr uint32_t get(uint32_t word) { return (word >> Shift) & mask; }
    // The value in its place, for writers that OR fields into a word.
    static constexpr uint32_t make(uint32_t value) { return (value & mask) << Shift; }
    static constexpr uint32_t set(uint32_t word, uint32_t value) { return (word & ~(mask << Shift)) | make(value); }
};

// --- Container ------------------------------------------------------------

inline constexpr char kAssemblyMagic[4] = {'K', 'V', 'A', 'M'};
// Versions 0 and 2 to 9 are read; 1 no longer is.
inline constexpr uint16_t kNewestAssemblyVersion = 9;
inline constexpr uint16_t kRetiredAssemblyVersion = 1;

struct AssemblyHeader {
    char magic[4];
    uint16_t unread0;
    uint16_t formatVersion;
    uint32_t unread1;
    uint32_t assemblyWord; // copied into every link unit of the assembly
    uint32_t declaredSize; // of the whole assembly
    uint32_t firstChunkOffset;
    uint32_t headerFlags; // HeaderFlags; the optional words they announce follow
};
static_assert(sizeof(AssemblyHeader) == 28);
static_assert(offsetof(AssemblyHeader, formatVersion) == 6 && offsetof(AssemblyHeader, assemblyWord) == 12);
static_assert(offsetof(AssemblyHeader, declaredSize) == 16 && offsetof(AssemblyHeader, firstChunkOffset) == 20);
static_assert(offsetof(AssemblyHeader, headerFlags) == 24);

// The optional words after the header, read in this order: one word for
// each of firstWord and secondWord, wordCount words, then with table a
// counted table. Bit 6 belongs both to wordCount and to table.
struct HeaderFlags {
    static constexpr WordBits<0, 1> firstWord{};
    static constexpr WordBits<1, 1> secondWord{};
    static constexpr WordBits<3, 4> wordCount{};
    static constexpr WordBits<6, 1> table{};
};

struct AssemblyChunkHead {
    uint32_t size; // the whole chunk: this head, the entry table and the data
    uint32_t info; // ChunkInfo
};
static_assert(sizeof(AssemblyChunkHead) == 8);

struct ChunkInfo {
    static constexpr WordBits<0, 16> entryCount{};
    static constexpr WordBits<16, 1> last{};
    static constexpr WordBits<17, 8> storage{}; // 0: the data is stored plainly
};

struct AssemblyEntryRecord {
    uint32_t dataOffset; // from the start of the chunk's data
    uint32_t typeWord; // EntryTypeWord
};
static_assert(sizeof(AssemblyEntryRecord) == 8);

enum AssemblyEntryType : uint32_t {
    AssemblyEntryType_None = 0, // also every unknown type
    AssemblyEntryType_DataBlock = 1,
    AssemblyEntryType_Definition = 2,
    AssemblyEntryType_Other = 3,
};

// The attributes are the type word with its type byte cleared.
struct EntryTypeWord {
    static constexpr WordBits<0, 8> type{};
    static constexpr uint32_t attributes(uint32_t word) { return word & ~(type.mask << type.shift); }
};

// Attributes of a data block: its destination in 512 KiB units.
inline constexpr uint64_t kDataBlockUnit = uint64_t(1) << 19;
struct DataBlockAttributes {
    static constexpr WordBits<8, 13> destinationUnit{};
};

// Attributes of a definition: bits 8-15 give the state count when bits 9-15
// are not all 0 (one state otherwise); when bits 8-15 are not 0, every state
// record starts with two state words.
struct DefinitionAttributes {
    static constexpr WordBits<8, 8> stateField{};
    static constexpr WordBits<9, 7> manyStates{};
    static constexpr uint32_t stateCount(uint32_t attributes) {
        return manyStates.get(attributes) == 0 ? 1 : stateField.get(attributes);
    }
    static constexpr bool hasStateWords(uint32_t attributes) { return stateField.get(attributes) != 0; }
};

// --- Definitions ----------------------------------------------------------

struct DefinitionHead {
    uint16_t outputCount;
    uint16_t inputCount;
};
static_assert(sizeof(DefinitionHead) == 4);

struct InputDescriptor {
    uint32_t typeWord; // InputTypeWord
    uint32_t uid;
};
static_assert(sizeof(InputDescriptor) == 8);

// The input's KorvalithIOType; 11 and above mark an input the link ignores.
struct InputTypeWord {
    static constexpr WordBits<0, 4> type{};
};

struct StateWords {
    uint32_t wordA;
    uint32_t wordB;
};
static_assert(sizeof(StateWords) == 8);

struct StateRecord {
    uint32_t nodeCount;
    uint32_t nodeListOffset; // nodeCount u32 offsets of node definitions
    uint32_t outputTableOffset; // one OutputTableEntry per output UID
    uint32_t defaultsOffset; // the inputs' default value words, in input order
};
static_assert(sizeof(StateRecord) == 16);

struct OutputTableEntry {
    uint32_t outputWord; // OutputWord
    uint32_t nodeIndex; // within the state
};
static_assert(sizeof(OutputTableEntry) == 8);

// A typed output's type is its KorvalithIOType; an untyped output, or a
// typed one of type 5, is an image with a format word and a dynamic-size flag.
struct OutputWord {
    static constexpr WordBits<0, 4> type{};
    static constexpr WordBits<0, 16> formatWord{}; // pixel format << 4 | mip count
    static constexpr WordBits<4, 12> pixelFormat{};
    static constexpr WordBits<0, 4> mipCount{};
    static constexpr WordBits<16, 1> dynamicSize{};
    static constexpr WordBits<17, 1> typed{};
};

// Image inputs carry four default words from this version on, none before.
inline constexpr uint32_t kFirstImageDefaultsVersion = 8;

// --- Node words -----------------------------------------------------------

// The bits every node word has. kindBits: where a kind has option bits,
// the two at 18-19 (a kind with one option bit has kindFlag, bit 19).
struct NodeWord {
    static constexpr WordBits<0, 8> kind{}; // FilterKind
    static constexpr WordBits<8, 4> log2Width{};
    static constexpr WordBits<12, 4> log2Height{};
    static constexpr WordBits<16, 1> sizeComputed{}; // a size function follows in the generic items
    static constexpr WordBits<17, 1> withRegion{}; // a region follows in the generic items
    static constexpr WordBits<18, 2> kindBits{};
    static constexpr WordBits<19, 1> kindFlag{};
    static constexpr WordBits<20, 2> bitDepth{};
    static constexpr WordBits<22, 2> seedDefinition{}; // SeedDefinition
};

// What the generic items start with.
enum SeedDefinition : uint32_t {
    SeedDefinition_None = 0,
    SeedDefinition_Constant = 1, // a seed word follows
    SeedDefinition_Function = 2, // a seed function reference follows
};

// A node word with the given kind and log2 sizes; other fields are ORed in
// with their make().
constexpr uint32_t makeNodeWord(uint32_t kind, uint32_t log2Width, uint32_t log2Height) {
    return NodeWord::kind.make(kind) | NodeWord::log2Width.make(log2Width) | NodeWord::log2Height.make(log2Height);
}

// A value mode of a definition (2 bits): 0 the default, nothing follows; 1
// the constant's words follow; 2 a function reference follows; 3 for colour
// items of colour kinds one word of four bytes R, G, B, A follows, for
// scalar items nothing. The same codes as the record's ValueMode.

// The per-kind fields of node words (bits 24-31, and 18-19 where a kind
// reads them otherwise) and of the kinds' first definition words.

// Bits 24-27 of the kinds that read their input through an axis scale:
// warps, emboss, blurs, directional warps, sharpen, normal maps and
// distances.
struct ScaledNodeWord : NodeWord {
    static constexpr WordBits<24, 2> tiling{};
    static constexpr WordBits<26, 2> axisScaleMode{};
};

// Kinds 0, 1 of version 8 and later.
struct GradientMapNodeWord : NodeWord {
    static constexpr WordBits<24, 2> gradientMode{}; // 2: a smoothness word follows
    static constexpr WordBits<26, 1> floatKeys{};
    static constexpr WordBits<27, 1> gradientFlag{};
};
// Kinds 0, 1 before version 8: the keys are rewritten into the current
// layout (keyLayout: bit 0 every key ends with a field that is dropped,
// otherwise a zero field is added; bit 1 float keys).
inline constexpr uint32_t kFirstCurrentGradientVersion = 8;
struct OldGradientMapNodeWord : NodeWord {
    static constexpr WordBits<24, 2> keyLayout{};
    static constexpr WordBits<24, 1> dropsTrailingField{};
    static constexpr WordBits<25, 1> floatKeys{};
    static constexpr WordBits<26, 1> gradientFlag{};
};

// Kinds 2, 3: the first word.
struct BlendWord {
    static constexpr WordBits<0, 4> blendMode{};
    static constexpr WordBits<4, 2> opacityMode{}; // 3: a mask node follows instead
    static constexpr WordBits<6, 2> cropMode{}; // BlendCropMode
    static constexpr WordBits<8, 1> flag{};
    static constexpr WordBits<9, 2> maskedOpacityMode{}; // the opacity's mode when a mask is present
    static constexpr WordBits<11, 2> alphaMode{};
    static constexpr uint32_t kMaskPresent = 3;
};

// Kinds 4, 5.
struct Transform2DNodeWord : NodeWord {
    static constexpr WordBits<24, 2> tiling{};
};
struct Transform2DWord {
    static constexpr WordBits<0, 5> filterLevel{};
    static constexpr WordBits<5, 1> transformFlag{};
    static constexpr WordBits<6, 3> matrixMode{};
    static constexpr WordBits<9, 8> scaleExponentY{}; // signed
    static constexpr WordBits<17, 8> scaleExponentX{}; // signed
    static constexpr WordBits<25, 3> offsetMode{};
    static constexpr WordBits<28, 3> backgroundMode{};
    static constexpr uint32_t kDiagonalMatrixMode = 3; // two inline words, the diagonal
    static constexpr uint32_t kFirstExponentOffsetMode = 4; // 4-7: one word of two exponents
};

// Kind 6.
struct GrayscaleNodeWord : NodeWord {
    static constexpr WordBits<24, 2> channelWeightsMode{};
    static constexpr WordBits<26, 2> extraWeightMode{};
    static constexpr WordBits<28, 1> grayscaleFlag{};
};

// Kinds 8, 9: the first word (w0); the root entry's reference follows it,
// then `tableLength` node-table words.
struct PatternNodeWord : NodeWord {
    static constexpr WordBits<24, 2> tiling{};
};
struct PatternWord {
    static constexpr WordBits<0, 2> backgroundMode{}; // 3: a background node follows
    static constexpr WordBits<2, 2> valueAMode{};
    static constexpr WordBits<4, 2> valueBMode{};
    static constexpr WordBits<6, 2> rangeAMode{};
    static constexpr WordBits<8, 2> rangeBMode{};
    static constexpr WordBits<10, 22> tableLength{};
    static constexpr WordBits<26, 1> patternFlag2{}; // shares its bit with the table length
};
// The first word of a pattern entry; the kind's words follow.
struct PatternEntryWord {
    static constexpr WordBits<0, 3> kind{}; // PatternRecordClass; 4-7: no entry
    static constexpr WordBits<3, 1> relativeSeed{}; // clear: the entry's seed replaces the walk's
    static constexpr WordBits<4, 2> seedDefinition{}; // SeedDefinition
};
// Instances (kind 0): with any of the value modes, the seed definition or
// the extra word's index mode, a parameter data reference follows (and the
// extra word before it); then the children's references.
struct PatternInstanceWord : PatternEntryWord {
    static constexpr WordBits<6, 2> indexMode{}; // 1 a shape, 2 an image of the node table
    static constexpr WordBits<8, 8> tableIndex{};
    static constexpr WordBits<16, 2> childCode{}; // 1: four children, 2: one, else none
    static constexpr WordBits<16, 1> fourChildren{};
    static constexpr WordBits<18, 1> group{};
    static constexpr WordBits<19, 2> colourMode{};
    static constexpr WordBits<21, 2> positionMode{};
    static constexpr WordBits<23, 2> boxOffsetMode{};
    static constexpr WordBits<25, 2> scaleMode{};
    static constexpr WordBits<25, 4> transformModes{}; // scale and rotation
    static constexpr WordBits<27, 2> rotationMode{};
    static constexpr WordBits<29, 2> shapeParameterMode{};
    static constexpr WordBits<19, 12> valueModes{};
    static constexpr WordBits<31, 1> extraWord{};
};
struct PatternInstanceExtraWord {
    static constexpr WordBits<0, 2> imageIndexMode{};
    static constexpr WordBits<2, 2> sampling{}; // the group's bits 2-3
    static constexpr WordBits<4, 1> premultiplied{}; // the group's bit 1
};
// Choices (kind 1): seed, two children, then the value (a function when 2 or
// 3, else the constant itself). Picks (kind 2): seed, value, children.
// Repeats (kind 3): the count, the repeated child, a leading child.
struct PatternChoiceWord : PatternEntryWord {
    static constexpr WordBits<6, 2> value{};
};
struct PatternPickWord : PatternEntryWord {
    static constexpr WordBits<6, 2> valueMode{}; // 1: one constant word
    static constexpr WordBits<7, 1> computed{};
    static constexpr WordBits<8, 16> childCount{};
};
struct PatternRepeatWord : PatternEntryWord {
    static constexpr WordBits<6, 1> leadingChild{};
    static constexpr WordBits<7, 1> computed{};
    static constexpr WordBits<8, 20> count{};
    static constexpr WordBits<16, 12> countHigh{}; // not 0: the count is too large for the record's byte
};

// Kinds 10, 11.
struct VectorDrawingNodeWord : NodeWord {
    static constexpr WordBits<24, 1> drawingFromInput{}; // an input reference instead of a data reference
    static constexpr WordBits<25, 2> backgroundMode{}; // 3: a background node follows
};

// A command of a drawing's command list (blend crops, vector drawings); its
// payload follows it, and a command of type 0 ends the list.
struct DrawingCommandWord {
    static constexpr WordBits<0, 3> type{}; // the DrawingOpcode of the record's command
    static constexpr WordBits<3, 29> operand{}; // the point or key count; the colour of a colour command
    static constexpr WordBits<6, 8> shape{}; // of a gradient fill
    static constexpr WordBits<3, 3> variant{}; // of a gradient fill
};
inline constexpr uint32_t kAssemblyGradientKeyBytes = 8;

// Kinds 12, 13.
struct UniformColorNodeWord : NodeWord {
    static constexpr WordBits<24, 2> colorMode{};
};

// Kinds 14, 15; from version 9 a word whose bits 0-1 are the warp mode's
// ComputedFlag follows the node word.
inline constexpr uint32_t kFirstWarpModeVersion = 9;
struct WarpNodeWord : ScaledNodeWord {
    static constexpr WordBits<28, 1> reservedPresent{}; // eight reserved bytes follow the axis scale
    static constexpr WordBits<29, 2> intensityMode{};
    // The intensity mode with bit 31: the node's parameters count as
    // computed when these three bits read 2.
    static constexpr WordBits<29, 3> intensityCode{};
};
struct WarpModeWord {
    static constexpr WordBits<0, 2> warpModeFlag{};
};

// Kinds 16, 17 (a ScaledNodeWord): the first word.
struct EmbossWord {
    static constexpr WordBits<0, 1> reservedPresent{};
    static constexpr WordBits<1, 2> intensityMode{};
    static constexpr WordBits<3, 2> lightAngleMode{};
    static constexpr WordBits<5, 2> highlightColorMode{};
    static constexpr WordBits<7, 2> shadowColorMode{};
};

// Kinds 18, 19, 20, 21, 22, 23: the blurs.
struct BlurNodeWord : ScaledNodeWord {
    static constexpr WordBits<28, 2> intensityMode{}; // kinds 20, 21
};
// The first word of slope blurs and directional blurs.
struct BlurModesWord {
    static constexpr WordBits<0, 2> intensityMode{};
    static constexpr WordBits<2, 2> angleMode{};
};

// Kinds 24, 25 (a ScaledNodeWord): the first word.
struct DirectionalWarpWord {
    static constexpr WordBits<0, 1> reservedPresent{};
    static constexpr WordBits<1, 2> intensityMode{};
    static constexpr WordBits<3, 2> angleMode{};
    static constexpr WordBits<5, 2> warpModeFlag{};
    static constexpr WordBits<7, 2> warpValueMode{};
};

// Kinds 26, 27.
struct SharpenNodeWord : ScaledNodeWord {
    static constexpr WordBits<28, 2> intensityMode{};
    static constexpr WordBits<30, 2> alphaFlag{}; // a ComputedFlag
};

// Kind 29.
struct HslNodeWord : NodeWord {
    static constexpr WordBits<24, 2> hueMode{};
    static constexpr WordBits<26, 2> saturationMode{};
    static constexpr WordBits<28, 2> lightnessMode{};
};

// Kinds 30, 31: the first word.
struct LevelsWord {
    static constexpr WordBits<0, 2> inputLowMode{};
    static constexpr WordBits<2, 2> inputHighMode{};
    static constexpr WordBits<4, 2> inputMidMode{};
    static constexpr WordBits<6, 2> outputLowMode{};
    static constexpr WordBits<8, 2> outputHighMode{};
    static constexpr WordBits<10, 1> noClamp{};
};

// Kinds 32, 33. The format's bits are also read as the node's compositing
// count where the node size is limited.
struct BitmapNodeWord : NodeWord {
    static constexpr WordBits<24, 6> format{}; // BitmapPixelFormat; 0 a host image input
};

// Kinds 34, 35: the first word; the font face index follows it.
struct TextNodeWord : NodeWord {
    static constexpr WordBits<24, 2> tiling{};
};
struct TextWord {
    static constexpr WordBits<0, 1> fontFromInput{};
    static constexpr WordBits<1, 1> textFromInput{};
    static constexpr WordBits<2, 2> backgroundMode{};
    static constexpr WordBits<4, 2> textColorMode{};
    static constexpr WordBits<6, 2> positionMode{};
    static constexpr WordBits<8, 2> sizeMode{};
    static constexpr WordBits<10, 2> transformMode{};
    static constexpr WordBits<12, 2> alignment{};
};

// Kind 37 (a ScaledNodeWord), its first word; before version 5 there is no height-to-alpha mode (it reads 1).
inline constexpr uint32_t kFirstHeightToAlphaVersion = 5;
struct NormalMapWord {
    static constexpr WordBits<0, 2> intensityMode{};
    static constexpr WordBits<2, 2> flipMode{}; // 0 no flip, 1 flip, 2 computed, 3 left unset
    static constexpr WordBits<4, 2> heightToAlphaMode{};
};

// Kinds 38, 39.
struct AxisLookupNodeWord : NodeWord {
    static constexpr WordBits<24, 1> lookupFlag{};
    static constexpr WordBits<25, 2> lookupPositionMode{};
    static constexpr WordBits<27, 1> lookupAxis{};
};

// Kinds 40, 41: the first word.
struct PixelProgramWord {
    static constexpr WordBits<0, 16> nodeTableLength{};
    static constexpr WordBits<16, 3> outputForm{};
};

// Kinds 42, 43 (a ScaledNodeWord): the first word.
struct DistanceWord {
    static constexpr WordBits<0, 1> secondInput{};
    static constexpr WordBits<1, 1> distanceFlag{};
    static constexpr WordBits<2, 2> distanceValueMode{};
    static constexpr WordBits<4, 3> modeCode{}; // 7: a mode function follows
};

// Kinds 44, 45.
struct CurveNodeWord : NodeWord {
    static constexpr WordBits<24, 1> curveFlag{};
    static constexpr WordBits<25, 1> tableOutput{};
};

} // namespace korvalith::linker
