// Swapchains on XCB windows: through the fake, where the surface's offers
// decide format, present mode, extent and image count, and on lavapipe with
// a window of the test run's X server.
#include "render/vulkan/devices/swapchain.h"
#include "render/vulkan/growable_array.h"
#include "render/vulkan/resources/semaphores.h"
#include "vulkan/backend_fixture.h"
#include "vulkan/commands/lavapipe_commands.h"
#include "vulkan/commands/refused_submissions.h"
#include "vulkan/resources/recorded_device.h"
#include "render/vulkan/commands/command_execution.h"
#include "korvalith_test_paths.h"

#include <gmock/gmock.h>
#include <xcb/xcb.h>

#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvalith::render::vulkan::test {
namespace {

class FakeSwapchain : public FakeVulkanTest {
protected:
    void SetUp() override {
        FakeVulkanTest::SetUp();
        fake.instanceExtensions = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_XCB_SURFACE_EXTENSION_NAME};
        FakeAdapter adapter = lavapipeLikeAdapter();
        adapter.families.push_back({VK_QUEUE_COMPUTE_BIT, 1, 64, {1, 1, 1}});
        fake.adapters = {adapter};
    }

    QVRSwapchain* make(QVRDevice* device, QVRSwapchainDesc desc) {
        auto create = reinterpret_cast<QVRSwapchain* (*)(void*, const QVRSwapchainDesc*)>(device->operations[0]);
        return create(device->userData, &desc);
    }
    void destroy(QVRDevice* device, QVRSwapchain* swapchain) {
        auto release = reinterpret_cast<void (*)(void*, QVRSwapchain*)>(device->operations[1]);
        release(device->userData, swapchain);
    }

    static QVRSwapchainDesc window(uint32_t srgb = 0, uint32_t lowLatency = 0) {
        return {640, 480, 7, reinterpret_cast<void*>(0x10), srgb, lowLatency};
    }
};

