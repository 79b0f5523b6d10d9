// Includes: quoted only, only with a source name, through the resolver
// record when the description chains one, else from files next to their
// includer that never leave the source's directory.
#include "render/shaders/include_path.h"
#include "render/shaders/shader_includer.h"
#include "shaders/shader_fixture.h"

#include <filesystem>
#include <fstream>
#include <map>

namespace korvalith::render::test {
namespace {

// The shader calls fromHeader() without defining it, so it compiles only if the included header
// really supplied that function. The %s is swapped by including(), not by a printf call.
const std::string kIncluding = "#version 450\n#extension GL_GOOGLE_include_directive : require\n"
                               "#include \"%s\"\nlayout(location = 0) out vec4 c;\n"
                               "void main() { c = vec4(fromHeader()); }\n";

std::string including(const std::string& header) {
    std::string text = kIncluding;
    text.replace(text.find("%s"), 2, header);
    return text;
}

// The record's header has a null next pointer, so it can be passed as a whole extension chain or
// linked before or after other records.
struct IncludeNames {
    QVRShaderIncludeListener record{{QVRCreateExtensionType_IncludeListener, nullptr}, onInclude, this};
    std::vector<std::string> names;
    static void onInclude(void* userData, const char* name) {
        static_cast<IncludeNames*>(userData)->names.emplace_back(name);
    }
};

class ShaderIncludeTest : public ShaderCompilerTest {
protected:
    void SetUp() override {
        ShaderCompilerTest::SetUp();
        // mkdtemp writes the final name over the X characters, so the pattern must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/korvalith-includes-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        const std::filesystem::path shaders = root / "shaders";
        std::filesystem::create_directories(shaders / "sub");
        // A directory with a header's name: the path exists, but there is no file to read.
        std::filesystem::create_directories(shaders / "folder.glsl");
        write(shaders / "a.glsl", "#include \"sub/b.glsl\"\nfloat fromHeader() { return fromB(); }\n");
        write(shaders / "sub/b.glsl", "float fromB() { return 1.0; }\n");
        // This header lies inside the source's directory and so does its target, so only the
        // climbing name can get it refused.
        write(shaders / "sub/up.glsl", "#include \"../direct.glsl\"\n");
        write(shaders / "direct.glsl", "float fromHeader() { return 2.0; }\n");
        write(shaders / "empty.glsl", "");
        // Lies one level above the sources and defines fromHeader(), so a lookup that reached it
        // would make the shader compile and the test fail.
        write(root / "secret.glsl", "float fromHeader() { return 3.0; }\n");
        std::filesystem::create_symlink(root / "secret.glsl", shaders / "escape.glsl");
        // A relative link target is resolved from the link's own directory, so this one leads to
        // shaders/sub/b.glsl.
        std::filesystem::create_symlink("sub/b.glsl", shaders / "inside.glsl");
        // No such file is written. The source text comes from memory, and the name only tells
        // where includes are looked up.
        sourceName = (shaders / "main.frag").string();
    }
    void TearDown() override {
        std::filesystem::remove_all(root);
        ShaderCompilerTest::TearDown();
    }

