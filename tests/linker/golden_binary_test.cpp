// The bytes the linker writes, kept: every engine binary and cache mapping
// of a representative set of links (every node kind the linker translates,
// old assembly versions, pieces, drawings, fonts, graph edits, created
// outputs, connections, deduplication settings, targets, packages and a
// relink against a previous mapping) must equal its golden file under
// tests/linker/golden byte for byte. A change of the linker's structure
// keeps them; a deliberate change of the format rewrites them with
//   KORVALITH_UPDATE_GOLDEN=1 build/test/bin/linker_golden_tests
// and the diff of the golden files shows what changed.
#include "korvalith/linker_api.h"
#include "tests/support/assembly_writer.h"
#include "tests/support/function_graph_writer.h"
#include "tests/support/package_fixture.h"
#include "korvalith_test_paths.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvalith::testing {
namespace {

// --- Node definitions ----------------------------------------------------

constexpr uint32_t nodeWord(uint32_t kind, uint32_t log2Width, uint32_t log2Height, uint32_t bits = 0) {
    // The fields are shifted into place without a mask: kind in bits 0 to 7, log2 width in 8 to
    // 11, log2 height in 12 to 15, everything else through bits. nodeWord(13, 2, 1) is 0x120D, a
    // node 4 wide and 2 high. A log2 size above 15 would spill into the next field.
    return kind | log2Width << 8 | log2Height << 12 | bits;
}
// The value may be wider than one bit: bit(24, 3) sets bits 24 and 25, so neighbouring fields in
// one node word must leave room for it.
constexpr uint32_t bit(uint32_t position, uint32_t value = 1) { return value << position; }
// The nodes below that set this flag also carry the two region words among their parameters, so
// add or remove the flag and the words together.
constexpr uint32_t kWithRegion = 1u << 17;
// Parameter lists hold 32-bit words, so a float enters them as its bit pattern beside indexes,
// references and mode words.
uint32_t f(float value) { return f32Bits(value); }

// A source has no parameters and reads no other node, so it can stand first in a graph. Without a
// log2 height it is one pixel high.
NodeSpec source(bool colour, uint32_t log2Width, uint32_t log2Height = 0) {
    return {nodeWord(colour ? 13 : 12, log2Width, log2Height), {}};
}

// Builds an assembly of one graph with one state. Each entry of outputNodes is an index into
// nodes, and blobs must be the bytes for which the data references inside those nodes were
// computed.
Bytes assemblyOf(const std::vector<NodeSpec>& nodes, const std::vector<uint32_t>& outputNodes,
                 const std::vector<InputSpec>& inputs = {}, Bytes blobs = {}, uint16_t version = 9,
                 uint32_t firstOutputUid = 1) {
    GraphSpec graph;
    graph.states = {StateSpec{0, 0xFFFFFFFF, nodes}};
    // UIDs run on from firstOutputUid in the order of outputNodes: range(3, 9) with 500 gives
    // nodes 3 to 8 the UIDs 500 to 505. Assemblies pushed into one link take separate starts, such
    // as 1, 200 and 300, to keep their outputs apart.
    for (size_t i = 0; i < outputNodes.size(); ++i)
        graph.outputs.push_back({firstOutputUid + uint32_t(i), imageOutput(0x23), outputNodes[i]});
    graph.inputs = inputs;
    AssemblySpec described{version, 0x5A17, {graph}};
    described.blobs = std::move(blobs);
    return writeAssembly(described);
}

// The end is excluded, so range(3, 6) gives 3, 4, 5, and a first at or above the end gives an
// empty list.
std::vector<uint32_t> range(uint32_t first, uint32_t end) {
    std::vector<uint32_t> values;
    for (uint32_t value = first; value < end; ++value) values.push_back(value);
    return values;
}

// Nodes 0-2 are sources the others read: grey, colour, colour. Every other
// node is a filter of a kind the linker translates from its own words.
std::vector<NodeSpec> filterNodes() {
    // The four 16-bit halves are 1, 2, 3 and 4, all different, so exchanged halves or words can be
    // told apart in the written bytes.
    const uint32_t region[2] = {0x00020001, 0x00040003};
    const uint32_t blendMasked = 13 | 3 << 4 | 1 << 6 | 1 << 8 | 1 << 9 | 3 << 11;
    const uint32_t blendPlain = 0 | 1 << 4 | 3 << 11;
    // Mode words and parameter lists belong together: the plain word 31 is used with just an input
    // index in connectionConsumer, while transformGrey adds 5u << 28 and one float more. Change
    // the bits and the list in the same edit.
    const uint32_t transformColour = 31 | 1 << 5 | 1 << 6 | 0x02 << 9 | 0xFE << 17 | 4 << 25 | 3u << 28;
    const uint32_t transformGrey = 31 | 5u << 28;
    const uint32_t transformDiagonal = 31 | 3 << 6 | 1 << 25 | 1u << 28;
    // Positions matter. Parameters name nodes by index, and the cases select outputs with ranges
    // such as 3 to 8, so a node inserted in the middle shifts both references and output UIDs. A
    // new kind is best appended, which still changes the golden files of the cases that output the
    // whole list.
    return {
        source(false, 1),
        source(true, 2),
        source(true, 3),
        {nodeWord(3, 6, 6, kWithRegion | bit(20)),
         words({blendMasked, 1, 2, region[0], region[1], 0, f(0.5f), 0x10002000, 0x30004000})},
        {nodeWord(2, 1, 1), words({blendPlain, 0, 1, f(0.25f)})},
        {nodeWord(5, 3, 3, bit(24, 3) | bit(18, 2) | bit(20, 3)),
         words({transformColour, 1, f(2), 0, 0, f(0.5f), 0xFFFF0001, 0xFF8000FF})},
        {nodeWord(4, 3, 3), words({transformGrey, 0, f(0.75f)})},
        {nodeWord(5, 2, 2, bit(24, 1)), words({transformDiagonal, 2, f(0.5f), f(2), f(0.25f), f(0.75f),
                                               f(0.1f), f(0.2f), f(0.3f), f(0.4f)})},
        {nodeWord(6, 2, 2, bit(28) | bit(24) | bit(26)), words({1, f(0.2f), f(0.7f), f(0.1f), 0, f(2)})},
        {nodeWord(7, 2, 2, bit(20)), words({0x07050401, 1, 2})},
        {nodeWord(13, 0, 0, bit(24, 3)), words({0xFF0080FF})},
        {nodeWord(12, 1, 1, bit(24) | bit(20, 2)), words({f(0.25f)})},
        {nodeWord(13, 2, 1, kWithRegion | bit(24)), words({region[0], region[1], f(0.1f), f(0.2f), f(0.3f), f(1)})},
        {nodeWord(36, 1, 2, kWithRegion | bit(24)), words({region[0], region[1]})},
        {nodeWord(255, 2, 1, bit(20)), {}},
        {nodeWord(28, 1, 1, bit(20)), {}},
        {nodeWord(15, 3, 3, kWithRegion | bit(24, 3) | bit(20) | bit(18, 2) | bit(26) | bit(28) | bit(29)),
         words({1, 1, 2, region[0], region[1], f(1.5f), f(2), 0x11112222, 0x33334444, f(0.25f)})},
        {nodeWord(17, 4, 4, bit(24)),
         words({1 | 1 << 1 | 3 << 5 | 1 << 7, 1, 2, 7, 8, f(5.5f), 0xFF112233, f(0.1f), f(0.2f), f(0.3f), f(0.4f)})},
        {nodeWord(16, 3, 3, bit(18, 3) | bit(26, 1)), words({1 << 1 | 1 << 3 | 1 << 5, 0, 0, f(1), f(2), f(3),
                                                             f(0.5f), f(0.25f)})},
        {nodeWord(18, 2, 2, bit(24, 2) | bit(20, 3) | bit(19)), words({1 | 3 << 2, 0, 1, f(0.3f)})},
        {nodeWord(19, 3, 2, kWithRegion | bit(18, 2) | bit(26, 1)), words({1 | 1 << 2, 1, 2, region[0], region[1],
                                                                          f(1), f(2), f(0.4f), f(0.6f)})},
        {nodeWord(21, 3, 3, bit(26) | bit(28) | bit(18, 3) | bit(20, 2)), words({2, f(1), f(2), f(4)})},
        {nodeWord(20, 2, 2, kWithRegion | bit(24, 1)), words({0, region[0], region[1]})},
        {nodeWord(22, 1, 1, bit(19) | bit(20)), words({1 | 1 << 2, 0, f(3), f(0.25f)})},
        {nodeWord(23, 2, 3, bit(18, 3) | bit(24, 2) | bit(26)), words({1, 1, f(2), f(3), f(9)})},
        {nodeWord(25, 2, 2, bit(24, 2)), words({1 << 3 | 1 << 5 | 1 << 7, 1, 2, f(0.5f), f(0.7f)})},
        {nodeWord(24, 2, 2, kWithRegion), words({1 | 1 << 1, 0, 1, region[0], region[1], 5, 6, f(2)})},
        {nodeWord(26, 1, 1, bit(28) | bit(30) | bit(18)), words({0, f(2)})},
        {nodeWord(27, 2, 2, bit(24, 2) | bit(26) | kWithRegion), words({1, region[0], region[1], f(1), f(1)})},
        {nodeWord(29, 2, 2, kWithRegion | bit(18) | bit(24) | bit(28)),
         words({1, region[0], region[1], f(0.6f), f(0.4f)})},
        {nodeWord(29, 1, 1, bit(26, 3) | bit(20, 2)), words({2, 0xFF00FF00})},
        {nodeWord(31, 2, 2), words({0, 1})},
        {nodeWord(30, 1, 1), words({1 | 1 << 2 | 1 << 4 | 1 << 8 | 1 << 10, 0, f(0.1f), f(0.9f), f(0.5f), f(0.8f)})},
        {nodeWord(31, 2, 2), words({3, 1, 0xFF008040})},
        {nodeWord(31, 2, 2, bit(20, 3)), words({1 | 1 << 2 | 3 << 4 | 1 << 6 | 1 << 8, 2, f(0.1f), f(0.2f), f(0.3f),
                                                f(0.4f), f(0.9f), f(0.8f), f(0.7f), f(0.6f), 0x80808080, f(0),
                                                f(0.1f), f(0.2f), f(0.3f), f(1), f(1), f(1), f(1)})},
        {nodeWord(37, 3, 3, bit(26) | bit(19) | bit(24, 3)), words({1 | 1 << 2 | 1 << 4, 1, f(1), f(1), f(2)})},
        {nodeWord(37, 2, 2, kWithRegion), words({0, 2, region[0], region[1]})},
        {nodeWord(39, 2, 2, bit(27) | bit(24) | bit(25)), words({1, 2, f(0.5f)})},
        {nodeWord(38, 1, 1, bit(18, 2) | bit(20)), words({0, 0})},
        {nodeWord(42, 1, 1, bit(24)), words({1 | 1 << 1 | 1 << 2 | 3 << 4, 0, 1, f(5)})},
        {nodeWord(43, 2, 2, kWithRegion), words({0, 1, region[0], region[1]})},
        {nodeWord(43, 2, 2, bit(26)), words({1 << 2 | 6 << 4, 2, f(2), f(3), f(7)})},
    };
}

// Filter nodes that read data of the assembly: gradient keys, drawings,
// curves, text and fonts, blend crops from data and from an input slot.
struct DataGraph {
    // The parameters hold references into blobs, so both members must go into the same assembly.
    std::vector<NodeSpec> nodes;
    Bytes blobs;
};

// Collects the data area of one assembly. Call add for each piece, write the returned references
// into node parameters, and call take once at the end; the references fit only the bytes taken
// from this builder.
class BlobBuilder {
public:
    // The data reference of the appended bytes, 4-aligned.
    uint32_t add(const Bytes& bytes) {
        // The reference is read before the append and counts from kBlobOffset, not from the start
        // of blobs_. In oldGradients the first piece has 8 bytes, so the second is at kBlobOffset
        // + 8.
        const uint32_t at = kBlobOffset + uint32_t(blobs_.size());
        blobs_.insert(blobs_.end(), bytes.begin(), bytes.end());
        // Zero padding brings the next piece to a multiple of four: 8 bytes and then 18 make 26,
        // padded to 28, so the third piece of oldGradients starts at kBlobOffset + 28.
        blobs_.resize((blobs_.size() + 3) & ~size_t(3), 0);
        return at;
    }
    Bytes take() { return std::move(blobs_); }

private:
    Bytes blobs_;
};

// The data is laid down first because the nodes need its references. Some nodes name inputs by UID
// instead, 7, 9, 10 and 40 among them, so the callers pass dataInputs() along with this graph.
DataGraph dataNodes() {
    BlobBuilder blobs;
    const uint32_t colourKeys = blobs.add({0x00, 0x00, 1, 2, 3, 4, 0x00, 0x80, 0xFF, 0xFF, 5, 6, 7, 8, 0x00, 0x80});
    const uint32_t floatKeys = blobs.add(words({f(0), f(0.1f), f(1), f(0.9f)}));
    // The low three bits of the command words run from 1 to 7 and the list closes with a 0 word.
    // For commands 1, 2 and 4 the bits above are a count that must match the bytes behind it: 2
    // with 8 bytes, 3 with 12, 3 with 24. A wrong count would shift the reading of all that
    // follows.
    const uint32_t commands = blobs.add(concat({words({2 << 3 | 1}), Bytes{0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0},
                                                words({3u << 3 | 2}), Bytes{1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0},
                                                words({0x030201 << 3 | 3}),
                                                words({3u << 3 | 4}), Bytes(24, 0x21),
                                                words({0x1F << 3 | 5, 7, 8, 9}), words({6, 7, 0})}));
    // A curve is a count followed by six floats for each counted item: 2 stands before 12 floats
    // here, 1 before 6 in the loop below and 3 before 18 in the grey curve. The colour data is
    // five such curves end to end, 1 + 12 + 4 * 7 = 41 words.
    Bytes curveData = words({2});
    for (uint32_t i = 0; i < 12; ++i) curveData = concat({curveData, words({f(float(i) * 0.05f)})});
    for (uint32_t c = 1; c < 5; ++c) {
        curveData = concat({curveData, words({1})});
        // The values depend on the curve as well as the position, 0.1 to 0.6 for the first and 0.2
        // to 0.7 for the second, so two curves in the wrong order would give other bytes.
        for (uint32_t i = 0; i < 6; ++i) curveData = concat({curveData, words({f(float(c + i) * 0.1f)})});
    }
    const uint32_t colourCurves = blobs.add(curveData);
    Bytes greyCurve = words({3});
    for (uint32_t i = 0; i < 18; ++i) greyCurve = concat({greyCurve, words({f(float(i) * 0.02f)})});
    const uint32_t greyCurves = blobs.add(greyCurve);
    // The text is a length followed by one 32-bit word for each character.
    const uint32_t text = blobs.add(words({3, 'a', 'b', 'c'}));
    // A font is a number, a byte length and that many bytes. Two of the three share the number 77
    // but differ in length and content, so the golden file also records how the linker treats a
    // repeated number.
    const uint32_t fontA = blobs.add(concat({words({77, 5}), Bytes{'A', 'B', 'C', 'D', 'E'}}));
    const uint32_t fontB = blobs.add(concat({words({78, 2}), Bytes{'x', 'y'}}));
    const uint32_t fontAgain = blobs.add(concat({words({77, 1}), Bytes{'Z'}}));
    const uint32_t textWord = 1 << 2 | 3 << 4 | 1 << 6 | 1 << 8 | 2 << 12;
    const Bytes textValues = words({f(0.1f), f(0.2f), f(0.3f), f(1), 0xFF00FF00, f(0.5f), f(0.25f), f(0.125f)});
    // The text nodes share the mode word, the text and the values, and differ only in the face
    // word and the font reference.
    auto textNode = [&](uint32_t face, uint32_t font) {
        return NodeSpec{nodeWord(35, 5, 5, bit(24)), concat({words({textWord, face, text, font}), textValues})};
    };
    DataGraph graph;
    // Sources take indexes 0 to 2, as in filterNodes, and callers output from 3 on. The package
    // case stops at node 8, so moving an entry across that point changes which nodes it outputs.
    graph.nodes = {
        source(false, 1),
        source(true, 2),
        source(true, 3),
        {nodeWord(1, 4, 5, kWithRegion | bit(18) | bit(20, 2) | bit(24) | bit(27)),
         words({1, 2 | 0xABCD0000, colourKeys, 0x00020001, 0x00040003})},
        {nodeWord(0, 2, 2, bit(24, 2) | bit(26)), words({0, 2, f(0.3f), floatKeys})},
        {nodeWord(0, 2, 2), words({0, 0, 0})},
        {nodeWord(10, 4, 4), words({commands})},
        {nodeWord(11, 3, 3, bit(18, 2) | bit(25, 1)), words({commands, f(0.2f), f(0.4f), f(0.6f), f(0.8f)})},
        {nodeWord(10, 4, 4, bit(25, 3)), words({commands, 0})},
        {nodeWord(11, 4, 4, bit(24)), words({9})},
        {nodeWord(3, 4, 4), words({2 << 6, 1, 2, commands})},
        {nodeWord(3, 4, 4), words({3 << 6, 1, 2, 40})},
        {nodeWord(45, 2, 2, bit(24) | bit(25) | bit(18, 2)), words({1, 6, colourCurves})},
        {nodeWord(44, 3, 3, kWithRegion), words({0, 3, greyCurves, 0x00020001, 0x00040003})},
        textNode(3, fontA),
        textNode(4, fontAgain),
        textNode(3, fontB),
        {nodeWord(34, 4, 4), words({3 | 3 << 2, 0, 9, 10, 0})},
        {nodeWord(34, 4, 4, bit(24, 2)), words({0, 7, 0, 0})},
        {nodeWord(32, 5, 5), words({7})},
        {nodeWord(33, 5, 4, bit(20, 2) | kWithRegion), words({7, 0x00020001, 0x00040003})},
    };
    // This comes after the last add, because taking the bytes empties the builder.
    graph.blobs = blobs.take();
    return graph;
}

std::vector<InputSpec> dataInputs() {
    // The UIDs are repeated as plain numbers in dataNodes, for instance 40 as the last word of the
    // second crop blend. Renumbering one means changing both places.
    return {{7, KorvalithIOType_Image, {1, 2, 3, 4}},
            {9, KorvalithIOType_String, {}},
            {10, KorvalithIOType_Font, {}},
            {30, KorvalithIOType_Float, {f(5)}},
            {40, KorvalithIOType_String, {}}};
}

// Old assemblies: gradient keys rewritten into the current layout, a warp
// without its warp-mode word, a normal map without its height-to-alpha mode.
Bytes oldGradients() {
    BlobBuilder blobs;
    // The key counts stand in the nodes below, next to the references. They make a key 4 bytes in
    // grow (8 for 2), 6 in drop (18 for 3), 4 in floats (8 for 2) and 24 in colourFloats (48 for
    // 2).
    const uint32_t grow = blobs.add({0x00, 0x00, 0x10, 0x00, 0xFF, 0xFF, 0x20, 0x00});
    const uint32_t drop = blobs.add({1, 0, 2, 0, 9, 9, 3, 0, 4, 0, 9, 9, 5, 0, 6, 0, 9, 9});
    const uint32_t floats = blobs.add(words({f(0), f(1)}));
    const uint32_t colourFloats = blobs.add(words({f(0), f(0.1f), f(0.2f), f(0.3f), f(0.4f), f(0.5f),
                                                   f(1), f(0.6f), f(0.7f), f(0.8f), f(0.9f), f(0.95f)}));
    // Version 7 marks the assembly as old. Its outputs are 100 to 103, clear of the 1 to 18 that
    // the full data graph takes in the same link.
    return assemblyOf({source(false, 1),
                       {nodeWord(0, 3, 3), words({0, 2, grow})},
                       {nodeWord(0, 3, 3, bit(24, 1)), words({0, 3, drop})},
                       {nodeWord(0, 3, 3, bit(24, 2) | bit(26)), words({0, 2, floats})},
                       {nodeWord(1, 3, 3, bit(24, 3)), words({0, 2, colourFloats})}},
                      range(1, 5), {}, blobs.take(), 7, 100);
}

// --- Links ---------------------------------------------------------------

// One linker context and handle; each link's binary and cache mapping are
// kept in order.
class GoldenLink {
public:
    // The handle is made from the context, so the context comes first. A case calls option again,
    // before it pushes, to replace the CPU target chosen here.
    explicit GoldenLink(uint32_t engineId = KorvalithEngineID_sse2) {
        EXPECT_EQ(korvalithLinkerContextInit(&context_, KorvalithLinkerApiVersion_Current, engineId), 0u);
        EXPECT_EQ(korvalithLinkerHandleInit(&handle_, context_), 0u);
        // The CPU target is given, so that the binaries do not depend on
        // the processor the tests run on.
        option(KorvalithLinkerContextOption_CpuTarget, 0x101);
        // The handle receives the address of messages_, and onMessage follows it without a check,
        // so it is set before the callback is registered.
        EXPECT_EQ(korvalithLinkerHandleSetUserData(handle_, &messages_), 0u);
        // The cast hides the signature from the compiler. If onMessage changes, nothing at build
        // time shows that it no longer fits what the linker calls.
        EXPECT_EQ(korvalithLinkerContextSetCallback(context_, KorvalithLinkerCallbackType_Message,
                                                    reinterpret_cast<KorvalithLinkerCallbackFn>(&onMessage)),
                  0u);
    }
    ~GoldenLink() {
        // The handle goes before the context it was created from. Both go before the members are
        // destroyed, so pushed bytes and messages_ outlive the linker's pointers to them.
        korvalithLinkerHandleRelease(handle_);
        korvalithLinkerContextRelease(context_);
    }
    // A copy would release the same handle and context twice, and its user data would still point
    // at the messages of the first object.
    GoldenLink(const GoldenLink&) = delete;
    GoldenLink& operator=(const GoldenLink&) = delete;