TEST_F(FakeSwapchain, IsMadeAndReleased) {
    QVRDevice* device = createDevice();
    ASSERT_NE(device, nullptr);
    const uint32_t before = fake.liveObjects;
    fake.presentFamilies = 0b01; // the compute family cannot present
    QVRSwapchain* swapchain = make(device, window());
    ASSERT_NE(swapchain, nullptr);
    EXPECT_EQ(swapchain->self, swapchain);
    EXPECT_EQ(swapchain->device, device->userData);
    EXPECT_EQ(arrayCount(swapchain->images), 3u);
    EXPECT_EQ(swapchain->presentSupport, 0b001u);
    EXPECT_EQ(swapchain->width, 640u);
    EXPECT_EQ(swapchain->height, 480u);
    ASSERT_EQ(fake.swapchains.size(), 1u);
    const RecordedSwapchain& made = fake.swapchains[0];
    EXPECT_EQ(made.format, VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(made.presentMode, VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_EQ(made.minImageCount, 3u);
    EXPECT_EQ(made.usage, VkImageUsageFlags{0x1A});
    EXPECT_EQ(fake.liveObjects, before + 2); // surface and swapchain
    destroy(device, swapchain);
    EXPECT_EQ(fake.liveObjects, before);
}

TEST_F(FakeSwapchain, FailedCreationLeavesNothing) {
    QVRDevice* device = createDevice();
    ASSERT_NE(device, nullptr);
    const uint32_t before = fake.liveObjects;
    fake.createSwapchainResult = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    EXPECT_EQ(make(device, window()), nullptr);
    EXPECT_EQ(countLogged("Swapchain creation failed"), 1u);
    EXPECT_EQ(fake.liveObjects, before);
}

TEST_F(FakeSwapchain, RefusedWithoutTheXcbSurfaceExtension) {
    fake.instanceExtensions = {VK_KHR_SURFACE_EXTENSION_NAME};
    QVRDevice* device = createDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(make(device, window()), nullptr);
    EXPECT_EQ(countLogged("Swapchain creation failed: the device cannot present to XCB windows"), 1u);
    EXPECT_TRUE(fake.swapchains.empty());
}

// The renderer's waitIdle, counted.
std::atomic<uint32_t> idleWaits{0};
void (*realWaitIdle)() = nullptr;
void countedWaitIdle() {
    ++idleWaits;
    realWaitIdle();
}

class FakeBackBuffers : public FakeSwapchain {
protected:
    void SetUp() override {
        FakeSwapchain::SetUp();
        IQVRRenderer* renderer = backendServices().renderer;
        realWaitIdle = renderer->waitIdle;
        renderer->waitIdle = countedWaitIdle;
        idleWaits = 0;
        device = createDevice();
        ASSERT_NE(device, nullptr);
        swapchain = make(device, window());
        ASSERT_NE(swapchain, nullptr);
    }
    void TearDown() override {
        for (QVRResourceHandle texture : acquired)
            backendServices().resourceTable->destroyResource(texture);
        if (swapchain)
            destroy(device, swapchain);
        backendServices().renderer->waitIdle = realWaitIdle;
        EXPECT_EQ(fake.liveFences, 0u);
        FakeSwapchain::TearDown();
    }

    QVRBackBuffer* acquire() {
        QVRBackBuffer* backBuffer = swapchain->acquireBackBuffer(swapchain);
        if (backBuffer)
            acquired.push_back(backBuffer->texture);
        return backBuffer;
    }

    QVRDevice* device = nullptr;
    QVRSwapchain* swapchain = nullptr;
    std::vector<QVRResourceHandle> acquired;
};

// An acquired image becomes a texture description whose interop entry
// wraps it, queued for the next execution; slots go round.
TEST_F(FakeBackBuffers, AnAcquiredImageIsQueuedAsATextureOfItsSwapchain) {
    QVRBackBuffer* first = acquire();
    ASSERT_NE(first, nullptr);
    QVRBackBuffer* second = acquire();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->slot, 0u);
    EXPECT_EQ(second->slot, 1u);
    EXPECT_NE(first->texture, 0u);
    EXPECT_NE(first->texture, second->texture);
    EXPECT_EQ(first->desc.width, 640u);
    EXPECT_EQ(first->desc.height, 480u);
    EXPECT_EQ(first->desc.usage, 0x4u);
    EXPECT_EQ(first->desc.extensions, &first->interop.header);
    EXPECT_EQ(first->interop.kind, 1u);
    EXPECT_EQ(first->interop.object, reinterpret_cast<uint64_t>(swapchain->images[0]));
    EXPECT_EQ(second->interop.object, reinterpret_cast<uint64_t>(swapchain->images[1]));
    const QVRVulkanDeviceState& state = stateOf(device);
    ASSERT_EQ(arrayCount(state.pendingTextures), 2u);
    EXPECT_EQ(state.pendingTextures[0], first);
    EXPECT_EQ(idleWaits, 0u);
}

// An out-of-date swapchain is made again, with the old one as its
// oldSwapchain: off the completion thread after the renderer is idle, the
// old one destroyed at once.
TEST_F(FakeBackBuffers, ReCreationOffTheCompletionThreadWaitsForIdle) {
    const uint32_t before = fake.liveObjects;
    fake.acquireResults = {VK_ERROR_OUT_OF_DATE_KHR};
    ASSERT_NE(acquire(), nullptr);
    EXPECT_EQ(idleWaits, 1u);
    ASSERT_EQ(fake.swapchains.size(), 2u);
    EXPECT_NE(fake.swapchains[1].oldSwapchain, VK_NULL_HANDLE);
    EXPECT_EQ(fake.swapchains[1].usage, fake.swapchains[0].usage);
    EXPECT_EQ(fake.liveObjects, before);
    EXPECT_EQ(arrayCount(swapchain->retired), 0u);
}

// On the completion thread (which idleness waits for) the swapchain is
// made again without waiting: the old one is kept until the swapchain is
// destroyed, or a later re-creation elsewhere has waited.
TEST_F(FakeBackBuffers, ReCreationOnTheCompletionThreadNeverWaitsForIdle) {
    const uint32_t before = fake.liveObjects;
    fake.acquireResults = {VK_SUBOPTIMAL_KHR};
    QVRBackBuffer* backBuffer = nullptr;
    std::thread completion([&] {
        noteCompletionThread(stateOf(device));
        backBuffer = acquire();
    });
    completion.join();
    ASSERT_NE(backBuffer, nullptr);
    EXPECT_EQ(idleWaits, 0u);
    EXPECT_EQ(fake.swapchains.size(), 2u);
    EXPECT_EQ(arrayCount(swapchain->retired), 1u);
    EXPECT_EQ(fake.liveObjects, before + 1);
    fake.acquireResults = {VK_ERROR_OUT_OF_DATE_KHR};
    ASSERT_NE(acquire(), nullptr); // this thread waits, and the kept ones go
    EXPECT_EQ(idleWaits, 1u);
    EXPECT_EQ(arrayCount(swapchain->retired), 0u);
    EXPECT_EQ(fake.liveObjects, before);
}

TEST_F(FakeBackBuffers, NoImageReadyOrALostDeviceGivesNoBackBuffer) {
    fake.acquireResults = {VK_NOT_READY};
    EXPECT_EQ(acquire(), nullptr);
    EXPECT_EQ(arrayCount(stateOf(device).pendingTextures), 0u);
    fake.acquireResults = {VK_ERROR_DEVICE_LOST};
    EXPECT_EQ(acquire(), nullptr);
    EXPECT_EQ(stateOf(device).deviceLost, 1u);
    const uint32_t calls = fake.acquireCalls;
    EXPECT_EQ(acquire(), nullptr);
    EXPECT_EQ(fake.acquireCalls, calls); // a lost device does not ask
}

TEST(SwapchainChoice, PresentMode) {
    const VkPresentModeKHR all[] = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR,
                                    VK_PRESENT_MODE_IMMEDIATE_KHR};
    EXPECT_EQ(choosePresentMode(all, 3, true), VK_PRESENT_MODE_MAILBOX_KHR);
    EXPECT_EQ(choosePresentMode(all, 3, false), VK_PRESENT_MODE_IMMEDIATE_KHR);
    EXPECT_EQ(choosePresentMode(all, 1, true), VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_EQ(choosePresentMode(all, 2, false), VK_PRESENT_MODE_FIFO_KHR);
}

TEST(SwapchainChoice, SurfaceFormat) {
    const VkColorSpaceKHR space0 = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    const VkSurfaceFormatKHR onlySrgb[] = {{VK_FORMAT_B8G8R8A8_SRGB, space0}};
    EXPECT_EQ(chooseSurfaceFormat(onlySrgb, 1, false), VK_FORMAT_B8G8R8A8_SRGB); // the first offered
    EXPECT_EQ(chooseSurfaceFormat(onlySrgb, 1, true), VK_FORMAT_B8G8R8A8_SRGB);
    const VkSurfaceFormatKHR several[] = {{VK_FORMAT_R8G8B8A8_UNORM, space0},
                                          {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_DISPLAY_P3_NONLINEAR_EXT},
                                          {VK_FORMAT_B8G8R8A8_UNORM, space0}};
    EXPECT_EQ(chooseSurfaceFormat(several, 3, false), VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(chooseSurfaceFormat(several, 2, false), VK_FORMAT_R8G8B8A8_UNORM); // other colour space only
    EXPECT_EQ(chooseSurfaceFormat(several, 3, true), VK_FORMAT_R8G8B8A8_UNORM);
}

// A window of the X server the test run started (the CTest fixture
// "xvfb"); no connection when it is not up.
class XcbWindow {
public:
    XcbWindow(uint16_t width, uint16_t height) {
        std::ifstream file(KORVALITH_XVFB_DISPLAY_FILE);
        std::string display;
        if (!std::getline(file, display))
            return;
        connection = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection))
            return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        window = xcb_generate_id(connection);
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(connection, window);
        xcb_flush(connection);
    }
    ~XcbWindow() {
        if (!connection)
            return;
        if (window)
            xcb_destroy_window(connection, window);
        xcb_disconnect(connection);
    }
    XcbWindow(const XcbWindow&) = delete;
    XcbWindow& operator=(const XcbWindow&) = delete;
    bool open() const { return window != 0; }

    xcb_connection_t* connection = nullptr;
    xcb_window_t window = 0;
};

