// The inline vector: elements inside the object up to its inline count,
// on the heap beyond, and copies and moves that rebind the storage.
#include "linker/inline_vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace korvalith::testing {
namespace {

using korvalith::linker::InlineVector;
using Small = InlineVector<uint32_t, 3>;

Small counting(uint32_t count) {
    Small values;
    for (uint32_t i = 0; i < count; ++i) values.push_back(100 + i);
    return values;
}

void expectCounting(const Small& values, uint32_t count) {
    ASSERT_EQ(values.size(), count);
    for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(values[i], 100 + i) << i;
}

// Up to the inline count nothing leaves the object; one more moves every
// element to the heap in order, and further pushes keep growing it.
TEST(InlineVectorTest, OverflowsIntoTheHeapInOrder) {
    struct Case {
        uint32_t count;
        bool inlineStorage;
    };
    for (const Case& c : {Case{0, true}, Case{3, true}, Case{4, false}, Case{10, false}, Case{1000, false}}) {
        SCOPED_TRACE(c.count);
        const Small values = counting(c.count);
        expectCounting(values, c.count);
        EXPECT_EQ(values.isInline(), c.inlineStorage);
        EXPECT_GE(values.capacity(), values.size());
    }
}

// Copies own their elements whichever storage they use: changing one
// leaves the other as it was.
TEST(InlineVectorTest, CopiesAreIndependent) {
    for (uint32_t count : {2u, 7u}) {
        SCOPED_TRACE(count);
        Small original = counting(count);
        Small copy(original);
        Small assigned = counting(5);
        assigned = original;
        copy[0] = 1;
        copy.push_back(2);
        assigned[1] = 3;
        expectCounting(original, count);
        EXPECT_EQ(copy.size(), count + 1);
        EXPECT_EQ(assigned.size(), count);
        EXPECT_EQ(assigned[0], 100u);
        const Small& alias = assigned;
        assigned = alias; // self-assignment keeps the elements
        EXPECT_EQ(assigned[1], 3u);
    }
}

// A moved inline vector copies its elements into the new object (which
// must not point into the old one); a heap array changes hands. The source
// is left empty and usable.
TEST(InlineVectorTest, MovesRebindTheStorage) {
    for (uint32_t count : {3u, 9u}) {
        SCOPED_TRACE(count);
        Small source = counting(count);
        const uint32_t* heapArray = source.isInline() ? nullptr : source.data();
        Small moved(std::move(source));
        expectCounting(moved, count);
        if (heapArray != nullptr) EXPECT_EQ(moved.data(), heapArray);
        else EXPECT_TRUE(moved.isInline());
        EXPECT_TRUE(source.empty());
        EXPECT_TRUE(source.isInline());
        source.push_back(7);
        EXPECT_EQ(source[0], 7u);
        expectCounting(moved, count);

        Small target = counting(6);
        target = std::move(moved);
        expectCounting(target, count);
        EXPECT_TRUE(moved.empty());
    }
}

// Node entries hold their inputs in a std::vector of records: every
// reallocation of the outer vector moves the inline lists.
TEST(InlineVectorTest, SurvivesTheReallocationOfAnOuterVector) {
    std::vector<Small> lists;
    for (uint32_t i = 0; i < 100; ++i) lists.push_back(counting(i % 6));
    for (uint32_t i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        expectCounting(lists[i], i % 6);
        EXPECT_EQ(lists[i].isInline(), i % 6 <= 3);
    }
}

// Pushing one of its own elements when full reads it before the storage
// moves.
TEST(InlineVectorTest, PushOfAnOwnElementAcrossGrowth) {
    for (uint32_t count : {3u, 6u}) {
        SCOPED_TRACE(count);
        Small values = counting(count);
        ASSERT_EQ(values.size(), values.capacity());
        values.push_back(values[0]);
        values.push_back(values.back());
        expectCounting(Small(std::span<const uint32_t>(values.data(), count)), count);
        EXPECT_EQ(values[count], 100u);
        EXPECT_EQ(values[count + 1], 100u);
    }
}

TEST(InlineVectorTest, EraseIfKeepsTheOrderOfTheRest) {
    Small values = counting(8);
    EXPECT_EQ(values.eraseIf([](uint32_t v) { return v % 2 == 1 || v == 104; }), 5u);
    EXPECT_EQ(values, (Small{100, 102, 106}));
    EXPECT_EQ(values.eraseIf([](uint32_t) { return false; }), 0u);
    EXPECT_EQ(values.size(), 3u);
}

// Clearing keeps a heap array for the next link of entries; equality looks
// at the elements only, not where they are stored.
TEST(InlineVectorTest, ClearKeepsCapacityAndEqualityIgnoresStorage) {
    Small values = counting(20);
    const size_t capacity = values.capacity();
    values.clear();
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(values.capacity(), capacity);
    EXPECT_FALSE(values.isInline());
    values.push_back(100);
    values.push_back(101);
    EXPECT_EQ(values, counting(2));
    EXPECT_NE(values, counting(3));
    EXPECT_NE(values, (Small{100, 102}));
    EXPECT_EQ(Small(), counting(0));
}

} // namespace
} // namespace korvalith::testing
