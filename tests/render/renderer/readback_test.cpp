/*
 * Drives readback requests from recording in a command list, through submission to fake devices,
 * to fetching and disposing the results. A request is named by one handle and answered separately
 * by each device it targets, so results and disposals are addressed by handle and slot. The fake's
 * auto-complete flag decides when an answer arrives: a test that leaves it off keeps the request
 * pending after submission. The error cases check both the return value and the exact log line.
 */
#include "renderer/renderer_fixture.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace korvalith::render::test {
namespace {

using Readbacks = RendererTest;
using Result = FakeQvrDevice::ReadbackResult;

// Must match the renderer's text exactly, since loggedMessage compares whole strings. The handle
// prints as lower-case hex without a prefix: 26 gives "Readback handle 1a is invalid".
std::string invalid(uint32_t handle) {
    char text[64];
    std::snprintf(text, sizeof text, "Readback handle %x is invalid", handle);
    return text;
}

// Without a callback the result stays available until the test disposes it; with one, the
// callback's keep flag decides.
QVRTextureReadbackDesc textureReadback(QVRReadbackCallback callback = nullptr, void* userData = nullptr) {
    QVRTextureReadbackDesc desc{};
    desc.texture = 3;
    desc.width = 4;
    desc.height = 4;
    desc.notification = {callback, userData};
    return desc;
}

TEST_F(Readbacks, EachOfTwoDevicesAnswersAndDisposingBothRecyclesTheHandle) {
    FakeQvrDevice& first = addDevice(0, 100);
    FakeQvrDevice& second = addDevice(1, 200);
    first.setAutoComplete(true);
    second.setAutoComplete(true);
    QVRCommandList* list = newList();
    // Mask 0x3 has bits 0 and 1 set, so it targets slots 0 and 1. It has to be set before the
    // readback is recorded, because the request takes its expected devices from the target at that
    // point.
    list->setCommandTarget(list->userData, 0x3, 0, 0);
    const QVRTextureReadbackDesc desc = textureReadback();
    const uint32_t handle = list->readbackTexture(list->userData, 0, &desc);
    ASSERT_NE(handle, 0u);
    // The counter is static and shared by the fakes, so the test measures the increase from here
    // instead of expecting an absolute number.
    const uint32_t released = FakeQvrDevice::releasedReadbacks();
    renderer->submitAndWait(0, nullptr, 1, &list);
    renderer->waitIdle();

    ASSERT_EQ(first.executions().at(0).readbackHandles, std::vector<uint32_t>{handle});
    Result result{};
    // The tags given to addDevice, 100 and 200, show whose answer came back: the same handle gives
    // different data for each slot.
    ASSERT_EQ(renderer->getReadbackResult(handle, 0, &result), 1u);
    EXPECT_EQ(result.tag, 100u);
    EXPECT_EQ(result.handle, handle);
    ASSERT_EQ(renderer->getReadbackResult(handle, 1, &result), 1u);
    EXPECT_EQ(result.tag, 200u);
    EXPECT_EQ(result.deviceSlot, 1u);
    // Slot 2 is in range but not in the 0x3 mask, so a valid handle still has no result there.
    EXPECT_EQ(renderer->getReadbackResult(handle, 2, &result), 0u);

    // Disposal counts for one device only. Slot 1 still holds its result, so the handle must stay
    // valid.
    renderer->disposeReadback(handle, 0);
    EXPECT_EQ(renderer->getReadbackResult(handle, 1, &result), 1u); // still valid
    EXPECT_FALSE(loggedMessage(invalid(handle)));
    renderer->disposeReadback(handle, 1);
    // Each device released its own part, hence two more than the baseline.
    EXPECT_EQ(FakeQvrDevice::releasedReadbacks(), released + 2);
    // With the last part gone the handle is recycled. This query fails and also produces the log
    // line checked next, so the two must stay in this order.
    EXPECT_EQ(renderer->getReadbackResult(handle, 1, &result), 0u);
    EXPECT_TRUE(loggedMessage(invalid(handle)));
}

TEST_F(Readbacks, DisposingBeforeCompletionChangesNothing) {
    FakeQvrDevice& device = addDevice(0, 1);
    QVRCommandList* list = newList();
    const QVRTextureReadbackDesc desc = textureReadback();
    const uint32_t handle = list->readbackTexture(list->userData, 0, &desc);
    // Auto-complete is still off, so submission returns with the readback pending.
    renderer->submitAndWait(0, nullptr, 1, &list);
    // A pending request refuses disposal and only logs. If it were released here, the device's
    // later answer would have no request to land in.
    renderer->disposeReadback(handle, 0);
    EXPECT_TRUE(loggedMessage("Trying to dispose a readback request that has not completed yet"));
    device.setAutoComplete(true);
    renderer->waitIdle();
    Result result{};
    EXPECT_EQ(renderer->getReadbackResult(handle, 0, &result), 1u);
    // The result has arrived by now, so this second disposal is accepted.
    renderer->disposeReadback(handle, 0);
}

// The notification calls back into the readback manager: it runs with no
// readback lock held.
struct Notified {
    IQVRRenderer* renderer;
    // Atomic because the callback may run on a thread other than the test's. The plain fields
    // below rely on it: notify writes them before the increment, and the tests load calls before
    // reading them.
    std::atomic<uint32_t> calls{0};
    uint32_t tag = 0;
    uint32_t stillCompleted = 0;
};

// Copies sizeof(Result) bytes out of the raw pointer, so each caller, including the one reporting
// a failed request, must supply a block at least that long. Setting keep to 0 asks for the result
// to be disposed once the callback returns.
void notify(void* userData, const void* result32, uint32_t* keep) {
    auto* notified = static_cast<Notified*>(userData);
    Result result;
    std::memcpy(&result, result32, sizeof result);
    notified->tag = result.tag;
    Result again{};
    // Re-enters the manager for the same result. A non-recursive lock held around the callback
    // would deadlock here, and a result not yet marked complete would give 0.
    notified->stillCompleted = notified->renderer->getReadbackResult(result.handle, result.deviceSlot, &again);
    *keep = 0;
    // Comes last, so a reader that sees the new count also sees tag and stillCompleted.
    notified->calls.fetch_add(1);
}

TEST_F(Readbacks, NotificationsRunOutsideTheLockAndDisposeAfterwards) {
    FakeQvrDevice& device = addDevice(0, 42);
    device.setAutoComplete(true);
    Notified notified{renderer};
    QVRCommandList* list = newList();
    QVRBufferReadbackDesc desc{};
    desc.notification = {notify, &notified};
    const uint32_t handle = list->readbackBuffer(list->userData, 0, &desc);
    renderer->submitAndWait(0, nullptr, 1, &list);
    // The callback writes to a local of this test, so it must have run before the test returns.
    renderer->waitIdle();
    EXPECT_EQ(notified.calls.load(), 1u);
    EXPECT_EQ(notified.tag, 42u);
    EXPECT_EQ(notified.stillCompleted, 1u);
    Result result{};
    EXPECT_EQ(renderer->getReadbackResult(handle, 0, &result), 0u); // disposed: keep was 0
}

TEST_F(Readbacks, AReadbackForNoDeviceCompletesAsFailed) {
    Notified notified{renderer};
    QVRCommandList* list = newList(); // no device registered: the target mask ends up 0
    list->setCommandTarget(list->userData, 0xFF, 0, 0);
    const QVRTextureReadbackDesc desc = textureReadback(notify, &notified);
    // No submission is needed for the failure: the callback has already run when this call returns
    // 0.
    EXPECT_EQ(list->readbackTexture(list->userData, 0, &desc), 0u);
    EXPECT_EQ(notified.calls.load(), 1u);
    EXPECT_EQ(notified.tag, 0u);
    // The refused request left no command behind, so the submission below works on empty lists.
    EXPECT_EQ(list->getCommandChunks(list->userData)->chunkCount, 0u);
    // A new list targets device 0, which is not registered either.
    QVRCommandList* fresh = newList();
    EXPECT_EQ(fresh->readbackTexture(fresh->userData, 0, &desc), 0u);
    EXPECT_EQ(notified.calls.load(), 2u);
    QVRCommandList* both[] = {list, fresh};
    renderer->submitAndWait(0, nullptr, 2, both);
}

// Valid slots are 0 to 7. Calls with a slot outside that range must leave the pending request and
// the device at slot 0 untouched, which the later checks confirm.
TEST_F(Readbacks, DeviceSlotsAboveSevenAreRefused) {
    addDevice(0);
    const auto* backend = acquire<IQVRReadbackDeviceInterface>("IQVRReadbackDeviceInterface");
    QVRCommandList* list = newList();
    const QVRTextureReadbackDesc desc = textureReadback();
    const uint32_t handle = list->readbackTexture(list->userData, 0, &desc);
    Result result{};
    EXPECT_EQ(renderer->getReadbackResult(handle, 8, &result), 0u);
    renderer->disposeReadback(handle, 200);
    backend->completeReadback(handle, &result, nullptr, 8);
    backend->completeReadback(handle, &result, nullptr, 5); // a device the request does not expect
    char unexpected[64];
    std::snprintf(unexpected, sizeof unexpected, "Readback handle %x does not expect device 5", handle);
    EXPECT_TRUE(loggedMessage(unexpected));
    // Slot 8 alone causes this null, since 16 is within the limit that the next two calls pin down
    // for slot 0: 128 is accepted and 129 is not.
    EXPECT_EQ(backend->getReadbackRequest(handle, 16, 8), nullptr);
    EXPECT_EQ(backend->getReadbackRequest(handle, 129, 0), nullptr);
    EXPECT_NE(backend->getReadbackRequest(handle, 128, 0), nullptr);
    EXPECT_EQ(renderer->getDevice(8), nullptr);
    renderer->unregisterDevice(9);
    EXPECT_NE(renderer->getDevice(0), nullptr);
    EXPECT_EQ(renderer->getReadbackResult(handle, 0, &result), 0u); // nothing completed
    renderer->registerDevice(8, nullptr);
    EXPECT_TRUE(loggedMessage("Unable to register device at slot 8, maximum device count is 8"));
    // The request is still open after the refused calls. It has to complete before it can be
    // disposed, so the device is now allowed to answer.
    devices.front().second->setAutoComplete(true);
    renderer->submitAndWait(0, nullptr, 1, &list);
    renderer->waitIdle();
    renderer->disposeReadback(handle, 0);
}

TEST_F(Readbacks, RegisteringTwiceOrWithoutAnInterfaceChangesNothing) {
    FakeQvrDevice& device = addDevice(3);
    EXPECT_EQ(device.attachedSlot(), 3);
    FakeQvrDevice other;
    // The fake named other is a local that dies before TearDown, so a renderer that kept its
    // pointer would be left with a dangling one.
    renderer->registerDevice(3, other.device());
    EXPECT_TRUE(loggedMessage("A device is already registered at slot 3"));
    EXPECT_EQ(renderer->getDevice(3), device.device());
    QVRDevice silent{};
    // This device answers each interface query with null, so registration must fail and leave slot
    // 4 empty instead of half set up.
    silent.queryDeviceInterface = [](void*, uint64_t) -> void* { return nullptr; };
    renderer->registerDevice(4, &silent);
    EXPECT_TRUE(loggedMessage("Unable to get device renderer interface"));
    EXPECT_EQ(renderer->getDevice(4), nullptr);
}

} // namespace
} // namespace korvalith::render::test