    KorvalithLinkerHandle_* handle() { return handle_; }
    void option(KorvalithLinkerContextOption index, uint64_t value) {
        EXPECT_EQ(korvalithLinkerContextSetOption(context_, index, value), 0u);
    }
    void push(const Bytes& bytes, uint32_t userValue = 0) {
        // The linker gets a pointer, so the bytes are copied and held for the life of this object.
        // The caller may pass a temporary, and each Bytes object stays at its address while kept_
        // grows.
        kept_.push_back(std::make_unique<Bytes>(bytes));
        const KorvalithLinkerPushAssemblyDesc desc{KorvalithLinkerPushAssemblyType_Memory, kept_.back()->data(),
                                                   kept_.back()->size(), userValue};
        EXPECT_EQ(korvalithLinkerHandlePushAssemblyEx(handle_, &desc), 0u);
    }
    // Links, keeps the binary and the mapping against the previous link's
    // mapping (none for the first link).
    void link() {
        const void* data = nullptr;
        uint64_t size = 0;
        // A failed ASSERT returns from link() only; the running case goes on to its next step. The
        // messages printed are those of all links so far.
        ASSERT_EQ(korvalithLinkerHandleLink(handle_, &data, &size), 0u) << ::testing::PrintToString(messages_);
        const auto* bytes = static_cast<const uint8_t*>(data);
        // The bytes are copied at once, so the artefact does not depend on how long the linker's
        // buffer lives, and size is free for the mapping call below.
        artefacts.push_back({".binary", Bytes(bytes, bytes + size)});
        // This is the last mapping that was kept. After a link with an empty mapping, it is
        // therefore the one from an earlier link.
        const KorvalithCacheMapping_* previous =
            mappings_.empty() ? nullptr : reinterpret_cast<const KorvalithCacheMapping_*>(mappings_.back().data());
        const KorvalithCacheMapping_* mapping = nullptr;
        const KorvalithLinkerErrorCode status =
            korvalithLinkerHandleGetCacheMapping(handle_, &mapping, &size, previous);
        // An empty mapping is an accepted result: the link then leaves only its binary, and the
        // artefacts of later links get lower indexes.
        if (status == KorvalithLinkerErrorCode_EmptyCacheMapping) return;
        ASSERT_EQ(status, 0u);
        const auto* mappingBytes = reinterpret_cast<const uint8_t*>(mapping);
        mappings_.emplace_back(mappingBytes, mappingBytes + size);
        artefacts.push_back({".mapping", mappings_.back()});
    }