    static void write(const std::filesystem::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    // Compiles text under the given source name and extension chain, either of which may be null,
    // and returns the status for the test to judge. Messages from several calls in one test pile
    // up in messages.
    uint32_t compileIncluding(const std::string& text, const char* name, const QVRCreateExtension* extensions) {
        QVRShaderSourceDesc2 desc = glsl(text);
        desc.sourceName = name;
        desc.extensions = extensions;
        desc.messageCallback = &messages.record;
        QVRBlob out;
        const uint32_t status = compile(desc, out);
        // Both outcomes are checked here: success must give a module the validator accepts, and
        // failure must have reset the size that compile() filled with nonsense.
        if (status == 0)
            EXPECT_EQ(validateSpirv(blobWords(out.data, out.size)), "");
        else
            EXPECT_EQ(out.size, 0u);
        return status;
    }

    std::filesystem::path root;
    std::string sourceName;
    CallbackMessages messages;
    IncludeNames listener;
};

TEST_F(ShaderIncludeTest, NestedIncludesAreReadNextToTheirIncluder) {
    EXPECT_EQ(compileIncluding(including("a.glsl"), sourceName.c_str(), &listener.record.header), 0u)
        << (messages.texts.empty() ? "" : messages.texts[0]);
    const std::string shaders = (root / "shaders").string();
    // The listener hears of the outer header before the one nested in it, each with its full path.
    EXPECT_EQ(listener.names, (std::vector<std::string>{shaders + "/a.glsl", shaders + "/sub/b.glsl"}));
}

TEST_F(ShaderIncludeTest, IncludesNeverLeaveTheSourceDirectory) {
    // Each name fails for its own reason: two climb with "..", though sub/../direct.glsl would end
    // up inside again; escape.glsl has a harmless name but links outside; one is absolute; one is
    // a directory; one does not exist; and sub/up.glsl is found but itself includes a climbing
    // name.
    const char* refused[] = {"../secret.glsl", "sub/../direct.glsl", "escape.glsl", "/etc/passwd",
                             "folder.glsl", "missing.glsl", "sub/up.glsl"};
    for (const char* header : refused) {
        listener.names.clear();
        std::string text = including(header);
        // This source calls no header function, so a failure can only come from the include and
        // not from an undefined fromHeader().
        if (std::string(header) == "sub/up.glsl")
            text = "#version 450\n#extension GL_GOOGLE_include_directive : require\n#include \"sub/up.glsl\"\n"
                   "void main() {}\n";
        EXPECT_EQ(compileIncluding(text, sourceName.c_str(), &listener.record.header), 4u) << header;
        // sub/up.glsl may be reported before its nested include fails; none of the other headers
        // may reach the listener.
        EXPECT_TRUE(listener.names.empty() || std::string(header) == "sub/up.glsl") << header;
    }
    std::string inside = including("inside.glsl");
    // The link leads to b.glsl, which defines only fromB(), so the 12 characters of the call
    // "fromHeader()" are replaced.
    inside.replace(inside.find("fromHeader()"), 12, "fromB()");
    EXPECT_EQ(compileIncluding(inside, sourceName.c_str(), nullptr), 0u) << "a link that stays inside is followed";
}

TEST_F(ShaderIncludeTest, AnEmptyHeaderIsIncludedWithoutTellingTheListener) {
    const std::string text = "#version 450\n#extension GL_GOOGLE_include_directive : require\n"
                             "#include \"empty.glsl\"\nvoid main() {}\n";
    EXPECT_EQ(compileIncluding(text, sourceName.c_str(), &listener.record.header), 0u);
    EXPECT_TRUE(listener.names.empty());
}

TEST_F(ShaderIncludeTest, AngleBracketsAndNamelessSourcesRefuseEveryInclude) {
    const std::string angle = "#version 450\n#extension GL_GOOGLE_include_directive : require\n"
                              "#include <a.glsl>\nvoid main() {}\n";
    // a.glsl does exist next to the source, so the angle brackets alone cause the failure.
    EXPECT_EQ(compileIncluding(angle, sourceName.c_str(), nullptr), 4u);
    // The same include works in the nested test; without a source name there is no directory to
    // search.
    EXPECT_EQ(compileIncluding(including("a.glsl"), nullptr, nullptr), 4u);
}

// A resolver over a fixed table of headers; handles point into it.
struct TableResolver {
    struct Header {
        std::string name;
        std::string text;
    };
    // The resolver callbacks receive no user data, so the table and the counters are static. The
    // constructor resets them, which means one resolver at a time.
    static inline std::map<std::string, Header> headers;
    static inline std::vector<std::string> asked;
    static inline int getNameCalls = 0;
    static inline int released = 0;

    QVRShaderIncludeResolver record{
        {QVRCreateExtensionType_IncludeResolver, nullptr}, resolve, getName, getData, getSize, release};

    static void* resolve(const char* headerName, const char* includerName) {
        // Noted before the lookup, so requests that find nothing count as well. An entry reads
        // "more.glsl<-virtual/lib.glsl".
        asked.push_back(std::string(headerName) + "<-" + includerName);
        const auto found = headers.find(headerName);
        // The handle is the address of a map element, which stays valid until the constructor
        // assigns a new table. Null means not found.
        return found == headers.end() ? nullptr : &found->second;
    }
    static const char* getName(void* handle) {
        ++getNameCalls;
        return static_cast<Header*>(handle)->name.c_str();
    }
    static const char* getData(void* handle) { return static_cast<Header*>(handle)->text.data(); }
    static uint64_t getSize(void* handle) { return static_cast<Header*>(handle)->text.size(); }
    // Only counts, since the handle belongs to the table and there is nothing to free.
    static void release(void*) { ++released; }

