// The include handler of one compile: quoted includes through the
// description's resolver record, or from files next to their includer.
#pragma once

#include "korvalith/render/qvr_shader_compiler.h"

#include <glslang/Public/ShaderLang.h>

#include <optional>
#include <string>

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

    IncludeResult* includeLocal(const char* headerName, const char* includerName, size_t depth) override;
    void releaseInclude(IncludeResult* result) override;

private:
    IncludeResult* resolveThroughRecord(const char* headerName, const char* includerName);
    IncludeResult* readFile(const char* headerName, const char* includerName);
    void notify(const char* name) const;

    QVRShaderIncludeListener listener_{};
    QVRShaderIncludeResolver resolver_{};
    std::optional<std::string> root_; // canonical source directory
    size_t includes_ = 0; // includes taken so far
};

} // namespace korvalith::render
