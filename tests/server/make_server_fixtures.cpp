// Writes the packages the server's end-to-end tests and benchmarks load
// into a folder: wood.kvxar (32 x 32 outputs), wood_1024.kvxar (1024 x
// 1024), single.kvxar (one graph), hostile_label.kvxar (a graph label that
// names a path), values.kvxar (a value output of every numerical type),
// sized.kvxar (a node whose size follows "$outputsize"), colours.kvxar (colour
// nodes for the engines to agree on), crop.kvxar and stamps.kvxar (an image
// of the one stamped by the pattern of the other), filler_60mib.kvxar
// (about 10 KB that unpack to 60 MiB more), empty.kvxar and garbage.kvxar.
#include "tests/server/server_fixture.h"
#include "tests/support/value_package.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

bool write(const std::filesystem::path& path, const korvalith::testing::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

} // namespace

int main(int argc, char** argv) {
    using namespace Korvalith::QVR::testing;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    struct Package {
        const char* name;
        Bytes bytes;
        bool made; // by 7z: empty bytes mean it failed
    };
    const Package packages[] = {
        {"wood.kvxar", fixturePackage(5), true},
        {"wood_1024.kvxar", fixturePackage(10), true},
        {"single.kvxar", fixturePackage(5, "Alone", false), true},
        {"hostile_label.kvxar", fixturePackage(5, "../../up/and away", false), true},
        {"values.kvxar", korvalith::testing::valuesPackage(), true},
        {"sized.kvxar", sizedPackage(), true},
        {"colours.kvxar", colourGraphPackage(), true},
        {"crop.kvxar", cropPackage(), true},
        {"stamps.kvxar", stampsPackage(), true},
        {"filler_60mib.kvxar", fixturePackageWithFiller(uint64_t(60) << 20), true},
        {"empty.kvxar", {}, false},
        {"garbage.kvxar", {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4, 1, 2, 3}, false},
    };
    for (const Package& package : packages) {
        if ((package.made && package.bytes.empty()) || !write(folder / package.name, package.bytes)) {
            std::fprintf(stderr, "cannot make %s\n", package.name);
            return 1;
        }
    }
    return 0;
}