class LavapipeSwapchain : public LavapipeTest {};

TEST_F(LavapipeSwapchain, IsMadeOnAWindowOfTheTestServerAndReleased) {
    XcbWindow window(96, 64);
    ASSERT_TRUE(window.open()) << "no X server at " << KORVALITH_XVFB_DISPLAY_FILE;
    QVRDevice* device = createDevice();
    ASSERT_NE(device, nullptr);
    auto create = reinterpret_cast<QVRSwapchain* (*)(void*, const QVRSwapchainDesc*)>(device->operations[0]);
    auto release = reinterpret_cast<void (*)(void*, QVRSwapchain*)>(device->operations[1]);
    const QVRSwapchainDesc desc{96, 64, window.window, window.connection, 0, 0};
    QVRSwapchain* swapchain = create(device->userData, &desc);
    ASSERT_NE(swapchain, nullptr);
    EXPECT_NE(swapchain->swapchain, VK_NULL_HANDLE);
    EXPECT_GE(arrayCount(swapchain->images), 2u);
    for (uint32_t i = 0; i < arrayCount(swapchain->images); ++i)
        EXPECT_NE(swapchain->images[i], VK_NULL_HANDLE);
    EXPECT_EQ(swapchain->width, 96u);
    EXPECT_EQ(swapchain->height, 64u);
    EXPECT_EQ(swapchain->presentSupport & 1u, 1u); // the one graphics family presents
    EXPECT_EQ(swapchain->format, uint32_t{VK_FORMAT_B8G8R8A8_UNORM});
    // Lavapipe offers immediate presentation on X11, taken when low latency
    // is not asked for.
    EXPECT_EQ(swapchain->presentMode, uint32_t{VK_PRESENT_MODE_IMMEDIATE_KHR});
    release(device->userData, swapchain); // the validation run reports a surface or swapchain left alive
    EXPECT_EQ(countLogged("Swapchain creation failed"), 0u);
}

