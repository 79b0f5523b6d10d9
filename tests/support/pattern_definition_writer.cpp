/*
 * Encodes a pattern node and its record tree into the words the linker reads. patternDefinition
 * turns each record into an entry, while function graphs and placement parameters go straight into
 * the shared blobs. Children stay record indices until all entries exist. Then every entry gets
 * its address, the child words are filled in and the entries are written at the end of the blobs.
 * References are kBlobOffset plus a position in the blobs, so bytes already there must not move.
 * linkedTree and linkedParameters work out separately what the linker should make of the same
 * tree.
 */
#include "tests/support/pattern_definition_writer.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace korvalith::testing {

using namespace binary;

namespace {

// Modes of the two-bit parameter fields: the value stands in the parameter data, or a graph whose
// reference stands there computes it.
constexpr uint32_t kInline = 1, kComputed = 2;

uint32_t field(uint32_t value, uint32_t shift) { return value << shift; }

// An entry's words, its children named by record index until the entries
// have their references.
struct EntryWords {
    std::vector<uint32_t> words;
    std::vector<std::pair<size_t, int>> children; // (word, record)
};

// The seed definition bits of an entry word and the seed word that follows
// (a constant, or the reference of its graph); none for a seed of 0.
struct SeedWords {
    uint32_t bits = 0;
    std::optional<uint32_t> word;
};

SeedWords seedWords(const EntrySeed& seed, Bytes& blobs) {
    using linker::PatternEntryWord;
    SeedWords out;
    // A graph wins over a constant. It is appended to the blobs here, so this has to run before
    // the caller takes the address of data that must stay contiguous.
    if (seed.graph) {
        out.bits = PatternEntryWord::seedDefinition.make(linker::SeedDefinition_Function);
        out.word = appendFunctionGraph(blobs, *seed.graph);
    } else if (seed.constant != 0) {
        out.bits = PatternEntryWord::seedDefinition.make(linker::SeedDefinition_Constant);
        out.word = seed.constant;
    }
    out.bits |= PatternEntryWord::relativeSeed.make(seed.absolute ? 0 : 1);
    return out;
}

EntryWords placementEntry(const PatternTestRecord& record, bool colour, Bytes& blobs, const PlacementCode* code) {
    EntryWords entry;
    // Flags hold the emission in bits 0-1 and the group from bit 4 up.
    const uint32_t emission = record.flags & 3, group = record.flags >> 4;
    const uint32_t childCode = record.children.size() == 4 ? 1 : record.children.size() == 1 ? 2 : 0;
    // Only the lowest group bit fits in the first word. An image whose group has higher bits needs
    // a second word, announced by bit 31. Group 6 leaves bit 18 clear and gives a second word of 4
    // | 16 = 20.
    const bool extra = emission == PatternEmission_Image && (group >> 1) != 0;
    const SeedWords seed = code != nullptr ? seedWords(code->seed, blobs) : SeedWords{};
    uint32_t h = PatternRecordClass_Placement | seed.bits | field(emission, 6) | field(record.count, 8) |
                 field(childCode, 16) | field(group & 1, 18);
    for (uint32_t shift : {19u, 23u, 25u, 27u, 29u}) h |= field(kInline, shift);
    h |= field(code != nullptr ? kComputed : kInline, 21);
    // Appended before the parameter address is taken below. Later it would land in the middle of
    // the parameter data.
    const uint32_t graph = code != nullptr ? appendFunctionGraph(blobs, code->position) : 0;
    if (extra) h |= 1u << 31;
    entry.words.push_back(h);
    if (extra) entry.words.push_back(field((group >> 2) & 3, 2) | field((group >> 1) & 1, 4));
    // Parameter data: the seed, colour, position offset, box offset, scale,
    // rotation, shape parameter.
    const auto& c = record.constants;
    while (blobs.size() % 4 != 0) blobs.push_back(0);
    // The reference is taken after padding to four bytes, and the data must follow at once in the
    // order given above, since it carries no tags of its own.
    entry.words.push_back(kBlobOffset + uint32_t(blobs.size()));
    if (seed.word) appendU32(blobs, *seed.word);
    if (colour) {
        for (int k = 0; k < 4; ++k) appendU32(blobs, f32Bits(c[k]));
    } else {
        appendU32(blobs, f32Bits(c[3]));
    }
    // A computed offset takes one word, the graph's reference, where a constant one takes two.
    if (code != nullptr) appendU32(blobs, graph);
    else for (int slot : {12, 13}) appendU32(blobs, f32Bits(c[slot]));
    for (int slot : {6, 7, 8, 9, 10, 11}) appendU32(blobs, f32Bits(c[slot]));
    for (size_t i = 0; i < record.children.size(); ++i) {
        entry.children.push_back({entry.words.size(), record.children[i]});
        // Placeholder, overwritten once the child's address is known.
        entry.words.push_back(0);
    }
    return entry;
}

// A choice, pick or repeat: its value an inline constant or, with a graph,
// computed; a choice's or pick's seed before its value.
EntryWords decisionEntry(const PatternTestRecord& record, Bytes& blobs, const DecisionCode& code) {
    using namespace linker;
    EntryWords entry;
    // Repeats carry no seed of their own, so one given in the code is ignored.
    const SeedWords seed = record.recordClass == PatternRecordClass_Repeat ? SeedWords{} : seedWords(code.seed, blobs);
    const std::optional<uint32_t> graph =
        code.value ? std::optional<uint32_t>(appendFunctionGraph(blobs, *code.value)) : std::nullopt;
    // Notes which word will hold the child's reference and reserves it with 0.
    const auto child = [&entry](int index) {
        entry.children.push_back({entry.words.size(), index});
        entry.words.push_back(0);
    };
    const uint32_t h = record.recordClass | seed.bits;
    if (record.recordClass == PatternRecordClass_Choice) {
        // The value field is 0 or 1 for a fixed child and 2 for a computed one. Here the graph's
        // reference comes after the children, whereas picks and repeats put it before them.
        entry.words.push_back(h | PatternChoiceWord::value.make(graph ? 2 : code.constant.value_or(0)));
        if (seed.word) entry.words.push_back(*seed.word);
        child(record.children[0]);
        child(record.children[1]);
        if (graph) entry.words.push_back(*graph);
    } else if (record.recordClass == PatternRecordClass_Pick) {
        // A graph takes precedence over a constant. With neither, no value word is written and
        // both fields stay 0.
        const bool constant = !graph && code.constant;
        entry.words.push_back(h | PatternPickWord::valueMode.make(constant ? 1 : 0) |
                              PatternPickWord::computed.make(graph ? 1 : 0) |
                              PatternPickWord::childCount.make(uint32_t(record.children.size())));
        if (seed.word) entry.words.push_back(*seed.word);
        if (graph) entry.words.push_back(*graph);
        else if (constant) entry.words.push_back(*code.constant);
        for (int index : record.children) child(index);
    } else {
        // The leading child may be absent (-1). Its word comes after the repeated child's although
        // it is first in the record.
        const bool leading = record.children[0] >= 0;
        entry.words.push_back(h | PatternRepeatWord::leadingChild.make(leading ? 1 : 0) |
                              PatternRepeatWord::computed.make(graph ? 1 : 0) |
                              PatternRepeatWord::count.make(code.constant.value_or(record.count)));
        if (graph) entry.words.push_back(*graph);
        child(record.children[1]);
        if (leading) child(record.children[0]);
    }
    return entry;
}

} // namespace

