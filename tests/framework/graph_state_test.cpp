// Graph states and the deltas a push records against them: what is
// recorded, how a delta updates its state, how deltas combine, and the
// renderer's map of states.
#include "framework/desc/package_desc.h"
#include "framework/instance/graph_instance.h"
#include "framework/instance/input_image.h"
#include "framework/state/delta_state.h"
#include "framework/state/graph_state.h"
#include "framework/state/link_graphs.h"
#include "framework/state/states.h"
#include "tests/framework/description_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Vantorel {
namespace {

using Details::DeltaState;
using Details::GraphState;
using Details::InputState;

// Records the differences between a GraphInstance and a GraphState as DeltaState objects and
// checks what they hold and how they combine. The fixture's push() fills a delta and applies it to
// the state, so the state follows the instance and the next push sees only later changes. Many
// tests push once at the start, because the first push of a new state records the output size even
// at its default. Later tests join recorded deltas with append, whose result depends on the mode
// and on the order of the calls. The last two cover sets of states and the map that finds a state
// by its instance.
constexpr unsigned int kAmount = 1, kPicture = 2, kLabel = 3, kSize = 4, kHeavy = 5;

class GraphStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        using fixtures::inputElement;
        const std::string text =
            fixtures::description({fixtures::simpleGraph(
                                      "g", {inputElement(kAmount, KorvalithIOType_Float, "amount", "1", "0.5"),
                                            inputElement(kPicture, KorvalithIOType_Image, "picture", "1"),
                                            inputElement(kLabel, KorvalithIOType_String, "label", "1", "hi"),
                                            inputElement(kSize, KorvalithIOType_Integer2, "$outputsize", "1", "0,0"),
                                            inputElement(kHeavy, KorvalithIOType_Float, "$heavy", "1", "2")})},
                                  "1")
                .str();
        package = std::make_unique<PackageDesc>("a", 1, text.c_str(), OutputOptions());
        ASSERT_EQ(package->mGraphs.size(), 1u);
        // The tests look inputs up by uid and dereference the result, so a description that lost
        // one must stop here.
        ASSERT_EQ(package->mGraphs[0].mInputs.size(), 5u);
        instance = std::make_unique<GraphInstance>(package->mGraphs[0]);
        // The state starts from the inputs' defaults, which is why an untouched amount or picture
        // is not recorded by a first push.
        state = allocateShared<GraphState>(*instance);
        // The string's first push is not the subject here.
        label().isModified(nullptr);
    }

    InputInstanceNumerical<float>& amount() {
        return dynamic_cast<InputInstanceNumerical<float>&>(*instance->findInput(kAmount));
    }
    InputInstanceImage& picture() { return dynamic_cast<InputInstanceImage&>(*instance->findInput(kPicture)); }
    InputInstanceString& label() { return dynamic_cast<InputInstanceString&>(*instance->findInput(kLabel)); }
    // Delta items name an input by its position in the graph's description, not by its uid, so
    // expected lists are written through this lookup.
    size_t position(unsigned int uid) const { return package->mGraphs[0].findInput(uid); }

    // Records the instance's changes and applies them, as a push does.
    DeltaState push() {
        DeltaState delta;
        // Has to come before apply, since it compares the instance with the state as the last push
        // left it. It also uses up the change marks of strings and images, so one change is filled
        // into one delta only.
        delta.fill(*state, *instance);
        // Brings the state level with the instance; without it the next push would record the same
        // change again.
        state->apply(delta);
        return delta;
    }

    // Keeps the order of the items, so comparing the result checks the order of recording as well
    // as the set of inputs.
    static std::vector<size_t> indices(const DeltaState& delta) {
        std::vector<size_t> out;
        for (const auto& item : delta.mInputs) out.push_back(item.mIndex);
        return out;
    }

    // Each call makes a new object of the same size and content, which lets the tests tell
    // identity from equal pixels.
    static std::shared_ptr<InputImage> image() {
        KorvalithTexture_ texture{};
        texture.width = texture.height = 2;
        return InputImage::create(texture, 0);
    }

    // Members are destroyed in reverse order: the state first, then the instance, and last the
    // package whose descriptions the instance uses.
    std::unique_ptr<PackageDesc> package;
    std::unique_ptr<GraphInstance> instance;
    std::shared_ptr<GraphState> state;
};

