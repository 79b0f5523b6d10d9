// The framework's modules loaded with the shader compiler, a logger
// listener that keeps every line, and an allocator that records its blocks
// and can be told to refuse.
#pragma once

#include "korvalith/render/qvr_shader_compiler.h"
#include "services/services_fixture.h"
#include "shaders/spirv_tool_runs.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace korvalith::render::test {

struct LogLine {
    uint32_t level;
    std::string category;
    std::string message;
};

// The blocks stay readable until this object is destroyed, whatever the compiler releases in
// between. The record passes this as its user data, so the object has to stay at the address where
// it was built.
class RecordingAllocator {
public:
    RecordingAllocator() : allocator_{alloc, nullptr, release, this} {}
    ~RecordingAllocator() {
        for (void* block : blocks)
            std::free(block);
    }
    const QVRAllocator* get() const { return &allocator_; }

    bool refuse = false;
    std::vector<void*> blocks;
    std::vector<uint32_t> alignments;

private:
    static void* alloc(void* userData, uint64_t size, uint32_t align) {
        auto* self = static_cast<RecordingAllocator*>(userData);
        // A refusal returns before anything is recorded, so blocks and alignments hold nothing for
        // it.
        if (self->refuse)
            return nullptr;
        // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded
        // up: 20 bytes at alignment 16 become 35 / 16 * 16 = 32.
        void* block = std::aligned_alloc(align, (size + align - 1) / align * align);
        self->blocks.push_back(block);
        self->alignments.push_back(align);
        return block;
    }
    // Does nothing, because the destructor frees every recorded block and freeing here too would
    // be a double free.
    static void release(void*, void*) {}
    QVRAllocator allocator_;
};

class ShaderCompilerTest : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        compiler = acquire<IQVRShaderCompiler>("IQVRShaderCompiler");
        compiler2 = acquire<IQVRShaderCompiler2>("IQVRShaderCompiler2");
        logger->addLogListener(&listener_);
    }
    void TearDown() override {
        // The listener is a member of this fixture, so it is unregistered while it and the logger
        // still exist.
        logger->removeLogListener(&listener_);
        ServicesTest::TearDown();
    }

    // A GLSL description of `text` with entry point "main".
    static QVRShaderSourceDesc2 glsl(const std::string& text, uint32_t stage = QVRShaderStage_Fragment,
                                     uint32_t options = QVRShaderOption_NoOptimization) {
        QVRShaderSourceDesc2 desc{};
        // The description points into text without copying it, so the string must outlive every
        // compile that uses the description.
        desc.code = text.data();
        desc.codeSize = text.size();
        desc.entryPoint = "main";
        desc.stage = stage;
        desc.kind = QVRShaderSourceKind_Glsl;
        desc.options = options;
        return desc;
    }

    uint32_t compile(const QVRShaderSourceDesc2& desc, QVRBlob& out, uint32_t binaryType = 0) {
        // The blob starts with a nonsense size and pointer, so a test can tell a compile that
        // cleared its output from one that never touched it.
        out = {0xDEAD, &out};
        return compiler2->CompileShader2(&desc, binaryType, allocator.get(), &out);
    }

    std::vector<uint32_t> compileWords(const QVRShaderSourceDesc2& desc) {
        QVRBlob out;
        EXPECT_EQ(compile(desc, out), 0u) << messagesText();
        return blobWords(out.data, out.size);
    }

    std::string messagesText() const {
        std::string text;
        for (const LogLine& line : lines)
            text += line.category + ": " + line.message + "\n";
        return text;
    }

    IQVRShaderCompiler* compiler = nullptr;
    IQVRShaderCompiler2* compiler2 = nullptr;
    RecordingAllocator allocator;
    // Grows over the whole test; the fixture does not clear it between compiles.
    std::vector<LogLine> lines;

private:
    static void onLog(void* userData, uint32_t level, const char* category, const char* message) {
        static_cast<ShaderCompilerTest*>(userData)->lines.push_back({level, category, message});
    }
    QVRLogListener listener_{onLog, this};
};

// Every message the description's callback received.
struct CallbackMessages {
    QVRShaderMessageCallback record{receive, this};
    std::vector<std::string> texts;
    // Only the address is kept, so it may be followed only while the caller's description is
    // alive.
    const QVRShaderSourceDesc2* lastDesc = nullptr;

    static void receive(void* userData, const QVRShaderSourceDesc2* desc, const char* text) {
        auto* self = static_cast<CallbackMessages*>(userData);
        self->texts.emplace_back(text);
        self->lastDesc = desc;
    }
};

} // namespace korvalith::render::test