std::array<float, 16> linkedParameters(const std::array<float, 16>& constants, bool colour) {
    std::array<float, 16> p = constants;
    if (!colour) p[0] = p[1] = p[2] = 1.0f;
    const float sx = p[8], sy = p[9], d = p[10];
    // Rotation is in turns. Half turns keep the extents and quarter turns swap them, and both are
    // caught exactly so that no cosine error creeps in. Scale 2 by 1 at 0.25 gives 1 by 2.
    const float half = std::fmod(d, 0.5f);
    if (half == 0.0f) {
        p[4] = std::fabs(sx);
        p[5] = std::fabs(sy);
    } else if (std::fabs(half) == 0.25f) {
        p[4] = std::fabs(sy);
        p[5] = std::fabs(sx);
    } else {
        const float a = 2.0f * 3.1415927f * d, co = std::cos(a), si = std::sin(a);
        // The larger of the two corner distances on each axis. Scale 2 by 1 at 0.125 turns gives
        // about 2.12 on both.
        p[4] = std::max(std::fabs(sx * co - sy * si), std::fabs(sx * co + sy * si));
        p[5] = std::max(std::fabs(sy * co + sx * si), std::fabs(sy * co - sx * si));
    }
    p[14] = 0.0f;
    p[15] = 0.0f;
    return p;
}