    // The position in this list becomes part of the golden file name, so the order of links and
    // the order of binary before mapping must stay as they are.
    std::vector<std::pair<std::string, Bytes>> artefacts; // suffix, bytes

private:
    static void onMessage(KorvalithLinkerHandle_* handle, uint32_t, const char* text) {
        // A plain C callback has no object, so the list is reached through the handle's user data.
        // The text is copied into a string and does not need to outlive the call.
        void* user = nullptr;
        korvalithLinkerHandleGetUserData(handle, &user);
        static_cast<std::vector<std::string>*>(user)->push_back(text);
    }

    KorvalithLinkerContext_* context_ = nullptr;
    KorvalithLinkerHandle_* handle_ = nullptr;
    std::vector<std::unique_ptr<Bytes>> kept_;
    // Kept apart from artefacts because the next link passes the last one back to the linker.
    std::vector<Bytes> mappings_;
    std::vector<std::string> messages_;
};

KorvalithLinkerOutputDesc compositeOutput(std::array<KorvalithLinkerOutputComponent, 4> components,
                                          uint32_t levelsFlag, int32_t mirror = 0, int32_t width = -1) {
    // Fields not set below stay zero through the empty initialiser. One width serves both sides,
    // so 100 asks for 100 by 100 and the default passes -1 for both.
    KorvalithLinkerOutputDesc desc{};
    desc.format = 0x21;
    desc.mipCount = 1;
    desc.mirrorFlags = mirror;
    desc.width = width;
    desc.height = width;
    desc.composite = 1;
    desc.baseOutputUid = 1;
    for (uint32_t i = 0; i < 4; ++i) desc.components[i] = components[i];
    desc.levelsFlag = levelsFlag;
    return desc;
}

void createOutput(GoldenLink& link, const KorvalithLinkerOutputDesc& desc) {
    // The description names existing outputs by UID, so the assembly that holds them is pushed
    // first. The new UID is received but not compared here.
    uint32_t uid = 0;
    EXPECT_EQ(korvalithLinkerHandleCreateOutputEx(link.handle(), &uid, &desc), 0u);
}

// A consumer whose bitmap node reads image input `input` (colour or grey),
// connected to output `output` of a producer of the other or same colour.
Bytes connectionConsumer(bool colour, uint32_t input, uint32_t outputUid) {
    GraphSpec consumer;
    // Node 0 is the bitmap that names the input, and node 1 reads node 0 and is the output. What
    // the connection delivers thus passes through a further node before it leaves the graph.
    consumer.states = {StateSpec{0, 0xFFFFFFFF,
                                 {{nodeWord(colour ? 33 : 32, 4, 3, bit(20)), words({input})},
                                  {nodeWord(5, 4, 3), words({31, 0})}}}};
    consumer.outputs = {{outputUid, imageOutput(0x23), 1}};
    consumer.inputs = {{input, KorvalithIOType_Image, {0, 0, 0, 0}}};
    return writeAssembly({9, 0, {consumer}});
}

// Computed parameters of every kind that takes a function, as bytecode
// (a target without native code): sizes, seeds, value items, flags and
// modes, computed levels and intensities, and a value program.
Bytes computedAssembly() {
    using namespace linker::dyncl;
    // appendFunctionGraph adds each graph to blobs and returns the reference used in the nodes.
    // These must be the same blobs that are handed to assemblyOf at the end.
    Bytes blobs;
    // The only function here with an input: it multiplies input 30 by 0.5, which gives 0.125 for
    // the default 0.25. The assembly therefore has to declare UID 30 as a float; the other
    // functions are constants.
    FunctionGraphWriter scaled;
    const uint32_t input = scaled.input(30, FunctionValueType_Float1);
    scaled.node(FunctionNodeType_Multiply, FunctionValueType_Float1, {input, scaled.constant(0.5f)});
    const uint32_t scalar = appendFunctionGraph(blobs, scaled);
    FunctionGraphWriter colourGraph;
    colourGraph.constant(FunctionValueType_Float4, {f(0.1f), f(0.2f), f(0.3f), f(1)});
    const uint32_t colour = appendFunctionGraph(blobs, colourGraph);
    FunctionGraphWriter pairGraph;
    pairGraph.constant(FunctionValueType_Float2, {f(1), f(2)});
    const uint32_t pair = appendFunctionGraph(blobs, pairGraph);
    FunctionGraphWriter flagGraph;
    flagGraph.constantInteger(1);
    const uint32_t flag = appendFunctionGraph(blobs, flagGraph);
    FunctionGraphWriter sizeGraph;
    sizeGraph.constant(FunctionValueType_Float2, {f(16), f(8)});
    const uint32_t size = appendFunctionGraph(blobs, sizeGraph);
    // A two-bit field with the value 2 makes its parameter a function reference. For kind 13, bits
    // 24 and 25 stand at 1 with four floats and at 3 with one literal word in filterNodes, and at
    // 2 here with the reference colour.
    const std::vector<NodeSpec> nodes = {
        source(false, 2),
        source(true, 2),
        {nodeWord(13, 3, 3, bit(16) | bit(24, 2)), words({size, colour})},
        {nodeWord(12, 9, 9, bit(16) | bit(22, 1) | bit(24, 2)), words({77, size, scalar})},
        {nodeWord(3, 2, 2), words({2 << 4, 0, 1, scalar})},
        {nodeWord(5, 2, 2), words({30 | 2 << 6 | 2 << 25 | 2u << 28, 1, flag, colour, pair, colour})},
        {nodeWord(15, 2, 2, bit(26, 2) | bit(29, 2)), words({2, 1, 0, pair, scalar, flag})},
        {nodeWord(17, 2, 2), words({2 << 1 | 2 << 3 | 2 << 5 | 2 << 7, 1, 0, scalar, scalar, colour, colour})},
        {nodeWord(18, 2, 2), words({2 | 2 << 2, 0, 0, scalar, scalar})},
        {nodeWord(25, 2, 2), words({2 << 1 | 2 << 3 | 2 << 5 | 2 << 7, 1, 0, scalar, scalar, flag, scalar})},
        {nodeWord(27, 2, 2, bit(28, 2) | bit(30, 2)), words({1, scalar, flag})},
        {nodeWord(31, 2, 2), words({2 | 2 << 2 | 2 << 4 | 2 << 6 | 2 << 8, 1, colour, colour, colour, colour,
                                   colour})},
        {nodeWord(37, 2, 2), words({2 | 2 << 2 | 2 << 4, 1, scalar, flag, flag})},
        {nodeWord(42, 2, 2), words({2 << 2 | 7 << 4, 0, scalar, flag})},
        {nodeWord(35, 3, 3, bit(22, 2)), words({3 << 12 | 2 << 2 | 2 << 4 | 2 << 6 | 2 << 8 | 2 << 10, 0, 0, 0, flag,
                                                 colour, colour, colour, pair, scalar, flag})},
        {nodeWord(41, 2, 2), words({1u << 16, scalar})},
        {nodeWord(41, 2, 2), words({2 | 0u << 16, 0, 1, colour})},
    };
    // Only nodes 0 and 1 are sources here, so the outputs begin at node 2.
    return assemblyOf(nodes, range(2, uint32_t(nodes.size())), {{30, KorvalithIOType_Float, {f(0.25f)}}}, blobs);
}

// Raw pixels of several formats, JPEG streams of one and two streams, and
// bitmaps that make no piece.
Bytes bitmapAssembly() {
    // The format takes the top byte, so 35 becomes 0x23000000, and the depth values 0 to 3 take
    // bits 20 and 21. Formats must stay below 256.
    auto bitmapWord = [](bool colour, uint32_t format, uint32_t log2Width, uint32_t log2Height, uint32_t depth = 0) {
        return nodeWord(colour ? 33 : 32, log2Width, log2Height, bit(24, format) | bit(20, depth));
    };
    const Bytes jpeg = concat({Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0xFF, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00,
                                     0x20},
                               Bytes(10, 0x55)});
    const Bytes alpha = {0xFF, 0xD8, 0xFF, 0xD9};
    BlobBuilder blobs;
    Bytes pixels;
    // The cast wraps modulo 256, so i = 7 gives 270 and is stored as 14. The factor is odd, so the
    // values repeat only after 256 bytes.
    for (uint32_t i = 0; i < 64 * 8; ++i) pixels.push_back(uint8_t(i * 37 + 11));
    const uint32_t raw = blobs.add(pixels);
    // The streams are stored behind a length word: 24 bytes of data make a piece of 28, and the 4
    // bytes of the second stream make one of 8.
    const uint32_t colour = blobs.add(concat({words({uint32_t(jpeg.size())}), jpeg}));
    const uint32_t alphaAt = blobs.add(concat({words({uint32_t(alpha.size())}), alpha}));
    std::vector<NodeSpec> nodes;
    // Twelve formats, two colour modes and four depths make 96 nodes of 4 by 2 pixels, indexes 0
    // to 95. The nodes appended afterwards bring the total to 105, and all of them are outputs.
    for (uint32_t format : {1u, 2u, 3u, 5u, 6u, 7u, 17u, 18u, 19u, 33u, 34u, 35u}) {
        for (bool colourNode : {false, true}) {
            for (uint32_t depth : {0u, 1u, 2u, 3u}) {
                // The start moves with the format, from raw + 4 for format 1 to raw + 140 for
                // format 35, which stays 4-aligned. Nodes of different formats thus never start at
                // the same data.
                nodes.push_back({bitmapWord(colourNode, format, 2, 1, depth), words({raw + 4 * format})});
            }
        }
    }
    // The same node is added twice, so two bitmaps share format, size and data reference. The CPU
    // case links them with deduplication off, the other two cases with the setting left alone.
    nodes.push_back({bitmapWord(true, 3, 1, 1), words({raw})});
    nodes.push_back({bitmapWord(true, 3, 1, 1), words({raw})});
    nodes.push_back({bitmapWord(false, 1, 1, 1), words({0})});
    nodes.push_back({bitmapWord(false, 4, 1, 0), words({raw})});
    nodes.push_back({bitmapWord(true, 8, 5, 4, 2), words({colour})});
    nodes.push_back({bitmapWord(true, 9, 5, 4), words({colour, alphaAt})});
    nodes.push_back({bitmapWord(false, 9, 5, 4), words({colour, 0})});
    nodes.push_back({bitmapWord(true, 8, 5, 4), words({colour})});
    // With format 0 the parameter is an input UID, not a data reference, so the assembly must
    // declare image input 7.
    nodes.push_back({bitmapWord(true, 0, 3, 3, 1), words({7})});
    return assemblyOf(nodes, range(0, uint32_t(nodes.size())), {{7, KorvalithIOType_Image, {5, 6, 7, 8}}},
                      blobs.take());
}

