// The driver's vkQueueSubmit behind volk's pointer, refusing chosen calls
// as a queue out of host memory does and handing every other call to the
// driver. Lavapipe accepts every submission, so this is how a test meets a
// refused one. Calls are counted from the stand-in's installation, on
// whichever thread submits (the renderer's completion thread).
#pragma once

#include <volk.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>

namespace korvalith::render::vulkan::test {

class RefusedSubmissions {
public:
    // The calls to refuse, counted from 1 (at most the 64th).
    explicit RefusedSubmissions(std::initializer_list<uint32_t> refused) {
        uint64_t mask = 0;
        for (uint32_t call : refused)
            mask |= call >= 1 && call <= 64 ? uint64_t{1} << (call - 1) : 0;
        refusedCalls() = mask;
        callCount() = 0;
        refusedCount() = 0;
        driverSubmit() = vkQueueSubmit;
        vkQueueSubmit = submit;
    }
    ~RefusedSubmissions() { vkQueueSubmit = driverSubmit(); }
    RefusedSubmissions(const RefusedSubmissions&) = delete;
    RefusedSubmissions& operator=(const RefusedSubmissions&) = delete;

    uint32_t calls() const { return callCount(); }
    uint32_t refusals() const { return refusedCount(); }

private:
    static std::atomic<uint64_t>& refusedCalls() {
        static std::atomic<uint64_t> mask{0};
        return mask;
    }
    static std::atomic<uint32_t>& callCount() {
        static std::atomic<uint32_t> count{0};
        return count;
    }
    static std::atomic<uint32_t>& refusedCount() {
        static std::atomic<uint32_t> count{0};
        return count;
    }
    static PFN_vkQueueSubmit& driverSubmit() {
        static PFN_vkQueueSubmit driver = nullptr;
        return driver;
    }

    static VKAPI_ATTR VkResult VKAPI_CALL submit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits,
                                                 VkFence fence) {
        const uint32_t call = ++callCount();
        if (call <= 64 && (refusedCalls() >> (call - 1) & 1)) {
            ++refusedCount();
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        return driverSubmit()(queue, count, submits, fence);
    }
};

} // namespace korvalith::render::vulkan::test