    TableResolver() {
        // The key is the name a shader asks for; the first string of the value is the name
        // reported back, which then appears as the includer of nested requests.
        headers = {{"lib.glsl", {"virtual/lib.glsl", "#include \"more.glsl\"\nfloat fromHeader() { return more(); }\n"}},
                   {"more.glsl", {"virtual/more.glsl", "float more() { return 4.0; }\n"}},
                   {"self.glsl", {"virtual/self.glsl", "#include \"self.glsl\"\n"}},
                   {"twice.glsl", {"virtual/twice.glsl", "#include \"twice.glsl\"\n#include \"twice.glsl\"\n"}}};
        asked.clear();
        getNameCalls = 0;
        released = 0;
    }
};

TEST_F(ShaderIncludeTest, AResolverReplacesTheFileLookup) {
    TableResolver resolver;
    // An unknown record first: passed over by its next pointer.
    QVRCreateExtension unknown{3, &resolver.record.header};
    // The chain runs from the listener through the unknown record to the resolver, so the compiler
    // has to walk past both to find it.
    listener.record.header.next = &unknown;
    EXPECT_EQ(compileIncluding(including("lib.glsl"), "anywhere/main.frag", &listener.record.header), 0u);
    // The source's directory does not exist, so only the resolver can have supplied these headers.
    EXPECT_EQ(TableResolver::asked,
              (std::vector<std::string>{"lib.glsl<-anywhere/main.frag", "more.glsl<-virtual/lib.glsl"}));
    EXPECT_EQ(listener.names, (std::vector<std::string>{"virtual/lib.glsl", "virtual/more.glsl"}));
    EXPECT_EQ(TableResolver::released, 2);
}

TEST_F(ShaderIncludeTest, AResolverThatFindsNothingFailsTheInclude) {
    TableResolver resolver;
    // Here the resolver comes first and the listener second, the reverse of the previous test.
    resolver.record.header.next = &listener.record.header;
    EXPECT_EQ(compileIncluding(including("nothing.glsl"), sourceName.c_str(), &resolver.record.header), 4u);
    // A null handle must not be passed on to the other callbacks.
    EXPECT_EQ(TableResolver::getNameCalls, 0);
    EXPECT_TRUE(listener.names.empty());
}

TEST_F(ShaderIncludeTest, AHeaderThatIncludesItselfFailsWithoutExhaustingTheStack) {
    TableResolver resolver;
    EXPECT_EQ(compileIncluding(including("self.glsl"), sourceName.c_str(), &resolver.record.header), 4u);
    // Every header that was opened must be released even though the compile failed; the depth
    // reached is left open.
    EXPECT_EQ(TableResolver::released, TableResolver::getNameCalls);
}

// Each level doubles the includes, so within the nesting limit they would
// never end: the compile stops asking at its budget and fails.
TEST_F(ShaderIncludeTest, AHeaderThatIncludesItselfTwiceFailsAtTheIncludeBudget) {
    TableResolver resolver;
    EXPECT_EQ(compileIncluding(including("twice.glsl"), sourceName.c_str(), &resolver.record.header), 4u);
    // Every request finds its header, so the number of requests shows exactly where the budget
    // stopped the compile.
    EXPECT_EQ(TableResolver::asked.size(), maxIncludeCount);
    EXPECT_EQ(TableResolver::released, TableResolver::getNameCalls);
}

TEST_F(ShaderIncludeTest, WithoutReleaseTheCompilerFreesTheHeaderText) {
    struct Owned {
        static void* resolve(const char*, const char*) {
            // The address of this static pointer serves as the handle, and getName reads the name
            // back through it.
            static const char* name = "owned.glsl";
            return &name;
        }
        static const char* getName(void* handle) { return *static_cast<const char**>(handle); }
        static const char* getData(void*) {
            const std::string text = "float fromHeader() { return 5.0; }\n";
            // Allocated with new[] because the compiler, given no release callback, frees the text
            // with delete[]. There is no terminator, so the size callback is the only bound.
            char* copy = new char[text.size()];
            std::memcpy(copy, text.data(), text.size());
            return copy;
        }
        // The length of the text in getData, newline included; the two must change together.
        static uint64_t getSize(void*) { return 35; }
    };
    QVRShaderIncludeResolver record{{QVRCreateExtensionType_IncludeResolver, nullptr},
                                    Owned::resolve, Owned::getName, Owned::getData, Owned::getSize, nullptr};
    EXPECT_EQ(compileIncluding(including("owned.glsl"), sourceName.c_str(), &record.header), 0u)
        << "the sanitizer reports a leak or a mismatched delete otherwise";
}

TEST(IncludePathTest, TheDirectoryEndsAtTheLastSlashOrBackslash) {
    EXPECT_EQ(includerDirectory("shaders/main.frag"), "shaders");
    EXPECT_EQ(includerDirectory("main.frag"), ".");
    EXPECT_EQ(includerDirectory("shaders\\main.frag"), "shaders");
    // Both separators count and the last one wins, so the earlier backslash stays part of the
    // directory.
    EXPECT_EQ(includerDirectory("a/b\\c/main.frag"), "a/b\\c");
}

TEST(IncludePathTest, HeaderNamesMayNotClimbOrStartAtTheRoot) {
    // Two dots are refused only as a whole path component, so "..a.glsl" and "a../b" pass.
    for (const char* name : {"a.glsl", "sub/b.glsl", "sub\\b.glsl", "..a.glsl", "a../b", "./a.glsl"})
        EXPECT_TRUE(isConfinedHeaderName(name)) << name;
    // Climbing is refused even where the path would end up inside again, as in "sub/../a", and
    // backslashes and drive prefixes count on every platform.
    for (const char* name : {"", "..", "../a", "sub/../a", "sub\\..\\a", "a/..", "/etc/passwd", "\\x", "C:x"})
        EXPECT_FALSE(isConfinedHeaderName(name)) << name;
}

} // namespace
} // namespace korvalith::render::test
