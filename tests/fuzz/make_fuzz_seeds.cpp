// Writes the fuzzer's seed inputs: assemblies from the test writer and 7z
// packages of them made with Debian's 7z, one file each in the directory
// given as the only argument.
#include "tests/support/assembly_writer.h"
#include "tests/support/package_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

using namespace korvalith::testing;

namespace {
std::string seedDirectory;

void writeSeed(const std::string& name, const Bytes& bytes) {
    std::ofstream file(seedDirectory + "/" + name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good()) << name;
}
} // namespace

// The fixtures report through GoogleTest, so the writer runs as a test.
TEST(FuzzSeeds, Write) {
    const Bytes assembly = simpleAssembly({1, 2}, {3});
    writeSeed("assembly.kvxasm", assembly);
    writeSeed("package_lzma2.7z", makePackage({{"assemblies/content/0000/a.kvxasm", assembly}}, {"-m0=LZMA2"}));
    writeSeed("package_bcj_lzma.7z",
              makePackage({{"assemblies/content/0000/a.kvxasm", assembly}, {"assemblies/content/0000/d.xml", {'<', '/', '>'}}},
                          {"-m0=BCJ", "-m1=LZMA", "-mhc=off"}));
    writeSeed("package_copy.7z", makePackage({{"assemblies/content/0000/a.kvxasm", assembly}}, {"-m0=Copy"}));
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc < 2) return 2;
    seedDirectory = argv[1];
    return RUN_ALL_TESTS();
}