// Output selection, created outputs of every form, connections through
// each adapter, fused and constant inputs, UID collisions and several states.
void graphEdits(GoldenLink& link) {
    GraphSpec sources;
    // An output names its node by index, so indexes 0 to 2 must exist in both states. What stands
    // there differs: node 0, read by outputs 1 and 4, is a colour source in the first state and a
    // grey one in the second.
    sources.states = {StateSpec{0, 0xFFFFFFFF, {source(true, 2), source(true, 3), source(true, 4, 2),
                                                source(false, 3, 3)}},
                      StateSpec{1, 2, {source(false, 2), source(false, 3), source(true, 1), source(true, 3)}}};
    sources.outputs = {{1, imageOutput(0x12, 3), 0}, {2, imageOutput(0x23), 1}, {3, imageOutput(0x23), 2},
                       {4, typedOutput(KorvalithIOType_Float2), 0}};
    link.push(writeAssembly({9, 0x77, {sources}}), 11);
    // The three composites vary one thing after another: the first mixes outputs 1, 2 and 3, the
    // second adds level ranges such as 0.25 to 0.75 and a mirror value of 3, and the third takes
    // four channels of output 2 at 100 by 100.
    createOutput(link, compositeOutput({{{1, 0, 0, 1}, {2, 1, 0, 1}, {3, 2, 0, 1}, {1, 9, 0, 1}}}, 0));
    createOutput(link, compositeOutput({{{1, 0, 0.25f, 0.75f}, {2, 1, 0.5f, 0.5f}, {0, 0, 0, 0}, {3, 3, 1, 0}}}, 1,
                                       3));
    createOutput(link, compositeOutput({{{2, 0, 0, 1}, {2, 1, 0, 1}, {2, 2, 0, 1}, {2, 3, 0, 1}}}, 0, 1, 100));
    // The composite field stays 0 from the initialiser, so this output is described by base output
    // 3 alone, with no components.
    KorvalithLinkerOutputDesc copy{};
    copy.format = -1;
    copy.mipCount = -1;
    copy.mirrorFlags = 2;
    copy.width = -1;
    copy.height = -1;
    copy.baseOutputUid = 3;
    createOutput(link, copy);
    // Output 2 gets its format after the composites that read it were created and before the link;
    // this order is part of what the golden file records.
    EXPECT_EQ(korvalithLinkerHandleSetOutputFormat(link.handle(), 2, 0x31, 2), 0u);

    // Three connections, one per adapter form.
    link.push(connectionConsumer(true, 60, 20), 12);
    link.push(connectionConsumer(false, 61, 21), 13);
    link.push(connectionConsumer(true, 62, 22), 14);
    // The producer's outputs are 30, grey, and 31, colour. The calls below thus feed colour into
    // colour (60), colour into grey (61) and grey into colour (62).
    link.push(assemblyOf({source(false, 5), source(true, 4)}, {0, 1}, {}, {}, 9, 30));
    EXPECT_EQ(korvalithLinkerConnectOutputToInput(link.handle(), 60, 31), 0u);
    EXPECT_EQ(korvalithLinkerConnectOutputToInput(link.handle(), 61, 31), 0u);
    EXPECT_EQ(korvalithLinkerConnectOutputToInput(link.handle(), 62, 30), 0u);

    // Inputs of every type; two fused, two constant; a second push of the
    // same UIDs is renumbered.
    GraphSpec inputs;
    // With 3 << 6 in the mode word, the last word of a blend is an input UID: node 1 reads 70 and
    // node 2 reads 71. Node 2 is output 41, which is removed below after the two inputs were
    // fused.
    inputs.states = {StateSpec{0, 0xFFFFFFFF,
                               {source(true, 2), {nodeWord(3, 2, 2), words({3 << 6, 0, 0, 70})},
                                {nodeWord(3, 2, 2), words({3 << 6, 1, 0, 71})}, {nodeWord(33, 2, 2), words({72})},
                                {nodeWord(11, 2, 2, bit(24)), words({76})}}}};
    inputs.outputs = {{40, imageOutput(0x23), 1}, {41, imageOutput(0x23), 2}, {42, imageOutput(0x23), 3},
                      {43, imageOutput(0x23), 4}};
    // Only inputs 70 and 71 have their defaults encoded as floats. The other numbers are raw
    // words, written as they stand whatever the input type.
    inputs.inputs = {{70, KorvalithIOType_Float, {f(0.5f)}},     {71, KorvalithIOType_Float, {f(0.25f)}},
                     {72, KorvalithIOType_Image, {1, 2, 3, 4}},  {73, KorvalithIOType_Float3, {1, 2, 3}},
                     {74, KorvalithIOType_Integer2, {5, 6}},     {75, KorvalithIOType_Float4, {7, 8, 9, 10}},
                     {76, KorvalithIOType_String, {}},           {77, KorvalithIOType_Integer, {11}},
                     {78, KorvalithIOType_Integer3, {12, 13, 14}}, {79, KorvalithIOType_Float2, {15, 16}},
                     {0x80000000, KorvalithIOType_Float, {17}}};
    link.push(writeAssembly({9, 0, {inputs}}), 15);
    link.push(writeAssembly({9, 0, {inputs}}), 16);
    // The calls from here on use the UIDs as written, which belong to the first push, since the
    // second one was renumbered.
    EXPECT_EQ(korvalithLinkerFuseInputs(link.handle(), 70, 71), 0u);
    const float constant[4] = {0.125f, 0, 0, 0};
    EXPECT_EQ(korvalithLinkerConstifyInput(link.handle(), 73, constant), 0u);
    // This call passes no value array, where the call for input 73 gives one; the two forms of the
    // call are both covered.
    EXPECT_EQ(korvalithLinkerConstifyInput(link.handle(), 77, nullptr), 0u);
    EXPECT_EQ(korvalithLinkerHandleSelectOutputs(link.handle(), KorvalithLinkerSelect_Remove, 41), 0u);
    link.link();
}