TEST(SwapchainChoice, ExtentAndImageCount) {
    VkSurfaceCapabilitiesKHR c{};
    c.minImageCount = 2;
    c.maxImageCount = 0;
    c.currentExtent = {800, 600};
    c.minImageExtent = {16, 16};
    c.maxImageExtent = {1024, 1024};
    EXPECT_EQ(chooseExtent(c, 10, 5000).width, 800u);
    c.currentExtent = {UINT32_MAX, UINT32_MAX};
    const VkExtent2D clamped = chooseExtent(c, 10, 5000);
    EXPECT_EQ(clamped.width, 16u);
    EXPECT_EQ(clamped.height, 1024u);
    EXPECT_EQ(chooseImageCount(c), 3u);
    c.maxImageCount = 2;
    EXPECT_EQ(chooseImageCount(c), 2u);
}

} // namespace
} // namespace korvalith::render::vulkan::test

namespace korvalith::render::vulkan::test {
namespace {

// Present's refusals, on a hand-made swapchain: a queue kind outside the
// present mask (once per process), a back buffer not of its slots.
class PresentRefusals : public ResourceStates {
protected:
    void SetUp() override {
        ResourceStates::SetUp();
        resetCommandLogOnce();
        swapchain.self = &swapchain;
        swapchain.device = &state;
        swapchain.presentSupport = 0b001;
        swapchain.slotSwapchains[2] = reinterpret_cast<VkSwapchainKHR>(uintptr_t{0x900});
    }
    QVRSwapchain swapchain{};
};

TEST_F(PresentRefusals, AQueueThatCannotPresentAndABackBufferNotOfTheSwapchain) {
    LogCapture lines;
    context.queueKind = QueueKind_Compute;
    const QVRPresentPayload onCompute{&swapchain, &swapchain.backBuffers[2]};
    presentCommand(context, &onCompute);
    presentCommand(context, &onCompute);
    context.queueKind = QueueKind_Graphics;
    QVRBackBuffer stranger{};
    const QVRPresentPayload strange{&swapchain, &stranger};
    presentCommand(context, &strange);
    const QVRPresentPayload presented{&swapchain, &swapchain.backBuffers[1]}; // a slot with nothing acquired
    presentCommand(context, &presented);
    EXPECT_EQ(countOf(lines.messages(), "Current queue cannot present this swapchain"), 1u);
    EXPECT_EQ(countOf(lines.messages(), "Attempted to present an invalid back buffer."), 2u);
    EXPECT_EQ(swapchain.slotSwapchains[2], reinterpret_cast<VkSwapchainKHR>(uintptr_t{0x900}));
}

// On lavapipe under the run's X server: lavapipe's queue family presents,
// low latency takes mailbox; a back buffer is acquired, cleared, and
// presented, after which its slot is free and its texture gone.
class LavapipePresent : public LavapipeCommands {
protected:
    // A low-latency swapchain on the window (64 x 48); null when none is made.
    QVRSwapchain* makeSwapchain(const XcbWindow& window) {
        auto create = reinterpret_cast<QVRSwapchain* (*)(void*, const QVRSwapchainDesc*)>(device->operations[0]);
        const QVRSwapchainDesc desc{64, 48, window.window, window.connection, 0, 1};
        return create(device->userData, &desc);
    }
    void releaseSwapchain(QVRSwapchain* swapchain) {
        auto release = reinterpret_cast<void (*)(void*, QVRSwapchain*)>(device->operations[1]);
        release(device->userData, swapchain);
    }
};

TEST_F(LavapipePresent, ABackBufferIsClearedAndPresentedOnAWindowOfTheTestServer) {
    XcbWindow window(64, 48);
    ASSERT_TRUE(window.open()) << "the run's X server is not up (" << KORVALITH_XVFB_DISPLAY_FILE << ")";
    QVRSwapchain* swapchain = makeSwapchain(window);
    ASSERT_NE(swapchain, nullptr);
    EXPECT_EQ(swapchain->presentMode, uint32_t{VK_PRESENT_MODE_MAILBOX_KHR});
    EXPECT_EQ(swapchain->presentSupport & 1u, 1u);
    QVRBackBuffer* backBuffer = swapchain->acquireBackBuffer(swapchain);
    ASSERT_NE(backBuffer, nullptr);
    const QVRResourceHandle texture = backBuffer->texture;
    QVRCommandList* list = newList();
    QVRClearTexturePayload& clear = record<QVRClearTexturePayload>(list, &QVRCommandList::clearTexture);
    // Swapchain images are not transfer sources: the clear leaves it ready to present.
    clear = {texture, 0, 1, 0, 1, VK_IMAGE_ASPECT_COLOR_BIT, stateNone, QVRResourceState_Present, {}};
    QVRPresentPayload& present = record<QVRPresentPayload>(list, &QVRCommandList::present);
    present = {swapchain, backBuffer};
    submit(nullptr, list);
    EXPECT_EQ(swapchain->slotSwapchains[backBuffer->slot], VK_NULL_HANDLE);
    EXPECT_EQ(backendServices().resourceTable->getResourcePayload(texture, QVRLayeredResourceType_Texture, 0),
              nullptr);
    EXPECT_EQ(countLogged("Attempted to present an invalid back buffer."), 0u);
    releaseSwapchain(swapchain);
}

// The driver's presentation, watched: which image of which swapchain each
// call presented, after how many waits, and what the driver answered.
struct WatchedPresent {
    VkSwapchainKHR swapchain;
    uint32_t image;
    uint32_t waits;
    VkResult result;
};
std::mutex presentedMutex;
std::vector<WatchedPresent> presented;
PFN_vkQueuePresentKHR driverPresent = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL watchedPresent(VkQueue queue, const VkPresentInfoKHR* info) {
    const VkResult result = driverPresent(queue, info);
    std::lock_guard lock(presentedMutex);
    presented.push_back({info->pSwapchains[0], info->pImageIndices[0], info->waitSemaphoreCount, result});
    return result;
}

struct PresentWatch {
    PresentWatch() {
        presented.clear();
        driverPresent = vkQueuePresentKHR;
        vkQueuePresentKHR = watchedPresent;
    }
    ~PresentWatch() { vkQueuePresentKHR = driverPresent; }
    PresentWatch(const PresentWatch&) = delete;
    PresentWatch& operator=(const PresentWatch&) = delete;
};

// The queue refuses the submission that holds a frame's clear and the
// image's move to the present layout. The image is still presented (after
// that move alone, submitted again), so it goes back to the swapchain and
// the slot is free; the next frame is acquired and presented as usual.
TEST_F(LavapipePresent, AfterARefusedSubmissionTheImageIsStillPresentedAndTheNextFrameGoes) {
    XcbWindow window(64, 48);
    ASSERT_TRUE(window.open()) << "the run's X server is not up (" << KORVALITH_XVFB_DISPLAY_FILE << ")";
    QVRSwapchain* swapchain = makeSwapchain(window);
    ASSERT_NE(swapchain, nullptr);
    const PresentWatch watch;
    const auto frame = [&](QVRBackBuffer* backBuffer) {
        QVRCommandList* list = newList();
        QVRClearTexturePayload& clear = record<QVRClearTexturePayload>(list, &QVRCommandList::clearTexture);
        clear = {backBuffer->texture, 0, 1, 0, 1, VK_IMAGE_ASPECT_COLOR_BIT, stateNone, QVRResourceState_Present, {}};
        record<QVRPresentPayload>(list, &QVRCommandList::present) = {swapchain, backBuffer};
        return list;
    };

    QVRBackBuffer* refusedFrame = swapchain->acquireBackBuffer(swapchain);
    ASSERT_NE(refusedFrame, nullptr);
    const uint32_t slot = refusedFrame->slot;
    const VkSwapchainKHR acquiredFrom = swapchain->slotSwapchains[slot];
    const uint32_t image = swapchain->slotImages[slot];
    const QVRResourceHandle texture = refusedFrame->texture;
    {
        const RefusedSubmissions refusing({1});
        submit(nullptr, frame(refusedFrame));
        EXPECT_EQ(refusing.refusals(), 1u);
    }
    EXPECT_EQ(countLogged("Queue submission failed (-1): its commands are dropped"), 1u);
    EXPECT_EQ(countLogged("Back buffer not presented: its submission was refused twice"), 0u);
    {
        std::lock_guard lock(presentedMutex);
        ASSERT_EQ(presented.size(), 1u);
        EXPECT_EQ(presented[0].swapchain, acquiredFrom);
        EXPECT_EQ(presented[0].image, image);
        EXPECT_EQ(presented[0].waits, 1u);
        EXPECT_EQ(presented[0].result, VK_SUCCESS);
    }
    EXPECT_EQ(swapchain->slotSwapchains[slot], VK_NULL_HANDLE);
    EXPECT_EQ(backendServices().resourceTable->getResourcePayload(texture, QVRLayeredResourceType_Texture, 0),
              nullptr);

    QVRBackBuffer* next = swapchain->acquireBackBuffer(swapchain);
    ASSERT_NE(next, nullptr);
    submit(nullptr, frame(next));
    {
        std::lock_guard lock(presentedMutex);
        ASSERT_EQ(presented.size(), 2u);
        EXPECT_EQ(presented[1].result, VK_SUCCESS);
    }
    releaseSwapchain(swapchain);
}

// The recorded moves of images into the present layout: from which layout,
// after which stages and accesses.
struct WatchedPresentMove {
    VkImage image;
    VkImageLayout from;
    VkPipelineStageFlags sourceStages;
    VkAccessFlags sourceAccess;
};
std::mutex movesMutex;
std::vector<WatchedPresentMove> presentMoves;
PFN_vkCmdPipelineBarrier driverBarrier = nullptr;

VKAPI_ATTR void VKAPI_CALL watchedBarrier(VkCommandBuffer commandBuffer, VkPipelineStageFlags sourceStages,
                                          VkPipelineStageFlags destinationStages, VkDependencyFlags flags,
                                          uint32_t memoryCount, const VkMemoryBarrier* memory, uint32_t bufferCount,
                                          const VkBufferMemoryBarrier* buffers, uint32_t imageCount,
                                          const VkImageMemoryBarrier* images) {
    {
        std::lock_guard lock(movesMutex);
        for (uint32_t i = 0; i < imageCount; ++i)
            if (images[i].newLayout == VK_IMAGE_LAYOUT_PRESENT_SRC_KHR)
                presentMoves.push_back({images[i].image, images[i].oldLayout, sourceStages, images[i].srcAccessMask});
    }
    driverBarrier(commandBuffer, sourceStages, destinationStages, flags, memoryCount, memory, bufferCount, buffers,
                  imageCount, images);
}

struct PresentMoveWatch {
    PresentMoveWatch() {
        presentMoves.clear();
        driverBarrier = vkCmdPipelineBarrier;
        vkCmdPipelineBarrier = watchedBarrier;
    }
    ~PresentMoveWatch() { vkCmdPipelineBarrier = driverBarrier; }
    PresentMoveWatch(const PresentMoveWatch&) = delete;
    PresentMoveWatch& operator=(const PresentMoveWatch&) = delete;
};

// A frame clears its back buffer, leaving it a colour attachment, and
// signals a semaphore: that submission is accepted. It clears the image
// again into the present layout, or not, and presents it; the queue
// refuses the next submission, either the present's own (whose move to the
// present layout then goes on its own) or one of a signal before the
// present. Without the second clear the refused submission holds nothing
// but the present's own move, so only the layout that move noted for its
// command buffer takes the image back to the colour attachment. The
// refused work never ran, so the image is still the colour attachment the
// accepted work left: the move that reaches the queue starts from that
// layout, after the colour-attachment writes, and the image is presented
// (under validation: without a message).
TEST_F(LavapipePresent, AfterARefusedSubmissionThePresentMovesTheImageFromTheLayoutTheAcceptedWorkLeft) {
    XcbWindow window(64, 48);
    ASSERT_TRUE(window.open()) << "the run's X server is not up (" << KORVALITH_XVFB_DISPLAY_FILE << ")";
    QVRSwapchain* swapchain = makeSwapchain(window);
    ASSERT_NE(swapchain, nullptr);
    QVRResourceContext* semaphores = newContext();
    const QVRSemaphoreDesc semaphoreDesc{{0}, nullptr};
    QVRResourceHandle semaphore = 0;
    semaphores->createSemaphore(semaphores->userData, &semaphoreDesc, &semaphore);
    submit(semaphores, nullptr);
    uint64_t signalled = 0;

    const struct {
        const char* refused;
        bool clearIntoPresent;
        bool signalBeforePresent;
    } cases[] = {{"the present's own submission, after a clear into the present layout", true, false},
                 {"the present's own submission, holding only the present's move", false, false},
                 {"a submission before the present's", true, true}};
    for (const auto& refusal : cases) {
        SCOPED_TRACE(refusal.refused);
        QVRBackBuffer* backBuffer = swapchain->acquireBackBuffer(swapchain);
        ASSERT_NE(backBuffer, nullptr);
        const auto image = reinterpret_cast<VkImage>(backBuffer->interop.object);
        QVRCommandList* list = newList();
        const auto clear = [&](uint64_t before, uint64_t after) {
            record<QVRClearTexturePayload>(list, &QVRCommandList::clearTexture) = {
                backBuffer->texture, 0, 1, 0, 1, VK_IMAGE_ASPECT_COLOR_BIT, before, after, {}};
        };
        clear(stateNone, QVRResourceState_ColorAttachment);
        record<QVRSemaphorePayload>(list, &QVRCommandList::signalSemaphore) = {semaphore, 0, ++signalled};
        if (refusal.clearIntoPresent)
            clear(QVRResourceState_ColorAttachment, QVRResourceState_Present);
        if (refusal.signalBeforePresent)
            record<QVRSemaphorePayload>(list, &QVRCommandList::signalSemaphore) = {semaphore, 0, signalled + 1};
        record<QVRPresentPayload>(list, &QVRCommandList::present) = {swapchain, backBuffer};
        const uint32_t slot = backBuffer->slot;
        {
            const PresentWatch presents;
            const PresentMoveWatch moves;
            const RefusedSubmissions refusing({2});
            submit(nullptr, list);
            EXPECT_EQ(refusing.refusals(), 1u);
            std::lock_guard lock(movesMutex);
            ASSERT_FALSE(presentMoves.empty());
            const WatchedPresentMove& last = presentMoves.back();
            EXPECT_EQ(last.image, image);
            EXPECT_EQ(last.from, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
            EXPECT_NE(last.sourceStages & VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0u);
            EXPECT_NE(last.sourceAccess & VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0u);
            std::lock_guard presentedLock(presentedMutex);
            ASSERT_EQ(presented.size(), 1u);
            EXPECT_EQ(presented[0].result, VK_SUCCESS);
        }
        EXPECT_EQ(swapchain->slotSwapchains[slot], VK_NULL_HANDLE);
        EXPECT_EQ(waitSemaphoreValue(device->userData, semaphore, signalled), VK_SUCCESS);
    }
    EXPECT_EQ(countLogged("Back buffer not presented: its submission was refused twice"), 0u);
    QVRResourceContext* destroy = newContext();
    destroy->destroySemaphore(destroy->userData, semaphore);
    submit(destroy, nullptr);
    releaseSwapchain(swapchain);
}

} // namespace
} // namespace korvalith::render::vulkan::test
