/*
 * Exercises small services through the tables the registry hands out: hashing, spin locking and
 * registration itself. The hasher's string and buffer forms are held against the same expected
 * values, the lock is tried first with one waiting thread and then under contention, and the last
 * test takes the modules down and up again while the fixture is active. That test has to end with
 * the modules loaded, since the fixture's TearDown unloads them.
 */
#include "services/services_fixture.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace korvalith::render::test {
namespace {

using SmallServices = ServicesTest;

struct HashCase {
    const char* text;
    uint64_t hash64;
    QVRHash128 hash128;
};

TEST_F(SmallServices, HasherGivesXxh3OfTheBytes) {
    const auto* hasher = acquire<IQVRHasher>("IQVRHasher");
    const HashCase cases[] = {
        {"", 0x2D06800538D394C2u, {0x6001C324468D497Fu, 0x99AA06D3014798D8u}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hasher->hashString64(c.text), c.hash64);
        EXPECT_EQ(hasher->hashBuffer64(c.text, std::strlen(c.text)), c.hash64);
        const QVRHash128 string128 = hasher->hashString128(c.text);
        const QVRHash128 buffer128 = hasher->hashBuffer128(c.text, std::strlen(c.text));
        EXPECT_EQ(string128.low, c.hash128.low);
        EXPECT_EQ(string128.high, c.hash128.high);
        EXPECT_EQ(buffer128.low, c.hash128.low);
        EXPECT_EQ(buffer128.high, c.hash128.high);
    }
    // The terminating zero is not hashed; the bytes after it are not read.
    const char withTail[] = "abc\0def";
    EXPECT_EQ(hasher->hashString64(withTail), hasher->hashBuffer64("abc", 3));
    // Seven bytes cover `abc`, the zero and `def`, so the buffer form must not stop at the zero as
    // the string form does.
    EXPECT_NE(hasher->hashBuffer64(withTail, 7), hasher->hashBuffer64("abc", 3));
}

TEST_F(SmallServices, SpinLockExcludesOtherThreads) {
    const auto* spin = acquire<IQVRSpinLock>("IQVRSpinLock");
    // Starts at a value that is neither free (0) nor held (1), so the check after initSpinLock
    // proves that it wrote.
    uint8_t lock = 7;
    spin->initSpinLock(&lock);
    EXPECT_EQ(lock, 0);
    spin->lockSpinLock(&lock);
    EXPECT_EQ(lock, 1);

    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        spin->lockSpinLock(&lock);
        entered = true;
        spin->unlockSpinLock(&lock);
    });
    // The waiter cannot enter while the lock is held, however long it spins.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load());
    spin->unlockSpinLock(&lock);
    waiter.join();
    EXPECT_TRUE(entered.load());

    // The int is not atomic, so only the lock keeps increments from being lost: 4 threads of 10000
    // each must give exactly 40000.
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                spin->lockSpinLock(&lock);
                ++counter;
                spin->unlockSpinLock(&lock);
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 40000);
}

TEST_F(SmallServices, ServicesRegisterAtLoadAndUnregisterAtUnload) {
    const auto* registry = qvrGetInterfaceRegistry();
    for (const char* name : {"IQVRHasher", "IQVRMemory", "IQVRSpinLock", "IQVRPluginManager"})
        EXPECT_EQ(registry->isInterfaceRegistered(name), 1) << name;
    unloadModules(registry, frameworkServiceModules());
    for (const char* name : {"IQVRHasher", "IQVRMemory", "IQVRSpinLock", "IQVRPluginManager", "IQVRLogger"})
        EXPECT_EQ(registry->isInterfaceRegistered(name), 0) << name;
    // Loading again works from fresh blocks and fresh state.
    loadModules(registry, frameworkServiceModules());
    // The pointer from SetUp came from the modules just unloaded, so the fixture's member is
    // acquired anew before use.
    logger = acquire<IQVRLogger>("IQVRLogger");
    EXPECT_NE(logger->log, nullptr);
    EXPECT_EQ(pageHeapBase(), nullptr);
}

} // namespace
} // namespace korvalith::render::test
