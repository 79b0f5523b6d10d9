// Reading a package archive through the linker: a temporary linker context
// and handle that only read packages, three archive callbacks that collect
// what the linker hands back, and the hand-over into the package.
#include "framework/desc/package_desc.h"

#include "framework/link/link_data.h"
#include "korvalith/linker_api.h"

#include <new>
#include <string_view>

namespace Vantorel {

namespace {

// The collector of one archive read, reached from the callbacks through the
// linker handle's user data. An allocation that fails inside a callback
// cannot be thrown through the linker; it is remembered and thrown once the
// push has returned.
struct ArchiveCollector {
    LinkerArchiveContent content;
    bool outOfMemory = false;
};

// Gives null whenever no push is running, because push clears the user data afterwards.
ArchiveCollector* collectorOf(KorvalithLinkerHandle_* handle) {
    void* userData = nullptr;
    korvalithLinkerHandleGetUserData(handle, &userData);
    return static_cast<ArchiveCollector*>(userData);
}

template <typename Collect>
void collect(KorvalithLinkerHandle_* handle, Collect&& collectInto) {
    // Shared frame of the three archive callbacks: it finds the collector, runs the given step on
    // its content and keeps a failed allocation from leaving the callback.
    ArchiveCollector* collector = collectorOf(handle);
    // After one failed allocation the later callbacks do nothing, since the whole read is going to
    // be thrown away.
    if (collector == nullptr || collector->outOfMemory) return;
    try {
        collectInto(collector->content);
    } catch (const std::bad_alloc&) {
        collector->outOfMemory = true;
    }
}

// Copies code units up to the terminating zero without decoding them, so surrogate pairs stay as
// they are. A null path gives an empty name.
u16string terminatedUtf16(const uint16_t* text) {
    u16string copy;
    if (text != nullptr)
        for (; *text != 0; ++text) copy.push_back(char16_t(*text));
    return copy;
}

// Icons are ".png" files at the top of the content folder.
bool isIconPath(const u16string& path) {
    // The size test requires a name before the suffix: "a.png" is an icon, while ".png",
    // "sub/a.png" and "a.PNG" are ordinary resources.
    constexpr std::u16string_view kIconSuffix = u".png";
    return path.find(u'/') == u16string::npos && path.size() > kIconSuffix.size() &&
           std::u16string_view(path).ends_with(kIconSuffix);
}

void linkerCallbackArchiveXml(KorvalithLinkerHandle_* handle, const uint16_t*, const char* xml) {
    // A null text is stored as empty, which readArchive treats as a package without description.
    collect(handle, [&](LinkerArchiveContent& content) { content.mXmlString = xml != nullptr ? xml : ""; });
}

void linkerCallbackArchiveAsm(KorvalithLinkerHandle_* handle, const uint16_t*, const void* data, uint64_t size) {
    collect(handle, [&](LinkerArchiveContent& content) {
        // Assigned with an explicit size because the assembly is binary and may contain zero
        // bytes.
        content.mAssembly.assign(static_cast<const char*>(data), size_t(size));
    });
}

void linkerCallbackArchiveExtra(KorvalithLinkerHandle_* handle, const uint16_t* path, const void* data, uint64_t size) {
    collect(handle, [&](LinkerArchiveContent& content) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        u16string key = terminatedUtf16(path);
        // The map is chosen before the key is moved from in the next statement; isIconPath needs
        // the key intact.
        PackageFiles& files = isIconPath(key) ? content.mIcons : content.mExtraResources;
        // A path handed over twice keeps the later bytes.
        files[std::move(key)] = vector<unsigned char>(bytes, bytes + size);
    });
}

// The cast drops the signature, so the compiler cannot check that a function fits the callback
// type it is registered under; the constructor below has to pair them correctly.
template <typename Function>
KorvalithLinkerCallbackFn asCallback(Function* function) {
    return reinterpret_cast<KorvalithLinkerCallbackFn>(function);
}

// The context and handle of one archive read.
class ArchiveReader {
public:
    // Sets the limit and the callbacks on the context first, then makes the handle from it.
    explicit ArchiveReader(uint32_t maxUnpackMiB) {
        korvalithLinkerContextInit(&context_, KorvalithLinkerApiVersion_Current, 0);
        korvalithLinkerContextSetOption(context_, KorvalithLinkerContextOption_MaxUnpackMiB, maxUnpackMiB);
        korvalithLinkerContextSetCallback(context_, KorvalithLinkerCallbackType_ArchiveXml,
                                          asCallback(&linkerCallbackArchiveXml));
        korvalithLinkerContextSetCallback(context_, KorvalithLinkerCallbackType_ArchiveAssembly,
                                          asCallback(&linkerCallbackArchiveAsm));
        korvalithLinkerContextSetCallback(context_, KorvalithLinkerCallbackType_ArchiveExtra,
                                          asCallback(&linkerCallbackArchiveExtra));
        korvalithLinkerHandleInit(&handle_, context_);
    }
    // A copy would release the same handle and context a second time.
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;
    ~ArchiveReader() {
        // The handle was made from the context, so it goes first.
        korvalithLinkerHandleRelease(handle_);
        korvalithLinkerContextRelease(context_);
    }