TEST_F(GraphStateTest, TheFirstPushOfDefaultsRecordsOnlyTheOutputSize) {
    EXPECT_EQ(state->mUid & 0x80000000u, 0x80000000u);
    const DeltaState first = push();
    // The size is recorded although it still holds its default 0,0.
    ASSERT_EQ(indices(first), std::vector<size_t>{position(kSize)});
    const auto& item = first.mInputs[0];
    EXPECT_EQ(item.mPrevious.index(), InputState::invalidIndex); // the marker it starts from
    EXPECT_EQ(item.mModified.mFlags, uint32_t(KorvalithIOType_Integer2)); // heavy duty: no cache hint
    // The state now holds the size, so the exception is over after one push.
    EXPECT_TRUE(push().empty());
}

TEST_F(GraphStateTest, AValueChangedAndChangedBackIsNotRecorded) {
    push();
    amount().setValue(0.75f);
    amount().setValue(0.5f);
    // What counts is the value at the time of the push, not the writes in between: 0.5 to 0.75 and
    // back to 0.5 equals the state.
    EXPECT_TRUE(push().empty());
    amount().setValue(0.75f);
    const DeltaState changed = push();
    ASSERT_EQ(indices(changed), std::vector<size_t>{position(kAmount)});
    float previous, modified;
    // An item stores its value as raw words for every numerical type, so a float is copied out of
    // the first four bytes.
    std::memcpy(&previous, changed.mInputs[0].mPrevious.mValue, 4);
    std::memcpy(&modified, changed.mInputs[0].mModified.mValue, 4);
    EXPECT_EQ(previous, 0.5f);
    EXPECT_EQ(modified, 0.75f);
    EXPECT_EQ(changed.mInputs[0].mModified.mFlags, KorvalithIOType_Float | InputState::Flag_Cache);
}

TEST_F(GraphStateTest, AnUnchangedInputWithTheUseCacheFlagPassesOnlyTheHint) {
    push();
    amount().mUseCache = true;
    const DeltaState hint = push();
    ASSERT_EQ(indices(hint), std::vector<size_t>{position(kAmount)});
    // The item exists only to pass the hint. Flag_CacheOnly tells that its value is no change,
    // which matters when deltas are combined.
    EXPECT_EQ(hint.mInputs[0].mModified.mFlags,
              KorvalithIOType_Float | InputState::Flag_CacheOnly | InputState::Flag_Cache);
    // Compares all 16 bytes, the room of four 4-byte components, not just the one a float uses.
    EXPECT_EQ(std::memcmp(hint.mInputs[0].mModified.mValue, hint.mInputs[0].mPrevious.mValue, 16), 0);
}

TEST_F(GraphStateTest, ImagesAreRecordedByObjectAndReuseTheLowestFreeSlot) {
    push();
    const std::shared_ptr<InputImage> first = image();
    picture().setImage(first);
    const DeltaState set = push();
    ASSERT_EQ(indices(set), std::vector<size_t>{position(kPicture)});
    ASSERT_EQ(set.mImages.size(), 1u);
    // The index in an item points into the delta's own image list, not into the slots of the
    // state.
    EXPECT_EQ(set.mImages[set.mInputs[0].mModified.index()], first);
    EXPECT_EQ(state->mImages.mSlots.size(), 1u);

    // Another object with the same pixels is a change all the same.
    picture().setImage(image());
    const DeltaState replaced = push();
    ASSERT_EQ(replaced.mInputs.size(), 1u);
    // The delta holds the replaced image too, so it can be reverted after the state has let go of
    // it.
    EXPECT_EQ(replaced.mImages[replaced.mInputs[0].mPrevious.index()], first);
    EXPECT_EQ(state->mImages.mSlots.size(), 1u); // the freed slot 0 is taken again

    picture().setImage(nullptr);
    const DeltaState removed = push();
    // No image is written as the invalid index, with no entry in the list to look up.
    EXPECT_EQ(removed.mInputs[0].mModified.index(), InputState::invalidIndex);
    EXPECT_EQ(state->mImages.mSlots[0], nullptr);
    // Freeing a slot lowers mFirstFree to it, so the next image lands in slot 0 instead of growing
    // the list.
    EXPECT_EQ(state->mImages.mFirstFree, 0u);
    picture().setImage(image());
    push();
    EXPECT_NE(state->mImages.mSlots[0], nullptr);
    // With slot 0 taken the first free position is 1, the end of the list.
    EXPECT_EQ(state->mImages.mFirstFree, 1u);
}