// Three links of one unit whose input becomes constant, changes its
// constant and becomes live again; each mapping is written against the one
// before it.
void relinks(GoldenLink& link) {
    GraphSpec graph;
    // Input 30 drives node 2, and through it node 3, so outputs 1 and 2 depend on it, while output
    // 3 reads only the grey source. The 31 in nodes 3 and 4 is a mode word and has nothing to do
    // with input 31, which no node reads.
    graph.states = {StateSpec{0, 0xFFFFFFFF,
                              {source(true, 2), source(false, 2), {nodeWord(3, 2, 0), words({3 << 6, 0, 1, 30})},
                               {nodeWord(5, 2, 0), words({31, 2})}, {nodeWord(4, 3, 3), words({31, 1})}}}};
    graph.outputs = {{1, typedOutput(KorvalithIOType_Float), 2}, {2, imageOutput(0x23), 3},
                     {3, imageOutput(0x23), 4}};
    graph.inputs = {{30, KorvalithIOType_Float, {f(0.5f)}}, {31, KorvalithIOType_Float2, {f(1), f(2)}}};
    const Bytes assembly = writeAssembly({9, 3, {graph}});
    // This equals the default of input 30, so the second link fixes the input at the value it
    // already had; the third link then uses 0.25.
    const float half[4] = {0.5f, 0, 0, 0};
    const float quarter[4] = {0.25f, 0, 0, 0};

    link.push(assembly, 1);
    // This second unit, output 9, is present in the first and last links only. The last link
    // repeats the pushes of the first, but its mapping is written against that of the third.
    link.push(assemblyOf({source(false, 6)}, {0}, {}, {}, 9, 9), 2);
    link.link();
    link.push(assembly, 1);
    EXPECT_EQ(korvalithLinkerConstifyInput(link.handle(), 30, half), 0u);
    link.link();
    link.push(assembly, 1);
    EXPECT_EQ(korvalithLinkerConstifyInput(link.handle(), 30, quarter), 0u);
    EXPECT_EQ(korvalithLinkerHandleSelectOutputs(link.handle(), KorvalithLinkerSelect_Remove, 3), 0u);
    link.link();
    link.push(assembly, 1);
    link.push(assemblyOf({source(false, 6)}, {0}, {}, {}, 9, 9), 2);
    link.link();
}

