// A linker context and handle for tests, with the archive, message and
// UID-collision callbacks recorded through the handle's user data.
#pragma once

#include "korvalith/linker_api.h"
#include "linker/api/api_handle.h"
#include "tests/support/assembly_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalith::testing {

// Gives a test a ready context and handle and records what the linker reports through its
// callbacks. The session stores its recorder's address as the handle's user data; the static
// callbacks, which are passed the handle but no session, fetch it from there and append to its
// lists. No callback is set until a record method or set() is called, so a test opts in before the
// push or link it wants to observe. Bytes pushed through push() are kept as long as the session
// lives.
struct RecordedCollision {
    KorvalithLinkerUIDCollisionType kind;
    uint32_t oldUid;
    uint32_t newUid;
};

struct RecordedEntry {
    std::u16string name;
    Bytes bytes;
};

struct Recorder {
    std::vector<std::pair<uint32_t, std::string>> messages;
    std::vector<RecordedCollision> collisions;
    std::vector<RecordedEntry> xml, assemblies, extras, extrasByName;
    // The four archive callbacks add to it; messages and collisions do not, so their place among
    // the archive calls cannot be read from here.
    std::vector<std::string> order; // callback kinds in call order
};

class LinkerSession {
public:
    // The handle is made from the context, so the context comes first. User data is set before a
    // test can register a callback, since of() dereferences it. EXPECT is used because ASSERT
    // macros cannot return from a constructor.
    explicit LinkerSession(uint32_t engineId = KorvalithEngineID_sse2) {
        EXPECT_EQ(korvalithLinkerContextInit(&context, KorvalithLinkerApiVersion_Current, engineId), 0u);
        EXPECT_EQ(korvalithLinkerHandleInit(&handle, context), 0u);
        EXPECT_EQ(korvalithLinkerHandleSetUserData(handle, &recorder), 0u);
    }
    ~LinkerSession() {
        // The handle goes before the context it was made from. Members are destroyed after this
        // body, so the recorder and the kept bytes are still alive during both calls.
        korvalithLinkerHandleRelease(handle);
        korvalithLinkerContextRelease(context);
    }
    // The handle holds the address of this object's recorder and the destructor releases both
    // pointers; a copy would record into the original and release them twice.
    LinkerSession(const LinkerSession&) = delete;
    LinkerSession& operator=(const LinkerSession&) = delete;

    void recordAll() {
        recordCollisions();
        recordMessages();
        set(KorvalithLinkerCallbackType_ArchiveXml, reinterpret_cast<KorvalithLinkerCallbackFn>(&onXml));
        set(KorvalithLinkerCallbackType_ArchiveAssembly, reinterpret_cast<KorvalithLinkerCallbackFn>(&onAssembly));
        set(KorvalithLinkerCallbackType_ArchiveExtra, reinterpret_cast<KorvalithLinkerCallbackFn>(&onExtra));
        set(KorvalithLinkerCallbackType_ArchiveExtraByName, reinterpret_cast<KorvalithLinkerCallbackFn>(&onExtraByName));
    }
    void recordCollisions() {
        set(KorvalithLinkerCallbackType_UIDCollision, reinterpret_cast<KorvalithLinkerCallbackFn>(&onCollision));
    }
    void recordMessages() {
        set(KorvalithLinkerCallbackType_Message, reinterpret_cast<KorvalithLinkerCallbackFn>(&onMessage));
    }
    void set(KorvalithLinkerCallbackType type, KorvalithLinkerCallbackFn function) {
        EXPECT_EQ(korvalithLinkerContextSetCallback(context, type, function), 0u);
    }
    void option(KorvalithLinkerContextOption index, uint64_t value) {
        EXPECT_EQ(korvalithLinkerContextSetOption(context, index, value), 0u);
    }

    KorvalithLinkerErrorCode push(const Bytes& bytes, uint32_t userValue = 0) {
        // Pushed bytes must outlive the linker object.
        kept.push_back(std::make_unique<Bytes>(bytes));
        // The pointer stays valid as kept grows: each Bytes is its own heap object, and the vector
        // moves only the owning pointers.
        const KorvalithLinkerPushAssemblyDesc desc{KorvalithLinkerPushAssemblyType_Memory, kept.back()->data(),
                                                   kept.back()->size(), userValue};
        return korvalithLinkerHandlePushAssemblyEx(handle, &desc);
    }
    // Gives only the status and drops the binary; linkAndRead serves tests that need to read it.
    KorvalithLinkerErrorCode link() {
        const void* binary = nullptr;
        uint64_t size = 0;
        return korvalithLinkerHandleLink(handle, &binary, &size);
    }

    // Usable only between a push and the next link: a link, even a failed one, leaves
    // handle->linker null. A refused push is enough to have the object again.
    korvalith::linker::LinkerImpl& state() { return handle->linker->impl(); }

    KorvalithLinkerContext_* context = nullptr;
    KorvalithLinkerHandle_* handle = nullptr;
    Recorder recorder;
    std::vector<std::unique_ptr<Bytes>> kept;

private:
    static Recorder& of(KorvalithLinkerHandle_* handle) {
        void* user = nullptr;
        korvalithLinkerHandleGetUserData(handle, &user);
        return *static_cast<Recorder*>(user);
    }
    static RecordedEntry entry(const uint16_t* name, const void* data, uint64_t size) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        // Copies both, so the record does not depend on how long the callback's pointers last. The
        // name is read up to its terminating zero, the data by its size.
        return {std::u16string(reinterpret_cast<const char16_t*>(name)), Bytes(bytes, bytes + size)};
    }
    static void onMessage(KorvalithLinkerHandle_* handle, uint32_t severity, const char* text) {
        of(handle).messages.emplace_back(severity, text);
    }
    static void onCollision(KorvalithLinkerHandle_* handle, KorvalithLinkerUIDCollisionType kind, uint32_t oldUid,
                            uint32_t newUid) {
        of(handle).collisions.push_back({kind, oldUid, newUid});
    }
    static void onXml(KorvalithLinkerHandle_* handle, const uint16_t* name, const char* xml) {
        // The XML callback passes no size, so the length is counted up to the terminating zero,
        // which is not recorded.
        of(handle).xml.push_back(entry(name, xml, std::char_traits<char>::length(xml)));
        of(handle).order.push_back("xml");
    }
    static void onAssembly(KorvalithLinkerHandle_* handle, const uint16_t* name, const void* data, uint64_t size) {
        of(handle).assemblies.push_back(entry(name, data, size));
        of(handle).order.push_back("assembly");
    }
    static void onExtra(KorvalithLinkerHandle_* handle, const uint16_t* path, const void* data, uint64_t size) {
        of(handle).extras.push_back(entry(path, data, size));
        of(handle).order.push_back("extra");
    }
    static void onExtraByName(KorvalithLinkerHandle_* handle, const uint16_t* name, const void* data, uint64_t size) {
        of(handle).extrasByName.push_back(entry(name, data, size));
        of(handle).order.push_back("extraByName");
    }
};

} // namespace korvalith::testing
