// The peak memory of a piece of work, measured in a child process so that
// what the test runner holds and frees around it does not count: the child
// (fork) resets its peak resident size (clear_refs 5), runs the work and
// reports its peak (VmHWM) minus the resident size it started with.
//
//   auto growth = peakResidentGrowth([&] { return pushOnce(package); });
//   ASSERT_TRUE(growth);
//   EXPECT_LE(*growth, budget + slack);
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

namespace korvalith::testing {

namespace peak_memory_detail {

// A "Name:  <n> kB" line of /proc/self/status, in bytes; 0 when missing.
inline uint64_t statusBytes(const char* name) {
    std::FILE* file = std::fopen("/proc/self/status", "r");
    if (file == nullptr) return 0;
    char line[256];
    uint64_t kibibytes = 0;
    const size_t length = std::strlen(name);
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
            kibibytes = std::strtoull(line + length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(file);
    return kibibytes << 10;
}

inline bool resetPeak() {
    const int file = open("/proc/self/clear_refs", O_WRONLY);
    if (file < 0) return false;
    const bool written = write(file, "5", 1) == 1;
    close(file);
    return written;
}

} // namespace peak_memory_detail

// nullopt when the child could not be run or measured, or the work
// returned false.
inline std::optional<uint64_t> peakResidentGrowth(const std::function<bool()>& work) {
    int channel[2];
    if (pipe(channel) != 0) return std::nullopt;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        close(channel[0]);
        close(channel[1]);
        return std::nullopt;
    }
    if (child == 0) {
        using namespace peak_memory_detail;
        close(channel[0]);
        uint64_t growth = ~uint64_t(0);
        if (resetPeak()) {
            const uint64_t start = statusBytes("VmRSS");
            if (work()) {
                const uint64_t peak = statusBytes("VmHWM");
                growth = peak > start ? peak - start : 0;
            }
        }
        const bool sent = write(channel[1], &growth, sizeof(growth)) == sizeof(growth);
        _exit(sent ? 0 : 1);
    }
    close(channel[1]);
    uint64_t growth = ~uint64_t(0);
    const bool received = read(channel[0], &growth, sizeof(growth)) == sizeof(growth);
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!received || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || growth == ~uint64_t(0)) return std::nullopt;
    return growth;
}

} // namespace korvalith::testing