TEST_F(GraphStateTest, StringsAreSentAsCodePoints) {
    label().setString(string("h\xC3\xA9"));
    const DeltaState delta = push();
    // No push came before this one, so the output size is recorded along with the label and
    // follows it.
    ASSERT_EQ(indices(delta), (std::vector<size_t>{position(kLabel), position(kSize)}));
    const auto& text = *delta.mStrings[delta.mInputs[0].mModified.index()];
    // The two bytes C3 A9 are the UTF-8 form of one code point, 0xE9. The list ends with a 0.
    EXPECT_EQ(std::vector<uint32_t>(text.begin(), text.end()), (std::vector<uint32_t>{'h', 0xE9, 0}));
}

TEST_F(GraphStateTest, OutputOverridesAreRecordedAndRemovedOnesLeaveAZeroFormat) {
    push();
    OutputFormat format;
    format.mFormat = KorvalithPixelFormat_L8;
    instance->mOutputs[0]->overrideFormat(format);
    const DeltaState set = push();
    ASSERT_EQ(set.mOutputs.size(), 1u);
    EXPECT_TRUE(set.mOutputs[0].mModified.mFormatOverridden);
    EXPECT_EQ(set.mOutputs[0].mModified.mFormat, format);
    // The override is part of the state by now, so an unchanged one is not sent again.
    EXPECT_TRUE(push().empty());

    // Clears only the flag; mFormatOverride keeps its value on the instance. The delta must go by
    // the flag and record a zero format.
    instance->mOutputs[0]->mFormatOverridden = false;
    const DeltaState removed = push();
    ASSERT_EQ(removed.mOutputs.size(), 1u);
    EXPECT_FALSE(removed.mOutputs[0].mModified.mFormatOverridden);
    EXPECT_EQ(removed.mOutputs[0].mModified.mFormat.mFormat, 0);
}

TEST_F(GraphStateTest, ChainedOppositeChangesCancelOutAndEmptyDeltasChangeNothing) {
    push();
    amount().setValue(1.0f);
    const DeltaState there = push();
    amount().setValue(0.5f);
    const DeltaState back = push();
    for (auto mode : {DeltaState::Append_Merge, DeltaState::Append_Chain, DeltaState::Append_Revert}) {
        // append changes the delta it is called on, so each mode gets its own copy.
        DeltaState unchanged = there;
        unchanged.append(DeltaState(), mode);
        EXPECT_EQ(indices(unchanged), indices(there)) << mode;
    }
    DeltaState chained = there;
    chained.append(back, DeltaState::Append_Chain);
    // The first delta leads from 0.5 to 1 and the second from 1 to 0.5. Chained they start and end
    // at the same value, and the item is dropped.
    EXPECT_TRUE(chained.empty());
}

TEST_F(GraphStateTest, RevertingPushesInOrderLeadsFromTheLastStateBackToTheFirst) {
    push();
    const std::shared_ptr<InputImage> before = image();
    picture().setImage(before);
    // Puts the first image into the state, so that the recorded pushes below start from it and not
    // from no image.
    push();
    amount().setValue(1.0f);
    const DeltaState first = push();
    amount().setValue(2.0f);
    const std::shared_ptr<InputImage> after = image();
    picture().setImage(after);
    const DeltaState second = push();

    DeltaState reverted;
    reverted.append(first, DeltaState::Append_Revert);
    // The deltas are appended in the order they were pushed. The first gives amount 1 to 0.5; the
    // second, 1 to 2, moves the start to 2, which leaves 2 to 0.5. The picture occurs in the
    // second delta only and is simply turned round.
    reverted.append(second, DeltaState::Append_Revert);
    ASSERT_EQ(indices(reverted), (std::vector<size_t>{position(kAmount), position(kPicture)}));
    float from, to;
    std::memcpy(&from, reverted.mInputs[0].mPrevious.mValue, 4);
    std::memcpy(&to, reverted.mInputs[0].mModified.mValue, 4);
    EXPECT_EQ(from, 2.0f);
    EXPECT_EQ(to, 0.5f);
    EXPECT_EQ(reverted.mImages[reverted.mInputs[1].mPrevious.index()], after);
    EXPECT_EQ(reverted.mImages[reverted.mInputs[1].mModified.index()], before);
}

