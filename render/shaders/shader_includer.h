// The include handler of one compile: quoted includes through the
// description's resolver record, or from files next to their includer.
#pragma once

#include "korvalith/render/qvr_shader_compiler.h"

#include <glslang/Public/ShaderLang.h>

#include <optional>
#include <string>
#include <vector>

namespace korvalith::render {

// Nesting beyond this is refused: a resolver that includes itself would
// otherwise recurse until the stack ends.
inline constexpr size_t maxIncludeDepth = 64;

// Includes of one compile beyond this many are refused: headers that each
// include another twice would otherwise be opened 2^64 times within the
// nesting limit, and the compile would never end.
inline constexpr size_t maxIncludeCount = 4096;

// Headers of 2^31 bytes or more are refused, as sources are.
inline constexpr uint64_t maxIncludeSize = uint64_t{1} << 31;

class ShaderIncluder final : public glslang::TShader::Includer {
public:
    // Takes the last type-7 and type-8 records of the chain (zero when the
    // chain has none). File includes stay inside the directory of
    // `sourceName`.
    ShaderIncluder(const QVRCreateExtension* extensions, const char* sourceName);
    ~ShaderIncluder() override;

    IncludeResult* includeLocal(const char* headerName, const char* includerName, size_t depth) override;
    void releaseInclude(IncludeResult* result) override;

    // For a text that glslang reads twice, preprocessing it first and then
    // parsing it: while recording, every include is looked up, read and
    // told to the listener as usual, and kept (released when the includer
    // is destroyed); while replaying, the same includes in the same order
    // come back from what was kept, and any other is refused.
    void startRecording();
    void startReplaying();

private:
    struct Kept {
        std::string headerName;
        std::string includerName;
        IncludeResult* result; // null for a refused include
    };

    IncludeResult* lookUp(const char* headerName, const char* includerName, size_t depth);
    IncludeResult* replay(const char* headerName, const char* includerName);
    IncludeResult* resolveThroughRecord(const char* headerName, const char* includerName);
    IncludeResult* readFile(const char* headerName, const char* includerName);
    void notify(const char* name) const;
    void release(IncludeResult* result);

    QVRShaderIncludeListener listener_{};
    QVRShaderIncludeResolver resolver_{};
    std::optional<std::string> root_; // canonical source directory
    size_t includes_ = 0; // includes taken so far
    enum class Mode { Plain, Recording, Replaying } mode_ = Mode::Plain;
    std::vector<Kept> kept_;
    size_t replayed_ = 0; // kept includes handed out again
};

} // namespace korvalith::render