PatternTestTree linkedTree(PatternTestTree tree, bool colour) {
    for (PatternTestRecord& record : tree.records) {
        if (record.recordClass == PatternRecordClass_Placement)
            record.constants = linkedParameters(record.constants, colour);
        // The count is cut along with the children because the model limits a pick's index by the
        // count.
        if (record.recordClass == PatternRecordClass_Pick && record.children.size() > 255) {
            record.children.resize(255);
            record.count = 255;
        }
    }
    return tree;
}

NodeSpec patternDefinition(const PatternTestNode& node, const PatternTestTree* tree, Bytes& blobs,
                           const std::vector<uint32_t>& table, const std::map<int, PlacementCode>& placements,
                           const std::map<int, DecisionCode>& decisions) {
    // Stays 0 for a node without a tree.
    uint32_t root = 0;
    if (tree != nullptr && !tree->records.empty()) {
        std::vector<EntryWords> entries;
        for (size_t i = 0; i < tree->records.size(); ++i) {
            const PatternTestRecord& record = tree->records[i];
            if (record.recordClass == PatternRecordClass_Placement) {
                const auto code = placements.find(int(i));
                entries.push_back(
                    placementEntry(record, node.colour, blobs, code != placements.end() ? &code->second : nullptr));
            } else {
                const auto code = decisions.find(int(i));
                entries.push_back(decisionEntry(record, blobs, code != decisions.end() ? code->second : DecisionCode{}));
            }
        }
        while (blobs.size() % 4 != 0) blobs.push_back(0);
        std::vector<uint32_t> references;
        // Addresses are assigned to all entries before one is written, since a child may have a
        // higher record index than its parent. Entries of 5 and 4 words starting at A lie at A and
        // A + 20. Nothing else may be appended to the blobs until the loop below is done.
        uint32_t at = kBlobOffset + uint32_t(blobs.size());
        for (const EntryWords& entry : entries) {
            references.push_back(at);
            at += 4 * uint32_t(entry.words.size());
        }
        for (EntryWords& entry : entries) {
            // A missing child is written as reference 0.
            for (const auto& [word, record] : entry.children) entry.words[word] = record >= 0 ? references[size_t(record)] : 0;
            for (uint32_t w : entry.words) appendU32(blobs, w);
        }
        root = references[size_t(tree->root)];
    }
    // Mode 3 takes the background from another node, whose index then replaces the colour in the
    // parameters.
    const uint32_t backgroundMode = node.startNode >= 0 ? 3 : kInline;
    const uint32_t w0 = backgroundMode | field(kInline, 2) | field(kInline, 4) | field(kInline, 6) | field(kInline, 8) |
                        field(uint32_t(table.size()), 10);
    // The parameters are read by position, so their order and the one, four or one background
    // words below must agree with the modes in the first word.
    Bytes parameters = words({w0, root});
    for (uint32_t local : table) appendU32(parameters, local);
    appendU32(parameters, node.seed); // generic items: the node's seed
    if (node.startNode >= 0) {
        appendU32(parameters, uint32_t(node.startNode));
    } else if (node.colour) {
        for (float c : node.background) appendU32(parameters, f32Bits(c));
    } else {
        appendU32(parameters, f32Bits(node.background[0]));
    }
    appendU32(parameters, f32Bits(node.falloff));
    appendU32(parameters, f32Bits(node.weightScale));
    for (float value : node.window) appendU32(parameters, f32Bits(value));
    for (float value : node.rectangle) appendU32(parameters, f32Bits(value));
    // Node-word bits 22-23 say the seed is a constant; tiling from bit 24.
    return {assemblyNodeWord(FilterKind_Pattern + (node.colour ? 1 : 0), node.log2Width, node.log2Height, node.bitDepth,
                             node.tiling) |
                linker::NodeWord::seedDefinition.make(linker::SeedDefinition_Constant),
            parameters};
}

} // namespace korvalith::testing