TEST_F(GraphStateTest, ACacheHintCombinedWithARealChangeKeepsTheChange) {
    push();
    amount().setValue(1.0f);
    const DeltaState change = push();
    amount().mUseCache = true;
    // The amount is already 1 in the state, so this delta carries the hint without a change.
    const DeltaState hint = push();
    // Merge: the hint's item would win, but it carries no value.
    DeltaState merged = hint;
    merged.append(change, DeltaState::Append_Merge);
    ASSERT_EQ(merged.mInputs.size(), 1u);
    EXPECT_EQ(merged.mInputs[0].mModified.mFlags & InputState::Flag_CacheOnly, 0u);
    // The merged item takes its value from the change and still asks for caching.
    EXPECT_NE(merged.mInputs[0].mModified.mFlags & InputState::Flag_Cache, 0u);
    // Chain: the change stays, with the hint.
    DeltaState chained = change;
    chained.append(hint, DeltaState::Append_Chain);
    ASSERT_EQ(chained.mInputs.size(), 1u);
    EXPECT_EQ(chained.mInputs[0].mModified.mFlags & InputState::Flag_CacheOnly, 0u);
    // Applying a hint leaves the state's value alone.
    float value;
    std::memcpy(&value, state->mInputs[position(kAmount)].mValue, 4);
    // Had the hint been applied like a change, it might have overwritten the value set by the push
    // before it.
    EXPECT_EQ(value, 1.0f);
}

TEST_F(GraphStateTest, LinkSetsMergeByUid) {
    auto second = allocateShared<GraphState>(*instance);
    auto third = allocateShared<GraphState>(*instance);
    Details::LinkGraphs one, two, empty;
    one.mGraphs = {state, third};
    // The third state is in both sets, so the merge has to recognise it and keep it once.
    two.mGraphs = {second, third};
    empty.merge(one);
    EXPECT_EQ(empty.mGraphs, one.mGraphs);
    Details::LinkGraphs self = one;
    self.merge(one);
    // Merging a set with its own content must not double the entries.
    EXPECT_EQ(self.mGraphs, one.mGraphs);
    one.merge(two);
    // The result is ordered by uid, not by set: the second state goes between the two that were
    // already there.
    EXPECT_EQ(one.mGraphs, (vector<Details::GraphStatePtr>{state, second, third}));
}

TEST_F(GraphStateTest, TheStateMapForgetsDestroyedInstancesAndRenewsGrownOnes) {
    Details::States states;
    auto other = std::make_unique<GraphInstance>(package->mGraphs[0]);
    GraphState& first = states[*other];
    // The first lookup creates the state and later ones return the same object as long as the
    // instance is unchanged.
    EXPECT_EQ(&states[*other], &first);
    EXPECT_EQ(states.getInstanceFromUid(other->mInstanceUid), other.get());
    const unsigned int uid = other->mInstanceUid;
    other.reset();
    // The uid was copied beforehand. The map has dropped its entry, so it cannot hand out a
    // pointer to the destroyed instance.
    EXPECT_EQ(states.getInstanceFromUid(uid), nullptr);

    // An instance that gained an output gets a fresh state, which sends its
    // image and its string again.
    const Details::GraphStatePtr before = states.stateOf(*instance);
    picture().setImage(image());
    DeltaState pushed;
    // Uses up the change marks of the image and the string. The fresh state below must therefore
    // get them because it is new, not because the inputs are still marked.
    pushed.fill(*before, *instance);
    before->apply(pushed);
    instance->createOutput(OutputFormat(), instance->mOutputs[0]->mDesc);
    GraphState& after = states[*instance];
    // The shared pointer taken earlier keeps the old state alive, so both uids can be compared.
    EXPECT_NE(after.mUid, before->mUid);
    EXPECT_EQ(after.mOutputs.size(), 2u);
    DeltaState renewed;
    renewed.fill(after, *instance);
    EXPECT_EQ(indices(renewed), (std::vector<size_t>{position(kPicture), position(kLabel), position(kSize)}));

    Details::LinkGraphs graphs;
    states.fill(graphs);
    // Neither the destroyed instance nor the replaced state is left in the map; one state remains
    // for one live instance.
    ASSERT_EQ(graphs.mGraphs.size(), 1u);
    EXPECT_EQ(graphs.mGraphs[0]->mUid, after.mUid);
}

} // namespace
} // namespace Vantorel
