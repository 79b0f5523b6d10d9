// The exported interface: argument checks, contexts and handles, the
// library records, pushes by memory and file, and message delivery.
#include "korvalith/linker_api.h"
#include "linker/api/linker_context.h"
#include "tests/linker/linker_session.h"
#include "tests/support/package_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

namespace korvalith::testing {
namespace {

// Calls the exported linker functions as a host would and compares their error codes and out
// values, then looks behind the handle at the pushed units, the file cache and the linker object
// to see what a call left there. A LinkerSession supplies context and handle, except where a test
// needs neither or inits the context itself. Pushes gather units, messages and cached file bytes;
// a link delivers the messages and ends the linker object, even when it fails. This first test
// sends bad arguments and expects the pushed state to stay untouched.
TEST(LinkerApiTest, NullAndOutOfRangeArgumentsGiveInvalidArgument) {
    LinkerSession session;
    KorvalithLinkerContext_* context = session.context;
    KorvalithLinkerHandle_* handle = session.handle;
    ASSERT_EQ(session.push(simpleAssembly({1}, {2})), 0u);
    uint32_t u32 = 0;
    void* pointer = nullptr;
    const void* binary = nullptr;
    const KorvalithCacheMapping_* mapping = nullptr;
    KorvalithLinkerMetrics metrics{};
    KorvalithLinkerOutputDesc desc{};
    // The descriptor names output 1, which the push above defines, so the CreateOutputEx rows that
    // pass it are left with a null handle or a null UID pointer as their fault.
    desc.composite = 1;
    desc.components[0].sourceOutputUid = 1;
    const uint8_t components[68] = {};
    // The data pointer is non-null and the size is 4, so InvalidArgument on a valid handle points
    // at type 7; bytes that are merely no assembly give AssemblyRejected instead.
    const KorvalithLinkerPushAssemblyDesc badType{7, components, 4, 0};

    // The lambdas capture by reference and run only in the loop below, all on the one session, so
    // the locals they use have to stay in scope until then. The second row has two faults, a null
    // out pointer and version 0x20000; expecting InvalidArgument there fixes that the pointer is
    // checked before the version, which alone would give ApiVersion.
    const std::vector<std::pair<const char*, std::function<KorvalithLinkerErrorCode()>>> cases = {
        {"ContextInit null out", [&] { return korvalithLinkerContextInit(nullptr, 0x10003, 19); }},
        {"ContextInit null out, bad version", [&] { return korvalithLinkerContextInit(nullptr, 0x20000, 19); }},
        {"ContextRelease null", [&] { return korvalithLinkerContextRelease(nullptr); }},
        {"SetOption null", [&] { return korvalithLinkerContextSetOption(nullptr, 1, 0); }},
        {"SetOption 5", [&] { return korvalithLinkerContextSetOption(context, 5, 0); }},
        {"SetOption -1", [&] { return korvalithLinkerContextSetOption(context, -1, 0); }},
        {"SetCallback null", [&] { return korvalithLinkerContextSetCallback(nullptr, 1, nullptr); }},
        {"SetCallback 7", [&] { return korvalithLinkerContextSetCallback(context, 7, nullptr); }},
        {"SetCallback -1", [&] { return korvalithLinkerContextSetCallback(context, -1, nullptr); }},
        {"HandleInit null out", [&] { return korvalithLinkerHandleInit(nullptr, context); }},
        {"HandleInit null context", [&] {
             // The out pointer is valid here, which leaves the null context as the one fault.
             KorvalithLinkerHandle_* other = nullptr;
             return korvalithLinkerHandleInit(&other, nullptr);
         }},
        {"HandleRelease null", [&] { return korvalithLinkerHandleRelease(nullptr); }},
        {"SetUserData null", [&] { return korvalithLinkerHandleSetUserData(nullptr, nullptr); }},
        {"GetUserData null handle", [&] { return korvalithLinkerHandleGetUserData(nullptr, &pointer); }},
        {"GetUserData null out", [&] { return korvalithLinkerHandleGetUserData(handle, nullptr); }},
        {"GetMetrics null handle", [&] { return korvalithLinkerHandleGetMetrics(nullptr, &metrics); }},
        {"GetMetrics null out", [&] { return korvalithLinkerHandleGetMetrics(handle, nullptr); }},
        {"GetLastVersion null handle", [&] { return korvalithLinkerHandleGetLastKVXASMVersion(nullptr, &u32); }},
        {"GetLastVersion null out", [&] { return korvalithLinkerHandleGetLastKVXASMVersion(handle, nullptr); }},
        {"PushEx null handle", [&] { return korvalithLinkerHandlePushAssemblyEx(nullptr, &badType); }},
        {"PushEx null desc", [&] { return korvalithLinkerHandlePushAssemblyEx(handle, nullptr); }},
        {"PushEx bad type", [&] { return korvalithLinkerHandlePushAssemblyEx(handle, &badType); }},
        {"PushMemory null data", [&] { return korvalithLinkerHandlePushAssemblyMemory(handle, nullptr, 4); }},
        {"PushMemory null handle", [&] { return korvalithLinkerHandlePushAssemblyMemory(nullptr, components, 4); }},
        {"PushFileA null path", [&] { return korvalithLinkerHandlePushAssemblyFileA(handle, nullptr); }},
        {"PushFileA null handle", [&] { return korvalithLinkerHandlePushAssemblyFileA(nullptr, "x"); }},
        {"PushFileW null path", [&] { return korvalithLinkerHandlePushAssemblyFileW(handle, nullptr); }},
        {"PushFileW null handle", [&] { return korvalithLinkerHandlePushAssemblyFileW(nullptr, L"x"); }},
        {"SelectOutputs null", [&] { return korvalithLinkerHandleSelectOutputs(nullptr, 1, 1); }},
        {"SelectOutputs kind 3", [&] { return korvalithLinkerHandleSelectOutputs(handle, 3, 1); }},
        {"SelectOutputs kind -1", [&] { return korvalithLinkerHandleSelectOutputs(handle, -1, 1); }},
        {"CreateOutputEx null handle", [&] { return korvalithLinkerHandleCreateOutputEx(nullptr, &u32, &desc); }},
        {"CreateOutputEx null uid", [&] { return korvalithLinkerHandleCreateOutputEx(handle, nullptr, &desc); }},
        {"CreateOutputEx null desc", [&] { return korvalithLinkerHandleCreateOutputEx(handle, &u32, nullptr); }},
        {"CreateOutput null components",
         [&] { return korvalithLinkerHandleCreateOutput(handle, &u32, 0, 0, 0, nullptr); }},
        {"SetOutputFormat null", [&] { return korvalithLinkerHandleSetOutputFormat(nullptr, 1, 0, 0); }},
        {"SetOutputFormat uid 0", [&] { return korvalithLinkerHandleSetOutputFormat(handle, 0, 0, 0); }},
        {"Connect null", [&] { return korvalithLinkerConnectOutputToInput(nullptr, 2, 1); }},
        {"Connect input 0", [&] { return korvalithLinkerConnectOutputToInput(handle, 0, 1); }},
        {"Connect output 0", [&] { return korvalithLinkerConnectOutputToInput(handle, 2, 0); }},
        {"Fuse null", [&] { return korvalithLinkerFuseInputs(nullptr, 2, 3); }},
        {"Fuse kept 0", [&] { return korvalithLinkerFuseInputs(handle, 0, 3); }},
        {"Fuse removed 0", [&] { return korvalithLinkerFuseInputs(handle, 2, 0); }},
        {"Fuse equal", [&] { return korvalithLinkerFuseInputs(handle, 2, 2); }},
        {"Constify null", [&] { return korvalithLinkerConstifyInput(nullptr, 2, nullptr); }},
        {"Constify uid 0", [&] { return korvalithLinkerConstifyInput(handle, 0, nullptr); }},
        {"Link null handle", [&] { return korvalithLinkerHandleLink(nullptr, &binary, nullptr); }},
        {"Link null binary", [&] { return korvalithLinkerHandleLink(handle, nullptr, nullptr); }},
        {"GetCacheMapping null handle",
         [&] { return korvalithLinkerHandleGetCacheMapping(nullptr, &mapping, nullptr, nullptr); }},
        {"GetCacheMapping null out",
         [&] { return korvalithLinkerHandleGetCacheMapping(handle, nullptr, nullptr, nullptr); }},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed name
    // tells which row it was.
    for (const auto& [name, call] : cases) EXPECT_EQ(call(), KorvalithLinkerErrorCode_InvalidArgument) << name;
    // Nothing above reached the pushed state.
    EXPECT_EQ(session.state().units.size(), 1u);
    // A CreateOutput row that registered its output before checking the pointers would show up
    // here, even if its error code was right.
    EXPECT_TRUE(session.state().createdOutputs.empty());
}

TEST(LinkerApiTest, ContextInitChecksTheInterfaceVersionAndSetsDefaults) {
    KorvalithLinkerContext_* context = nullptr;
    EXPECT_EQ(korvalithLinkerContextInit(&context, 0x20000, 19), KorvalithLinkerErrorCode_ApiVersion);
    EXPECT_EQ(context, nullptr);
    // 0x1FFFF and 0x20000 are neighbours, so the two calls pin the edge: the highest value whose
    // upper 16 bits are 1 is taken, and the next one is refused.
    ASSERT_EQ(korvalithLinkerContextInit(&context, 0x1FFFF, 18), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(context) % 16, 0u);
    EXPECT_EQ(context->apiVersion, 0x1FFFFu);
    EXPECT_EQ(context->engineId, 18u);
    EXPECT_EQ(context->options[1], 255u);
    EXPECT_EQ(context->options[2], 0u);
    EXPECT_EQ(context->options[3], 255u);
    EXPECT_EQ(context->options[4], 0x10000u);
    // With no callback set by default, the messages of a link have nowhere to go;
    // MessagesWithoutCallbackAreDropped covers that case.
    for (KorvalithLinkerCallbackFn callback : context->callbacks) EXPECT_EQ(callback, nullptr);

    EXPECT_EQ(korvalithLinkerContextSetOption(context, 5, 7), KorvalithLinkerErrorCode_InvalidArgument);
    // 0x100000009 is 2^32 + 9. The set call takes it without an error and option() gives back 9,
    // the low 32 bits, so a wider value is cut, not refused or clamped.
    EXPECT_EQ(korvalithLinkerContextSetOption(context, 2, 0x100000009), 0u);
    EXPECT_EQ(context->option(KorvalithLinkerContextOption_MaxNodeSize), 9u);
    // No LinkerSession owns this context, so the test has to release it itself.
    EXPECT_EQ(korvalithLinkerContextRelease(context), 0u);
}

TEST(LinkerApiTest, FreshHandleReportsNothing) {
    LinkerSession session;
    // The out variables in this test start with values other than the expected ones, so a call
    // that reports success without writing fails its check.
    uint32_t version = 99;
    EXPECT_EQ(korvalithLinkerHandleGetLastKVXASMVersion(session.handle, &version), 0u);
    EXPECT_EQ(version, 0u);
    KorvalithLinkerMetrics metrics;
    // The comparison below covers the whole record byte by byte, so GetMetrics has to overwrite
    // everything this fill leaves behind, not just some of the fields.
    std::memset(&metrics, 0xAB, sizeof(metrics));
    EXPECT_EQ(korvalithLinkerHandleGetMetrics(session.handle, &metrics), 0u);
    const KorvalithLinkerMetrics zero{};
    EXPECT_EQ(std::memcmp(&metrics, &zero, sizeof(metrics)), 0);
    void* user = nullptr;
    EXPECT_EQ(korvalithLinkerHandleGetUserData(session.handle, &user), 0u);
    // The one thing a fresh session handle does carry: the LinkerSession constructor stored the
    // recorder's address as user data.
    EXPECT_EQ(user, &session.recorder);
    // Any non-null pointer will do, as it is never dereferenced. The failing call has to reset it
    // to null and the size to 0, so that a caller who overlooks the error code is not left with
    // stale values.
    const KorvalithCacheMapping_* mapping = reinterpret_cast<const KorvalithCacheMapping_*>(&user);
    uint64_t size = 5;
    EXPECT_EQ(korvalithLinkerHandleGetCacheMapping(session.handle, &mapping, &size, nullptr),
              KorvalithLinkerErrorCode_NoLinkYet);
    EXPECT_EQ(mapping, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST(LinkerApiTest, VersionRecordAndEngineTable) {
    // The null call has no result to check; it only has to return.
    korvalithLinkerGetCurrentVersion(nullptr);
    KorvalithLinkerVersion version{};
    korvalithLinkerGetCurrentVersion(&version);
    EXPECT_EQ(version.major, 9u);
    EXPECT_EQ(version.minor, 0u);
    EXPECT_EQ(version.patch, 1u);
    EXPECT_STREQ(version.tag, "");
    // The day is padded with a blank to two columns, as __DATE__ writes it, hence the two blanks
    // in a row.
    EXPECT_STREQ(version.buildDate, "Jul  6 2023");
    EXPECT_EQ(version.buildWord, 0x57F20D1Eu);

    const KorvalithLinkerEngineDesc* rows = korvalithLinkerGetEnginesList();
    // Ids are compared position by position, so the order of the table is checked as well as its
    // content; it is not sorted by id.
    const uint32_t expectedIds[] = {12, 15, 7, 11, 16, 19, 27, 22, 18, 23, 31, 1, 2, 3, 4, 5};
    size_t count = 0;
    // The table carries no length; it ends at the row whose engineId is 0.
    for (; rows[count].engineId != 0; ++count) {
        // Without this stop, a table of more than 16 rows would make the next line read past
        // expectedIds.
        ASSERT_LT(count, std::size(expectedIds));
        EXPECT_EQ(rows[count].engineId, expectedIds[count]);
        EXPECT_EQ(rows[count].formatVersion, 14u);
        EXPECT_NE(rows[count].name, nullptr);
    }
    // The loop just ends early on a table that is too short, so this is the check that catches
    // missing rows.
    EXPECT_EQ(count, std::size(expectedIds));
    EXPECT_EQ(rows[count].name, nullptr);
    EXPECT_EQ(rows[count].description, nullptr);
    EXPECT_STREQ(rows[5].name, "sse2");
    EXPECT_STREQ(rows[5].description, "SSE2 (minimum) CPU engine");
}

TEST(LinkerApiTest, PushTypesAndWidePaths) {
    LinkerSession session;
    // A wide path is refused as such, not as a file that fails to open. A null wide path gives
    // InvalidArgument in the first test, so the null check comes before this one.
    EXPECT_EQ(korvalithLinkerHandlePushAssemblyFileW(session.handle, L"/tmp/x.kvxasm"),
              KorvalithLinkerErrorCode_WideCharPath);
    const KorvalithLinkerPushAssemblyDesc wide{KorvalithLinkerPushAssemblyType_FileWide, L"x", 0, 0};
    EXPECT_EQ(korvalithLinkerHandlePushAssemblyEx(session.handle, &wide), KorvalithLinkerErrorCode_WideCharPath);
    EXPECT_EQ(korvalithLinkerHandlePushAssemblyFileA(session.handle, "/nonexistent/a.kvxasm"),
              KorvalithLinkerErrorCode_FileOpen);
    // This path names a directory. On Linux fopen can open one for reading and only the read
    // fails, yet the result has to be FileOpen all the same.
    EXPECT_EQ(korvalithLinkerHandlePushAssemblyFileA(session.handle, "/tmp"), KorvalithLinkerErrorCode_FileOpen);
    EXPECT_EQ(korvalithLinkerHandlePushAssemblyFileA(session.handle, ""), KorvalithLinkerErrorCode_FileOpen);
    // A failed open must leave no entry: a file push takes its bytes from this cache when the path
    // is in it, so a leftover would hide the file once it exists.
    EXPECT_TRUE(session.handle->fileCache.empty());
    const Bytes assembly = simpleAssembly({1}, {});
    // Five pushes have failed by now, and the handle still takes a good assembly.
    EXPECT_EQ(korvalithLinkerHandlePushAssemblyMemory(session.handle, assembly.data(), assembly.size()), 0u);
}

TEST(LinkerApiTest, ShortPushesAreRefusedAssembliesAndTheirMessagesReachTheLink) {
    LinkerSession session;
    session.recordMessages();
    const uint8_t byte = 0x37;
    EXPECT_EQ(korvalithLinkerHandlePushAssemblyMemory(session.handle, &byte, 1),
              KorvalithLinkerErrorCode_AssemblyRejected);
    // Size 0 with a non-null pointer counts as a refused assembly, not as a bad argument; it is
    // the null pointer that gives InvalidArgument.
    EXPECT_EQ(korvalithLinkerHandlePushAssemblyMemory(session.handle, &byte, 0),
              KorvalithLinkerErrorCode_AssemblyRejected);
    // Messages wait in the linker state until the link, so the callback has seen none yet.
    EXPECT_TRUE(session.recorder.messages.empty());

    // Non-null and non-zero on purpose: the failing link has to clear both.
    const void* binary = &byte;
    uint64_t size = 9;
    // Nothing usable was pushed: the link consumes the pushed state and fails.
    EXPECT_EQ(korvalithLinkerHandleLink(session.handle, &binary, &size), KorvalithLinkerErrorCode_LinkFailed);
    EXPECT_EQ(binary, nullptr);
    EXPECT_EQ(size, 0u);
    // One message for each of the two refused pushes and the link's own closing one: 2 + 1 = 3.
    ASSERT_EQ(session.recorder.messages.size(), 3u);
    EXPECT_EQ(session.recorder.messages[0].first, 2u);
    EXPECT_EQ(session.recorder.messages[0].second, "L1001 Truncated assembly file.");
    EXPECT_EQ(session.recorder.messages[2].second, "L12304 nothing usable was pushed, no engine binary written.");

    // The failed link ended the linker object, so this one finds nothing pushed, which has its own
    // code, and delivers no message a second time. The null size pointer is accepted.
    EXPECT_EQ(korvalithLinkerHandleLink(session.handle, &binary, nullptr), KorvalithLinkerErrorCode_NothingPushed);
    EXPECT_EQ(session.recorder.messages.size(), 3u);
    uint32_t version = 7;
    korvalithLinkerHandleGetLastKVXASMVersion(session.handle, &version);
    EXPECT_EQ(version, 0u);
}

TEST(LinkerApiTest, MessagesWithoutCallbackAreDropped) {
    LinkerSession session;
    EXPECT_EQ(session.push(Bytes{1}), KorvalithLinkerErrorCode_AssemblyRejected);
    EXPECT_EQ(session.link(), KorvalithLinkerErrorCode_LinkFailed);
    // A failed link drops the linker object just like a successful one, so session.state() must
    // not be called from here until another push.
    EXPECT_EQ(session.handle->linker, nullptr);
}

// An exception that is not a failed allocation (here one a host callback
// throws) is reported as an internal error, not as missing memory, and the
// handle takes the next push and link as usual.
TEST(LinkerApiTest, AnExceptionOtherThanAFailedAllocationIsAnInternalError) {
    LinkerSession session;
    // The unary plus turns the captureless lambda into a plain function pointer, which
    // reinterpret_cast can then turn into the generic callback type.
    session.set(KorvalithLinkerCallbackType_UIDCollision,
                reinterpret_cast<KorvalithLinkerCallbackFn>(+[](KorvalithLinkerHandle_*, KorvalithLinkerUIDCollisionType,
                                                                uint32_t, uint32_t) {
                    // The exception leaves the callback in the middle of a push, and the exported
                    // function has to turn it into an error code instead of letting it reach the
                    // caller.
                    throw std::runtime_error("a host callback failed");
                }));
    ASSERT_EQ(session.push(simpleAssembly({1}, {2})), 0u);
    // Output 1 is already in use, so this push reports a collision and the callback throws. Inputs
    // 2 and 3 differ and play no part.
    EXPECT_EQ(session.push(simpleAssembly({1}, {3})), KorvalithLinkerErrorCode_InternalError);
    EXPECT_EQ(session.link(), 0u);
    // The link before ended the old cycle and UIDs 5 and 6 are new, so the throwing callback,
    // though still set, is not called.
    EXPECT_EQ(session.push(simpleAssembly({5}, {6})), 0u);
    EXPECT_EQ(session.link(), 0u);
}

TEST(LinkerApiTest, FilePushesReadEachPathOncePerLinkCycle) {
    TempDir dir;
    // The format version serves as a marker for which bytes were read: 5 for the first content of
    // the file, 7 for the second.
    AssemblySpec described{5, 0, {GraphSpec{{{1, imageOutput(0)}}, {}}}};
    const std::string path = dir.write("graph.kvxasm", writeAssembly(described));
    LinkerSession session;
    EXPECT_EQ(korvalithLinkerHandlePushAssemblyFileA(session.handle, path.c_str()), 0u);
    described.formatVersion = 7;
    dir.write("graph.kvxasm", writeAssembly(described));
    EXPECT_EQ(korvalithLinkerHandlePushAssemblyFileA(session.handle, path.c_str()), 0u);
    uint32_t version = 0;
    korvalithLinkerHandleGetLastKVXASMVersion(session.handle, &version);
    EXPECT_EQ(version, 5u) << "the second push used the cached bytes";
    EXPECT_EQ(session.handle->fileCache.count(path), 1u);
    // Only the bytes are cached, not the push: the same content is pushed twice and gives two
    // units, although both define output 1.
    EXPECT_EQ(session.state().units.size(), 2u);

    session.link();
    // The link emptied the cache, so the next push of the same path reads the disk again and
    // reports version 7.
    EXPECT_TRUE(session.handle->fileCache.empty());
    EXPECT_EQ(korvalithLinkerHandlePushAssemblyFileA(session.handle, path.c_str()), 0u);
    korvalithLinkerHandleGetLastKVXASMVersion(session.handle, &version);
    EXPECT_EQ(version, 7u);
}

TEST(LinkerApiTest, PackageFilesLeaveNoCacheEntryForTheirPath) {
    TempDir dir;
    const Bytes package = storedArchive({{u"assemblies/content/0000/a.kvxasm", simpleAssembly({1}, {})}});
    const std::string path = dir.write("material.kvxar", package);
    LinkerSession session;
    // The call used for plain assembly files also takes an archive and pushes the assembly stored
    // in it, which gives the one unit counted below.
    EXPECT_EQ(korvalithLinkerHandlePushAssemblyFileA(session.handle, path.c_str()), 0u);
    // A plain assembly file has an entry under its path at this point, as the test before shows;
    // an archive has none, so a lookup by its path finds nothing.
    EXPECT_EQ(session.handle->fileCache.count(path), 0u);
    EXPECT_EQ(session.handle->fileCache.count(""), 1u);
    EXPECT_EQ(session.state().units.size(), 1u);
}

} // namespace
} // namespace korvalith::testing
