// One loaded package: its graph descriptions, the description text, the
// link data holding its assembly, and the other files packed with it (icons
// and resources). Complete when a constructor returns and read-only after,
// so it may be read from any thread; it must outlive every graph instance
// made from it.
#pragma once

#include "framework/core/memory.h"
#include "framework/desc/graph_desc.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace Vantorel {

class GraphInstance;

namespace Details {
class LinkData;
}

// The output options a host gives every package it loads.
struct OutputOptions {
    // Bit i allows the pixel format of format index i (RGBA8, L8, RGBA16,
    // L16, DXT1, DXT3, DXT5, RGBA16F, L16F, RGBA32F, L32F); a described
    // format whose bit is clear is replaced by the nearest allowed one.
    uint32_t mAllowedFormats = 0x7FF;
    // 0 keeps each image output's mipmaps; 1 makes them 0; 2 makes them 1.
    uint32_t mMipmap = 0;
};

// Files by UTF-16 name, compared code unit by code unit.
using PackageFiles = map<u16string, vector<unsigned char>>;

// What the linker hands back while it reads one archive.
struct LinkerArchiveContent {
    string mXmlString;
    string mAssembly;
    PackageFiles mIcons;
    PackageFiles mExtraResources;
};

class PackageDesc {
public:
    // An empty package without graphs.
    PackageDesc();
    // Reads a package archive through the linker; the bytes are only read
    // during the call. A package that cannot be read has no graph.
    // `maxUnpackMiB` bounds what the read may unpack (the linker's option 0;
    // 0 leaves the linker's default).
    PackageDesc(const void* data, size_t size, const OutputOptions& options, uint32_t maxUnpackMiB = 0);
    // An assembly and its description text (not null), without archive.
    PackageDesc(const void* assembly, size_t assemblySize, const char* xml, const OutputOptions& options);
    // Shares `other`'s description text and link data, copies its files and
    // builds graph descriptions of its own with `options`.
    PackageDesc(const PackageDesc& other, const OutputOptions& options);
    PackageDesc(const PackageDesc&) = delete;
    PackageDesc& operator=(const PackageDesc&) = delete;
    virtual ~PackageDesc();

    // Reads mXmlString into mGraphs and applies the options to every image
    // output.
    void init(const OutputOptions& options);
    // Reads a description text into this package's graphs; false when the
    // text is not a description.
    bool parseXml(const char* text);
    // Replaces a format the mask refuses by the first allowed replacement.
    static void fixFormat(int& format, uint32_t allowedFormats);

    const string* getAssemblyData() const;
    const string& getXmlString() const;
    // A resource file by name ("kvxar://" before it is ignored); icons are
    // not found here. The bytes are replaced only when found.
    bool getExtraResource(const u16string& name, vector<unsigned char>& bytes) const;
    bool getExtraResource(const string& name, vector<unsigned char>& bytes) const;
    bool getExtraResource(const char* name, vector<unsigned char>& bytes) const;

    unsigned int liveInstanceCount() const { return mLiveInstances.load(std::memory_order_relaxed); }

    uint32_t mAssemblyUid = 0;
    vector<GraphDesc> mGraphs;
    std::shared_ptr<const string> mXmlString;
    std::shared_ptr<Details::LinkData> mLinkData;
    string mXmpPacket;
    uint32_t mAssemblyVersion = 0;
    PackageFiles mIcons;
    PackageFiles mExtraResources;
    // Set when the archive was refused for what it would unpack: it has no
    // graph then, like any archive that does not read.
    bool mOverUnpackLimit = false;

private:
    friend class GraphInstance;
    void readArchive(const void* data, size_t size, uint32_t maxUnpackMiB);
    void applyOptions(const OutputOptions& options);

    // Graph instances made from this package that are alive.
    mutable std::atomic<unsigned int> mLiveInstances{0};
};

// Appends one new graph instance per graph description, in graph order.
void instantiate(vector<std::shared_ptr<GraphInstance>>& instances, const PackageDesc& package);

} // namespace Vantorel
