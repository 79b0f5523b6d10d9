/*
 * Exercises command lists and the sorter that orders their entries, through the interfaces the
 * renderer fixture provides. The first tests record commands into a list and read its chunks back
 * to check chunk growth, payload layout, target words and the pool limit. The sorting tests record
 * into two lists, let the sorter gather both into one scratch buffer, and check the order and
 * which half of the scratch holds it. Lists go back through submitAndWait, so entries are read
 * before that call.
 */
#include "renderer/renderer_fixture.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace korvalith::render::test {
namespace {

using CommandLists = RendererTest;

// Flattens in list order, then chunk order, then entry order, which is the tie order a stable sort
// has to keep. The entries are copied, but their payload pointers still lead to the recorded
// payloads.
std::vector<QVRCommandEntry> recorded(QVRCommandList* const* lists, uint32_t count) {
    std::vector<QVRCommandEntry> entries;
    for (uint32_t l = 0; l < count; ++l) {
        const QVRCommandChunks* chunks = lists[l]->getCommandChunks(lists[l]->userData);
        for (uint32_t c = 0; c < chunks->chunkCount; ++c)
            entries.insert(entries.end(), chunks->chunks[c].entries,
                           chunks->chunks[c].entries + chunks->chunks[c].count);
    }
    return entries;
}

TEST_F(CommandLists, ChunkNHolds128ShiftedByNEntries) {
    QVRCommandList* list = newList();
    ASSERT_NE(list, nullptr);
    // 385 entries fill the chunks of 128 and 256 and leave one for a third. The index serves as
    // both sort key and payload, so a misplaced entry shows in either.
    for (uint32_t i = 0; i < 128 + 256 + 1; ++i)
        *static_cast<uint32_t*>(list->endRenderPass(list->userData, i)) = i;
    const QVRCommandChunks* chunks = list->getCommandChunks(list->userData);
    ASSERT_EQ(chunks->chunkCount, 3u);
    EXPECT_EQ(chunks->chunks[0].capacity, 128u);
    EXPECT_EQ(chunks->chunks[0].count, 128u);
    EXPECT_EQ(chunks->chunks[1].capacity, 256u);
    EXPECT_EQ(chunks->chunks[1].count, 256u);
    EXPECT_EQ(chunks->chunks[2].capacity, 512u);
    EXPECT_EQ(chunks->chunks[2].count, 1u);
    const std::vector<QVRCommandEntry> entries = recorded(&list, 1);
    for (uint32_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].sortKey, i);
        EXPECT_EQ(entries[i].kind, uint32_t{QVRCommandKind_EndRenderPass});
        EXPECT_EQ(*static_cast<uint32_t*>(entries[i].payload), i);
        EXPECT_EQ(entries[i].target, qvrTargetWord(1, 0, 0));
    }
    renderer->submitAndWait(0, nullptr, 1, &list);
}

TEST_F(CommandLists, VariablePayloadsPlaceBindingsAndBytesAfterTheFixedPart) {
    QVRCommandList* list = newList();
    // The address of a local can't be a payload address, so finding it unchanged shows that zero
    // counts leave both out parameters untouched.
    void* sentinel = &list;
    void* bindings = sentinel;
    void* bytes = sentinel;
    auto* bare = static_cast<uint8_t*>(list->draw(list->userData, 0, 0, 0, &bindings, &bytes));
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bindings, sentinel);
    EXPECT_EQ(bytes, sentinel);
    // Starts at 99 so that a zero can only come from the payload: both counts are written even
    // when nothing follows them.
    uint32_t count = 99;
    std::memcpy(&count, bare + QVRDrawFixedSize, 4);
    EXPECT_EQ(count, 0u);
    std::memcpy(&count, bare + QVRDrawFixedSize + 4, 4);
    EXPECT_EQ(count, 0u);

    auto* full = static_cast<uint8_t*>(list->drawIndexed(list->userData, 0, 2, 5, &bindings, &bytes));
    std::memcpy(&count, full + QVRDrawIndexedFixedSize, 4);
    EXPECT_EQ(count, 2u);
    uint32_t byteCount = 99;
    std::memcpy(&byteCount, full + QVRDrawIndexedFixedSize + 4, 4);
    EXPECT_EQ(byteCount, 5u); // the backend checks push ranges against it
    // The counts start at byte 32 and take 8, so bindings begin at 40. Two bindings take 24 bytes,
    // 12 each, so the bytes begin at 64.
    EXPECT_EQ(bindings, full + 32 + 8);
    EXPECT_EQ(bytes, full + 32 + 8 + 24);
    std::memset(bytes, 0xB7, 5); // the payload holds all five bytes
    renderer->submitAndWait(0, nullptr, 1, &list);
}

TEST_F(CommandLists, TargetsKeepOnlyRegisteredDevicesAndStampLaterEntries) {
    addDevice(0);
    addDevice(2);
    QVRCommandList* list = newList();
    list->present(list->userData, 0);
    // Asks for all eight slots, but with only 0 and 2 registered 0xFF shrinks to 0x5. The present
    // before it keeps its old word, since an entry is stamped when it is recorded.
    list->setCommandTarget(list->userData, 0xFF, 1, 3);
    list->present(list->userData, 0);
    const std::vector<QVRCommandEntry> entries = recorded(&list, 1);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].target, 1u);
    EXPECT_EQ(qvrTargetDeviceMask(entries[1].target), 0x5u);
    EXPECT_EQ(qvrTargetQueueKind(entries[1].target), 1u);
    EXPECT_EQ(qvrTargetQueueIndex(entries[1].target), 3u);
    // Mask in the low byte, queue kind from bit 8, queue index from bit 16: 0x5 + 0x100 + 0x30000
    // = 0x30105.
    EXPECT_EQ(entries[1].target, 0x5u | 1u << 8 | 3u << 16);
    renderer->submitAndWait(0, nullptr, 1, &list);
}