struct GoldenCase {
    // The name becomes part of the test name and of the golden file names. It must be unique and
    // consist of letters, digits and underscores, as GoogleTest requires; renaming a case means
    // renaming its files.
    const char* name;
    uint32_t engineId;
    std::function<void(GoldenLink&)> run;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GoldenCase. Without it, the parameter would be printed as raw bytes.
void PrintTo(const GoldenCase& golden, std::ostream* out) { *out << golden.name; }

std::vector<GoldenCase> goldenCases() {
    return {
        {"filter_records", KorvalithEngineID_sse2,
         [](GoldenLink& link) {
             // The three pushes take UIDs 1 to 39, 200 and 300. The last two are small assemblies
             // of versions 8 and 4, which lack words of the current layout.
             const std::vector<NodeSpec> nodes = filterNodes();
             link.push(assemblyOf(nodes, range(3, uint32_t(nodes.size())),
                                  {{7, KorvalithIOType_Image, {1, 2, 3, 4}}, {9, KorvalithIOType_String, {}}}));
             link.push(assemblyOf({source(false, 2), source(true, 2), {nodeWord(14, 2, 2), words({0, 1})}}, {2}, {},
                                  {}, 8, 200));
             link.push(assemblyOf({source(true, 2), {nodeWord(37, 3, 3), words({2 << 4, 0})}}, {1}, {}, {}, 4, 300));
             link.link();
         }},
        {"filter_records_without_merging", KorvalithEngineID_sse2,
         [](GoldenLink& link) {
             link.option(KorvalithLinkerContextOption_Deduplicate, 0);
             const std::vector<NodeSpec> nodes = filterNodes();
             link.push(assemblyOf(nodes, range(3, uint32_t(nodes.size())), {{7, KorvalithIOType_Image, {1, 2, 3, 4}}}));
             // Nodes 3 to 8 come a second time as outputs 500 to 505, so the link holds duplicates
             // to merge or keep. The next case pushes the same pair under another setting.
             link.push(assemblyOf(nodes, range(3, 9), {}, {}, 9, 500));
             link.link();
         }},
        {"filter_records_blocks_merged_only", KorvalithEngineID_sse2,
         [](GoldenLink& link) {
             link.option(KorvalithLinkerContextOption_Deduplicate, 1);
             const std::vector<NodeSpec> nodes = filterNodes();
             link.push(assemblyOf(nodes, range(3, uint32_t(nodes.size()))));
             link.push(assemblyOf(nodes, range(3, 9), {}, {}, 9, 500));
             link.link();
         }},
        {"data_records", KorvalithEngineID_sse2,
         [](GoldenLink& link) {
             const DataGraph graph = dataNodes();
             link.push(assemblyOf(graph.nodes, range(3, uint32_t(graph.nodes.size())), dataInputs(), graph.blobs));
             link.push(oldGradients());
             link.link();
         }},
        {"data_records_without_merging", KorvalithEngineID_sse2,
         [](GoldenLink& link) {
             link.option(KorvalithLinkerContextOption_Deduplicate, 0);
             const DataGraph graph = dataNodes();
             link.push(assemblyOf(graph.nodes, range(3, uint32_t(graph.nodes.size())), dataInputs(), graph.blobs));
             link.link();
         }},
        {"data_records_vulkan_bytecode", KorvalithEngineID_vk,
         [](GoldenLink& link) {
             // Replaces the 0x101 set in the constructor, before anything is pushed.
             link.option(KorvalithLinkerContextOption_CpuTarget, 0x1000);
             const DataGraph graph = dataNodes();
             link.push(assemblyOf(graph.nodes, range(3, uint32_t(graph.nodes.size())), dataInputs(), graph.blobs));
             link.link();
         }},
        {"bitmaps_cpu", KorvalithEngineID_sse2,
         [](GoldenLink& link) {
             link.option(KorvalithLinkerContextOption_Deduplicate, 0);
             link.push(bitmapAssembly());
             link.link();
         }},
        {"bitmaps_vulkan", KorvalithEngineID_vk,
         [](GoldenLink& link) {
             link.push(bitmapAssembly());
             link.link();
         }},
        {"bitmaps_opengl", KorvalithEngineID_ogl3,
         [](GoldenLink& link) {
             link.push(bitmapAssembly());
             link.link();
         }},
        {"graph_edits", KorvalithEngineID_sse2,
         [](GoldenLink& link) { graphEdits(link); }},
        {"relink_mappings", KorvalithEngineID_sse2,
         [](GoldenLink& link) { relinks(link); }},
        {"package", KorvalithEngineID_sse2,
         [](GoldenLink& link) {
             const DataGraph graph = dataNodes();
             // The package holds two assemblies and one file that is not an assembly. Their output
             // UIDs, 1 to 6 and 50 to 58, do not overlap, since both end up in one link.
             const Bytes package = makePackage(
                 {{"assemblies/content/0000/data.kvxasm",
                   assemblyOf(graph.nodes, range(3, 9), dataInputs(), graph.blobs)},
                  {"assemblies/content/0000/filters.kvxasm", assemblyOf(filterNodes(), range(3, 12), {}, {}, 9, 50)},
                  {"assemblies/content/0000/graph.xml", Bytes{'<', 'g', '/', '>'}}},
                 {"-m0=LZMA2"});
             link.push(package, 3);
             link.link();
         }},
        {"computed_bytecode", KorvalithEngineID_sse2,
         [](GoldenLink& link) {
             link.option(KorvalithLinkerContextOption_CpuTarget, 0x1000);
             link.push(computedAssembly(), 4);
             link.link();
         }},
        {"computed_bytecode_neon", KorvalithEngineID_neon,
         [](GoldenLink& link) {
             link.option(KorvalithLinkerContextOption_Deduplicate, 0);
             link.push(computedAssembly());
             link.link();
         }},
        {"size_limit", KorvalithEngineID_sse2,
         [](GoldenLink& link) {
             // Each of the four nodes has at least one side above 5000, 8192 or 16384. The two
             // sources also have a side below it, 1024 and 8, so a node over the limit on one side
             // only is covered too.
             link.option(KorvalithLinkerContextOption_MaxNodeSize, 5000);
             link.push(assemblyOf({source(true, 13, 10), source(false, 3, 14),
                                   {nodeWord(32, 13, 13, 3u << 24), words({0})},
                                   {nodeWord(21, 14, 14), words({0})}},
                                  {0, 1, 2, 3}));
             link.link();
         }},
    };
}

std::string goldenPath(const std::string& name) {
    // The path starts at the source directory, so the tests can run from another working
    // directory. Update mode writes into this folder but does not create it.
    return std::string(KORVALITH_SOURCE_DIR) + "/tests/linker/golden/" + name;
}

bool updating() {
    // Only the exact value 1 switches to writing; an unset variable, 0 or true leaves the
    // comparison on.
    const char* update = std::getenv("KORVALITH_UPDATE_GOLDEN");
    return update != nullptr && std::string(update) == "1";
}

// Where two byte strings first differ, for the failure message.
std::string firstDifference(const Bytes& expected, const Bytes& actual) {
    // If one string is the start of the other, the position is the shorter length: 4 golden bytes
    // and 6 linked bytes with the same beginning report byte 4.
    size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    return "sizes " + std::to_string(expected.size()) + " (golden) and " + std::to_string(actual.size()) +
           ", first difference at byte " + std::to_string(at);
}

class GoldenBinaryTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenBinaryTest, LinkedBytesEqualTheGoldenFiles) {
    const GoldenCase& golden = GetParam();
    GoldenLink link(golden.engineId);
    golden.run(link);
    // If the first link fails, nothing is kept, and the loop below would pass without comparing
    // anything.
    ASSERT_FALSE(link.artefacts.empty());
    for (size_t i = 0; i < link.artefacts.size(); ++i) {
        const auto& [suffix, bytes] = link.artefacts[i];
        // Binaries and mappings share one count, so the first link of filter_records gives
        // filter_records.0.binary and, if it has a mapping, filter_records.1.mapping.
        const std::string path = goldenPath(std::string(golden.name) + "." + std::to_string(i) + suffix);
        if (updating()) {
            // Binary mode keeps line-end bytes unchanged on platforms that translate them in text
            // files, and truncation removes the tail of a longer old file.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
            ASSERT_TRUE(out.good()) << path;
            continue;
        }
        const Bytes expected = readFile(path);
        // EXPECT lets the loop go on, so one run reports all differing artefacts of the case.
        // Comparing to a bool keeps GoogleTest from printing both byte strings in full.
        EXPECT_TRUE(expected == bytes) << path << ": " << firstDifference(expected, bytes);
    }
}

// The generator puts the case name into the test name, as in
// Links/GoldenBinaryTest.LinkedBytesEqualTheGoldenFiles/graph_edits, so a filter can pick a single
// case to run or to rewrite.
INSTANTIATE_TEST_SUITE_P(Links, GoldenBinaryTest, ::testing::ValuesIn(goldenCases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace korvalith::testing
