#include "tests/support/pattern_definition_writer.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace korvalith::testing {

using namespace binary;

namespace {

constexpr uint32_t kInline = 1, kComputed = 2, kSeedConstant = 1;

uint32_t field(uint32_t value, uint32_t shift) { return value << shift; }

// An entry's words, its children named by record index until the entries
// have their references.
struct EntryWords {
    std::vector<uint32_t> words;
    std::vector<std::pair<size_t, int>> children; // (word, record)
};

EntryWords placementEntry(const PatternTestRecord& record, bool colour, Bytes& blobs, const PlacementCode* code) {
    EntryWords entry;
    const uint32_t emission = record.flags & 3, group = record.flags >> 4;
    const uint32_t childCode = record.children.size() == 4 ? 1 : record.children.size() == 1 ? 2 : 0;
    const bool extra = emission == PatternEmission_Image && (group >> 1) != 0;
    const bool seeded = code != nullptr && code->seed != 0;
    const bool relative = !seeded || !code->absoluteSeed;
    uint32_t h = PatternRecordClass_Placement | field(relative ? 1 : 0, 3) | field(seeded ? kSeedConstant : 0, 4) |
                 field(emission, 6) | field(record.count, 8) |
                 field(childCode, 16) | field(group & 1, 18);
    for (uint32_t shift : {19u, 23u, 25u, 27u, 29u}) h |= field(kInline, shift);
    h |= field(code != nullptr ? kComputed : kInline, 21);
    const uint32_t graph = code != nullptr ? appendFunctionGraph(blobs, code->position) : 0;
    if (extra) h |= 1u << 31;
    entry.words.push_back(h);
    if (extra) entry.words.push_back(field((group >> 2) & 3, 2) | field((group >> 1) & 1, 4));
    // Parameter data: the seed, colour, position offset, box offset, scale,
    // rotation, shape parameter.
    const auto& c = record.constants;
    while (blobs.size() % 4 != 0) blobs.push_back(0);
    entry.words.push_back(kBlobOffset + uint32_t(blobs.size()));
    if (seeded) appendU32(blobs, code->seed);
    if (colour) {
        for (int k = 0; k < 4; ++k) appendU32(blobs, f32Bits(c[k]));
    } else {
        appendU32(blobs, f32Bits(c[3]));
    }
    if (code != nullptr) appendU32(blobs, graph);
    else for (int slot : {12, 13}) appendU32(blobs, f32Bits(c[slot]));
    for (int slot : {6, 7, 8, 9, 10, 11}) appendU32(blobs, f32Bits(c[slot]));
    for (size_t i = 0; i < record.children.size(); ++i) {
        entry.children.push_back({entry.words.size(), record.children[i]});
        entry.words.push_back(0);
    }
    return entry;
}

// A choice, pick or repeat: its value an inline constant (a choice's 0, a
// pick's first child, a repeat's count) or, with a graph, computed; the
// seed is the walk's.
EntryWords decisionEntry(const PatternTestRecord& record, Bytes& blobs, const FunctionGraphWriter* value) {
    EntryWords entry;
    const uint32_t graph = value != nullptr ? appendFunctionGraph(blobs, *value) : 0;
    const auto child = [&entry](int index) {
        entry.children.push_back({entry.words.size(), index});
        entry.words.push_back(0);
    };
    uint32_t h = record.recordClass | field(1, 3);
    if (record.recordClass == PatternRecordClass_Choice) {
        entry.words.push_back(h | field(value != nullptr ? 2 : 0, 6));
        child(record.children[0]);
        child(record.children[1]);
        if (value != nullptr) entry.words.push_back(graph);
    } else if (record.recordClass == PatternRecordClass_Pick) {
        entry.words.push_back(h | field(value != nullptr ? 1 : 0, 7) | field(record.count, 8));
        if (value != nullptr) entry.words.push_back(graph);
        for (int index : record.children) child(index);
    } else {
        const bool leading = record.children[0] >= 0;
        entry.words.push_back(h | field(leading ? 1 : 0, 6) | field(value != nullptr ? 1 : 0, 7) |
                              field(record.count, 8));
        if (value != nullptr) entry.words.push_back(graph);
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
    const float half = std::fmod(d, 0.5f);
    if (half == 0.0f) {
        p[4] = std::fabs(sx);
        p[5] = std::fabs(sy);
    } else if (std::fabs(half) == 0.25f) {
        p[4] = std::fabs(sy);
        p[5] = std::fabs(sx);
    } else {
        const float a = 2.0f * 3.1415927f * d, co = std::cos(a), si = std::sin(a);
        p[4] = std::max(std::fabs(sx * co - sy * si), std::fabs(sx * co + sy * si));
        p[5] = std::max(std::fabs(sy * co + sx * si), std::fabs(sy * co - sx * si));
    }
    p[14] = 0.0f;
    p[15] = 0.0f;
    return p;
}

PatternTestTree linkedTree(PatternTestTree tree, bool colour) {
    for (PatternTestRecord& record : tree.records)
        if (record.recordClass == PatternRecordClass_Placement) record.constants = linkedParameters(record.constants, colour);
    return tree;
}

NodeSpec patternDefinition(const PatternTestNode& node, const PatternTestTree* tree, Bytes& blobs,
                           const std::vector<uint32_t>& table, const std::map<int, PlacementCode>& placements,
                           const std::map<int, FunctionGraphWriter>& values) {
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
                const auto value = values.find(int(i));
                entries.push_back(decisionEntry(record, blobs, value != values.end() ? &value->second : nullptr));
            }
        }
        while (blobs.size() % 4 != 0) blobs.push_back(0);
        std::vector<uint32_t> references;
        uint32_t at = kBlobOffset + uint32_t(blobs.size());
        for (const EntryWords& entry : entries) {
            references.push_back(at);
            at += 4 * uint32_t(entry.words.size());
        }
        for (EntryWords& entry : entries) {
            for (const auto& [word, record] : entry.children) entry.words[word] = record >= 0 ? references[size_t(record)] : 0;
            for (uint32_t w : entry.words) appendU32(blobs, w);
        }
        root = references[size_t(tree->root)];
    }
    const uint32_t backgroundMode = node.startNode >= 0 ? 3 : kInline;
    const uint32_t w0 = backgroundMode | field(kInline, 2) | field(kInline, 4) | field(kInline, 6) | field(kInline, 8) |
                        field(uint32_t(table.size()), 10);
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
                kSeedConstant << 22,
            parameters};
}

} // namespace korvalith::testing