TEST_F(CommandLists, ThePoolRefusesThe8192ndList) {
    std::vector<QVRCommandList*> lists(8191);
    renderer->createCommandLists(8191, lists.data());
    EXPECT_EQ(std::set<QVRCommandList*>(lists.begin(), lists.end()).size(), 8191u);
    EXPECT_EQ(std::count(lists.begin(), lists.end(), nullptr), 0);
    EXPECT_EQ(newList(), nullptr);
    EXPECT_TRUE(loggedMessage("Unable to create a command list, all 8191 are in use"));
    // Submitting is what returns lists to the pool, so the next newList succeeds.
    renderer->submitAndWait(0, nullptr, 8191, lists.data());
    QVRCommandList* again = newList();
    EXPECT_NE(again, nullptr);
    renderer->submitAndWait(0, nullptr, 1, &again);
}

// Holds two lists and the result of the last sort. The pointer sort() returns leads into scratch,
// so the next sort() call overwrites or frees what it points at.
class CommandSorting : public RendererTest {
protected:
    void SetUp() override {
        RendererTest::SetUp();
        sorter = acquire<IQVRCommandSorter>("IQVRCommandSorter");
        lists[0] = newList();
        lists[1] = newList();
    }
    void TearDown() override {
        renderer->submitAndWait(0, nullptr, 2, lists);
        RendererTest::TearDown();
    }

    // Records keys alternately into the two lists (300 into each, so the
    // second chunk is used).
    void record(const std::vector<uint64_t>& keys) {
        for (size_t i = 0; i < keys.size(); ++i)
            lists[i % 2]->present(lists[i % 2]->userData, keys[i]);
    }

    // Asks for the sizes first: sizes[0] is the entry count, sizes[1] the bytes. 48 bytes per
    // entry leave room for the two halves between which the passes move entries, so 600 entries
    // need 28800.
    const QVRCommandEntry* sort() {
        uint32_t sizes[2] = {};
        sorter->getSortScratchSize(2, lists, sizes);
        EXPECT_EQ(uint64_t{sizes[1]}, uint64_t{sizes[0]} * 48);
        scratch.assign(sizes[1], 0);
        count = sizes[0];
        return sorter->sortCommands(2, lists, sizes[1], scratch.data());
    }

    const QVRCommandEntry* secondHalf() const {
        return reinterpret_cast<const QVRCommandEntry*>(scratch.data()) + count;
    }

    const IQVRCommandSorter* sorter = nullptr;
    QVRCommandList* lists[2] = {};
    std::vector<uint8_t> scratch;
    uint32_t count = 0;
};

TEST_F(CommandSorting, SortIsStableAcrossListsAndChunks) {
    std::mt19937_64 random(7);
    std::vector<uint64_t> keys(600);
    // A value from 0 to 4 lands in one of eight bytes, so 600 entries share at most 4 * 8 + 1 = 33
    // keys.
    for (uint64_t& key : keys)
        key = random() % 5 << (8 * (random() % 8)); // few distinct keys, many ties
    record(keys);
    std::vector<QVRCommandEntry> expected = recorded(lists, 2);
    std::stable_sort(expected.begin(), expected.end(),
                     [](const QVRCommandEntry& a, const QVRCommandEntry& b) { return a.sortKey < b.sortKey; });
    const QVRCommandEntry* sorted = sort();
    ASSERT_NE(sorted, nullptr);
    ASSERT_EQ(count, 600u);
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(sorted[i].sortKey, expected[i].sortKey) << i;
        // Entries with equal keys differ in their payload pointer, so this is the check that
        // notices swapped ties.
        EXPECT_EQ(sorted[i].payload, expected[i].payload) << i;
    }
}

// A pass runs only for a key byte in which the entries differ; each pass
// moves the result to the other half of the scratch.
TEST_F(CommandSorting, PassesRunOnlyForKeyBytesThatDiffer) {
    record(std::vector<uint64_t>(300, 0x4200));
    const QVRCommandEntry* equal = sort();
    EXPECT_EQ(equal, reinterpret_cast<const QVRCommandEntry*>(scratch.data()));
    const std::vector<QVRCommandEntry> order = recorded(lists, 2);
    for (uint32_t i = 0; i < count; ++i)
        EXPECT_EQ(equal[i].payload, order[i].payload);

    // Sorting does not consume the lists, so this adds a 301st entry to the 300 recorded above.
    lists[0]->present(lists[0]->userData, 0x0100); // differs in byte 1 only
    const QVRCommandEntry* onePass = sort();
    EXPECT_EQ(onePass, secondHalf());
    EXPECT_EQ(onePass[0].sortKey, 0x0100u);

    lists[1]->present(lists[1]->userData, 0x4201); // now bytes 0 and 1 differ
    const QVRCommandEntry* twoPasses = sort();
    EXPECT_EQ(twoPasses, reinterpret_cast<const QVRCommandEntry*>(scratch.data()));
    EXPECT_EQ(twoPasses[count - 1].sortKey, 0x4201u);
}

TEST_F(CommandSorting, TooLittleScratchOrNoEntriesGiveNull) {
    uint8_t small[48] = {};
    EXPECT_EQ(sorter->sortCommands(2, lists, sizeof small, small), nullptr); // no entries
    record({1, 2});
    // Two entries need 2 * 48 = 96 bytes, so 95 is one short.
    EXPECT_EQ(sorter->sortCommands(2, lists, 95, small), nullptr);
    EXPECT_TRUE(loggedMessage("Sort failed, not enough scratch memory"));
}

} // namespace
} // namespace korvalith::render::test
