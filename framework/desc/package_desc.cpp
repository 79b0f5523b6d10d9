/*
 * Builds a package from an archive, from an assembly with its text, or from another package, and
 * then answers lookups on it. Each way first puts the description text and link data in place;
 * init then parses the text into graphs and applies the host's output options to them. Text and
 * link data are held by shared pointers, so packages with different options can use the same ones,
 * while the graphs belong to one package.
 */
#include "framework/desc/package_desc.h"

#include "framework/core/string_utils.h"
#include "framework/instance/graph_instance.h"
#include "framework/link/link_data.h"

#include <string_view>

namespace Vantorel {

namespace {

const string& emptyText() {
    // Static because getXmlString returns a reference, which must stay valid when a package has no
    // text.
    static const string empty;
    return empty;
}

uint32_t assemblyVersionOf(const unsigned char* assembly, size_t size) {
    // The version is the 16-bit little-endian number in bytes 6 and 7: 0x09 then 0x01 gives
    // 0x0109, or 265. Fewer than 8 bytes give 0.
    return size >= 8 ? uint32_t(assembly[6]) | (uint32_t(assembly[7]) << 8) : 0;
}

} // namespace

PackageDesc::PackageDesc() = default;

PackageDesc::PackageDesc(const void* data, size_t size, const OutputOptions& options, uint32_t maxUnpackMiB) {
    readArchive(data, size, maxUnpackMiB);
    // If the archive did not read, init is skipped and the package stays without graphs.
    if (mLinkData != nullptr && mXmlString != nullptr && !mXmlString->empty()) init(options);
}

PackageDesc::PackageDesc(const void* assembly, size_t assemblySize, const char* xml, const OutputOptions& options)
    : mXmlString(allocateShared<string>(xml != nullptr ? xml : "")),
      mLinkData(allocateShared<Details::LinkDataAssembly>(assembly, assemblySize)),
      mAssemblyVersion(assemblyVersionOf(static_cast<const unsigned char*>(assembly), assembly ? assemblySize : 0)) {
    init(options);
}

// The text is parsed again rather than the graphs copied, because other's outputs already carry
// the changes made by its own options.
PackageDesc::PackageDesc(const PackageDesc& other, const OutputOptions& options)
    : mXmlString(other.mXmlString),
      mLinkData(other.mLinkData),
      mAssemblyVersion(other.mAssemblyVersion),
      mIcons(other.mIcons),
      mExtraResources(other.mExtraResources) {
    init(options);
}

PackageDesc::~PackageDesc() = default;

void PackageDesc::init(const OutputOptions& options) {
    if (!parseXml(getXmlString().c_str())) {
        // A failed parse may have added some graphs already; they are dropped so that the package
        // has either a full description or none.
        mGraphs.clear();
        return;
    }
    applyOptions(options);
}

void PackageDesc::applyOptions(const OutputOptions& options) {
    for (GraphDesc& graph : mGraphs) {
        for (OutputDesc& output : graph.mOutputs) {
            if (output.mType != KorvalithIOType_Image) {
                output.mFormatAdjusted = false;
                continue;
            }
            // The described values are kept for the comparison below, as the next steps overwrite
            // them in place.
            const int format = output.mFormat;
            const int mipmaps = output.mMipmaps;
            fixFormat(output.mFormat, options.mAllowedFormats);
            if (options.mMipmap != 0) output.mMipmaps = options.mMipmap == 2 ? 1 : 0;
            // Set only by a real difference: option 1 on an output whose mipmaps are already 0
            // leaves it false.
            output.mFormatAdjusted = output.mFormat != format || output.mMipmaps != mipmaps;
        }
    }
}

const string* PackageDesc::getAssemblyData() const {
    return mLinkData != nullptr ? mLinkData->getAssembly() : nullptr;
}

const string& PackageDesc::getXmlString() const {
    return mXmlString != nullptr ? *mXmlString : emptyText();
}

bool PackageDesc::getExtraResource(const u16string& name, vector<unsigned char>& bytes) const {
    constexpr std::u16string_view kScheme = u"kvxar://";
    const std::u16string_view view(name);
    const std::u16string_view key =
        view.size() > kScheme.size() && view.starts_with(kScheme) ? view.substr(kScheme.size()) : view;
    auto found = mExtraResources.find(u16string(key));
    if (found == mExtraResources.end()) return false;
    bytes = found->second;
    return true;
}

bool PackageDesc::getExtraResource(const string& name, vector<unsigned char>& bytes) const {
    return getExtraResource(Details::StringUtils::utf8ToUtf16(name), bytes);
}

bool PackageDesc::getExtraResource(const char* name, vector<unsigned char>& bytes) const {
    // The null test must come first, since a string cannot be built from null.
    return name != nullptr && getExtraResource(string(name), bytes);
}

void instantiate(vector<std::shared_ptr<GraphInstance>>& instances, const PackageDesc& package) {
    // Counts the instances already in the list, because new ones are appended after them.
    instances.reserve(instances.size() + package.mGraphs.size());
    for (const GraphDesc& graph : package.mGraphs) instances.push_back(allocateShared<GraphInstance>(graph));
}

} // namespace Vantorel
