// The memory a linker handle holds while packages are pushed, measured as
// the peak of the bytes it holds allocated (counted by the allocator, in a
// child process, so the figures do not move with the machine's load or a
// sanitizer's shadow): one push peaks near what it
// keeps (its decoded entry, grown in place and handed on without a second
// copy) plus its decoder's dictionary, which never exceeds the entry's
// folder, and what the pushes before a link keep stays within option 0. A
// program of its own, so that no other test's threads share the fork.
#include "korvalith/linker_api.h"
#include "tests/support/assembly_writer.h"
#include "tests/support/package_fixture.h"
#include "tests/support/peak_memory.h"

#include <gtest/gtest.h>

namespace korvalith::testing {
namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;
// The dictionary of the packages below.
constexpr uint64_t kDictionary = kMiB;
// What a push allocates besides the entries and the dictionary: the
// decoder's state and the linker's records. Allocations are counted, not
// pages: no sanitizer shadow, allocator cache or huge page is in it.
constexpr uint64_t kSlack = kMiB;

// A package whose one assembly entry is `size` bytes (the assembly, then
// bytes it does not read), compressed with a dictionary of 1 MiB.
Bytes packageOfSize(uint64_t size, const std::vector<std::string>& switches = {"-m0=LZMA2:d=1m"}) {
    Bytes assembly = simpleAssembly({1}, {});
    assembly.resize(size, 0x5A);
    return makePackage({{"assemblies/content/0000/a.kvxasm", assembly}}, switches);
}

// Pushes the package `pushes` times into a fresh handle with option 0 set
// to `budget` MiB; false when the handle cannot be made.
bool pushRepeatedly(const Bytes& package, uint64_t budgetMiB, int pushes) {
    KorvalithLinkerContext_* context = nullptr;
    KorvalithLinkerHandle_* handle = nullptr;
    if (korvalithLinkerContextInit(&context, KorvalithLinkerApiVersion_Current, KorvalithEngineID_sse2) != 0 ||
        korvalithLinkerContextSetOption(context, KorvalithLinkerContextOption_MaxUnpackMiB, budgetMiB) != 0 ||
        korvalithLinkerHandleInit(&handle, context) != 0)
        return false;
    bool firstTaken = true;
    for (int i = 0; i < pushes; ++i) {
        const KorvalithLinkerErrorCode code = korvalithLinkerHandlePushAssemblyMemory(handle, package.data(), package.size());
        if (i == 0) firstTaken = code == 0;
    }
    return firstTaken;
}

TEST(PackageMemoryTest, OnePushPeaksNearTheEntryItKeeps) {
    const uint64_t entry = 28 * kMiB;
    const Bytes package = packageOfSize(entry);
    ASSERT_LT(package.size(), kMiB);
    const auto growth = peakAllocationGrowth([&] { return pushRepeatedly(package, 32, 1); });
    ASSERT_TRUE(growth);
    EXPECT_GE(*growth, entry) << "the kept entry is held";
    EXPECT_LE(*growth, entry + kDictionary + kSlack) << "peak of one push: " << (*growth >> 20) << " MiB";
}

// An archive may declare a dictionary far larger than its data (here the
// largest, 4 GiB - 1): the decoder's dictionary is allocated at most at the
// folder's size, and the entry and that dictionary together are what option
// 0 must allow. A push that does not fit is refused before it decodes.
TEST(PackageMemoryTest, ADeclaredDictionaryBeyondTheEntryCostsAtMostTheEntry) {
    const uint64_t entry = 28 * kMiB;
    const Bytes package = withLzma2DictionaryProperty(packageOfSize(entry, {"-m0=LZMA2", "-mhc=off"}), 40);
    const auto growth = peakAllocationGrowth([&] { return pushRepeatedly(package, 57, 1); });
    ASSERT_TRUE(growth) << "entry and dictionary fit 57 MiB";
    EXPECT_GE(*growth, entry) << "the kept entry is held";
    EXPECT_LE(*growth, 2 * entry + kSlack) << "peak of one push: " << (*growth >> 20) << " MiB";

    const auto refused = peakAllocationGrowth([&] { return !pushRepeatedly(package, 56, 1); });
    ASSERT_TRUE(refused) << "the decoder's state does not fit 56 MiB beside entry and dictionary";
    EXPECT_LE(*refused, kSlack) << "peak of a refused push: " << (*refused >> 20) << " MiB";
}

TEST(PackageMemoryTest, ThePushesBeforeALinkKeepNoMoreThanOptionZero) {
    const uint64_t entry = 6 * kMiB, budget = 16 * kMiB;
    const Bytes package = packageOfSize(entry);
    const auto growth = peakAllocationGrowth([&] { return pushRepeatedly(package, budget >> 20, 8); });
    ASSERT_TRUE(growth);
    EXPECT_LE(*growth, budget + kSlack) << "peak of eight pushes: " << (*growth >> 20) << " MiB";
}

} // namespace
} // namespace korvalith::testing
