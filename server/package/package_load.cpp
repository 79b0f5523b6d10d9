/*
 * Reads a package file under a size cap, builds its description and graph instances, and measures
 * what the package keeps in memory. File errors become codes instead of leaving as exceptions. A
 * failure returns early with its code set and no package or graphs, while a load that reaches the
 * end keeps the initial 0.
 */
#include "server/package/package_load.h"

#include "server/app/result_codes.h"
#include "server/package/files.h"

#include <algorithm>

namespace Korvalith::QVR {

namespace {

// Every output format allowed, mipmaps as described.
Vantorel::OutputOptions serverOutputOptions() {
    Vantorel::OutputOptions options;
    options.mAllowedFormats = 0x7FF;
    options.mMipmap = 0;
    return options;
}

uint64_t bytesOf(const Vantorel::PackageFiles& files) {
    uint64_t total = 0;
    // Names count two bytes per UTF-16 unit: a 10-unit name with 100 bytes of content adds 120.
    for (const auto& [name, bytes] : files) total += name.size() * sizeof(char16_t) + bytes.size();
    return total;
}

} // namespace

uint64_t keptBytesOf(const Vantorel::PackageDesc& package) {
    const Vantorel::string* assembly = package.getAssemblyData();
    return (assembly != nullptr ? assembly->size() : 0) + package.getXmlString().size() + package.mXmpPacket.size() +
           bytesOf(package.mIcons) + bytesOf(package.mExtraResources);
}

PackageLoad loadPackage(const std::string& file, uint32_t memoryMiB) {
    PackageLoad load;
    std::vector<unsigned char> bytes;
    try {
        // The smaller limit wins: a setting of 512 caps the file at 512 MiB, 2048 at the 1 GiB of
        // kMaxPackageBytes.
        Files::loadFile(bytes, file, true, std::min(Files::kMaxPackageBytes, mebibytes(memoryMiB)));
    } catch (const Files::FileTooLarge&) {
        // Caught first because FileTooLarge is also a FileError.
        load.code = Result::FileTooLarge;
        return load;
    } catch (const Files::FileError&) {
        load.code = Result::FileNotRead;
        return load;
    }
    if (bytes.empty()) {
        load.code = Result::FileEmpty;
        return load;
    }
    load.package =
        Vantorel::allocateShared<Vantorel::PackageDesc>(bytes.data(), bytes.size(), serverOutputOptions(), memoryMiB);
    bytes = {};
    // An empty graph list marks failure; mOverUnpackLimit tells a package over the limit from an
    // invalid one.
    if (load.package->mGraphs.empty()) {
        load.code = load.package->mOverUnpackLimit ? Result::FileTooLarge : Result::FileInvalid;
        load.package.reset();
        return load;
    }
    Vantorel::instantiate(load.graphs, *load.package);
    load.keptBytes = keptBytesOf(*load.package);
    return load;
}

} // namespace Korvalith::QVR