    KorvalithLinkerErrorCode push(const void* data, size_t size, ArchiveCollector& collector) {
        // The collector belongs to the caller and is attached just for the length of the push,
        // leaving no pointer to it in the handle afterwards.
        korvalithLinkerHandleSetUserData(handle_, &collector);
        const KorvalithLinkerErrorCode result = korvalithLinkerHandlePushAssemblyMemory(handle_, data, size);
        korvalithLinkerHandleSetUserData(handle_, nullptr);
        return result;
    }

    uint32_t lastAssemblyVersion() {
        // Stays 0 if the linker writes no version.
        uint32_t version = 0;
        korvalithLinkerHandleGetLastKVXASMVersion(handle_, &version);
        return version;
    }

private:
    KorvalithLinkerContext_* context_ = nullptr;
    KorvalithLinkerHandle_* handle_ = nullptr;
};

} // namespace

// Runs in two stages: the linker fills a local collector, then the results are moved into the
// package. Nothing is handed over from a failed push except the limit flag and the version, so
// mLinkData stays null and the constructor builds no graphs.
void PackageDesc::readArchive(const void* data, size_t size, uint32_t maxUnpackMiB) {
    // Declared outside the inner scope so that it outlives the reader, whose callbacks write into
    // it.
    ArchiveCollector collector;
    {
        ArchiveReader reader(maxUnpackMiB);
        const KorvalithLinkerErrorCode pushed = reader.push(data, size, collector);
        mOverUnpackLimit = pushed == KorvalithLinkerErrorCode_UnpackLimit;
        // Both tests are needed: the linker does not know about an allocation that failed inside a
        // callback, so it can report success for an incomplete collection.
        if (pushed == KorvalithLinkerErrorCode_None && !collector.outOfMemory)
            mLinkData = allocateShared<Details::LinkDataAssembly>(std::move(collector.content.mAssembly));
        // Has to be asked before the scope ends, as the handle is released there.
        mAssemblyVersion = reader.lastAssemblyVersion();
    }
    // Thrown only here, once the linker has returned and its handle and context are released.
    if (collector.outOfMemory) throw std::bad_alloc();
    // An archive with an assembly but no description keeps its link data and gets neither files
    // nor text, so init is not run for it.
    if (mLinkData == nullptr || collector.content.mXmlString.empty()) return;
    mIcons = std::move(collector.content.mIcons);
    mExtraResources = std::move(collector.content.mExtraResources);
    mXmlString = allocateShared<string>(std::move(collector.content.mXmlString));
}

} // namespace Vantorel
