// CompileShader2: GLSL through glslang into SPIR-V words, the optimiser
// stages the options ask for, and the words framed into a blob. Ready
// SPIR-V is framed as it is. Everything of one compile lives on the calling
// thread; nothing is kept between calls.
#include "render/shaders/shader_compiler.h"

#include "render/registry/module_lifecycle.h"
#include "render/shaders/prescan/glslang_faults.h"
#include "render/shaders/prescan/preprocessed_text.h"
#include "render/shaders/shader_blob.h"
#include "render/shaders/shader_includer.h"
#include "render/shaders/shader_messages.h"
#include "render/shaders/spirv_optimizer.h"

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvalith::render {
namespace {

struct StageRow {
    QVRShaderStage stage;
    EShLanguage language;
};

constexpr StageRow stageTable[] = {
    {QVRShaderStage_Vertex, EShLangVertex},
    {QVRShaderStage_TessControl, EShLangTessControl},
    {QVRShaderStage_TessEvaluation, EShLangTessEvaluation},
    {QVRShaderStage_Geometry, EShLangGeometry},
    {QVRShaderStage_Fragment, EShLangFragment},
    {QVRShaderStage_Compute, EShLangCompute},
    {QVRShaderStage_Task, EShLangTaskNV},
    {QVRShaderStage_Mesh, EShLangMeshNV},
    {QVRShaderStage_RayGeneration, EShLangRayGen},
    {QVRShaderStage_AnyHit, EShLangAnyHit},
    {QVRShaderStage_ClosestHit, EShLangClosestHit},
    {QVRShaderStage_Miss, EShLangMiss},
    {QVRShaderStage_Intersection, EShLangIntersect},
    {QVRShaderStage_Callable, EShLangCallable},
};

// Anything but one listed bit is logged and compiled as a vertex shader.
EShLanguage languageOf(QVRShaderStage stage) {
    for (const StageRow& row : stageTable)
        if (row.stage == stage)
            return row.language;
    if (const IQVRLogger* logger = shaderCompilerLogger(); logger && logger->log)
        logger->log(QVRLogLevel_Error, "ShaderVK", "invalid stage type (%u)", stage);
    return EShLangVertex;
}

QVRShaderStatus wrapSpirv(const QVRShaderSourceDesc2& desc, const QVRAllocator& allocator, QVRBlob& out) {
    if (desc.codeSize >= maxShaderCodeSize || (!desc.code && desc.codeSize)) {
        logShaderError(desc, "the SPIR-V code is refused (size or pointer)");
        return QVRShaderStatus_CompileFailed;
    }
    const std::span code(static_cast<const uint8_t*>(desc.code), desc.codeSize);
    if (!writeShaderBlob(allocator, code, desc.entryPoint, out)) {
        logShaderError(desc, "the blob cannot be allocated");
        return QVRShaderStatus_CompileFailed;
    }
    return QVRShaderStatus_Success;
}

void configureShader(glslang::TShader& shader, const QVRShaderSourceDesc2& desc, EShLanguage language,
                     const char* const* text, const int* length, const char* const* name) {
    if (desc.sourceName)
        shader.setStringsWithLengthsAndNames(text, length, name, 1);
    else
        shader.setStringsWithLengths(text, length, 1);
    if (desc.preamble)
        shader.setPreamble(desc.preamble);
    shader.setEntryPoint(desc.entryPoint);
    shader.setAutoMapBindings(desc.options & QVRShaderOption_AutoMapBindings);
    shader.setAutoMapLocations(desc.options & QVRShaderOption_AutoMapLocations);
    const bool spirv14 = desc.stage & QVRShaderStage_Spirv14Mask;
    shader.setEnvInput(glslang::EShSourceGlsl, language, glslang::EShClientVulkan, 100);
    shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_1);
    shader.setEnvTarget(glslang::EShTargetSpv, spirv14 ? glslang::EShTargetSpv_1_4 : glslang::EShTargetSpv_1_3);
    shader.setInvertY(false);
    shader.setNanMinMaxClamp(false);
    if (desc.options & QVRShaderOption_RelaxedVulkanRules) {
        shader.setEnvInputVulkanRulesRelaxed();
        shader.setGlobalUniformBlockName("__DefaultUniformBlock");
        shader.setGlobalUniformSet(0);
        shader.setGlobalUniformBinding(0);
    }
}

constexpr auto parseMessages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules | EShMsgCascadingErrors);

// Whether the preamble's last line runs on into the source: no newline
// ends it, or a backslash continues it.
bool runsOn(std::string_view preamble) {
    if (preamble.empty())
        return false;
    if (preamble.back() != '\n')
        return true;
    size_t lineEnd = preamble.size() - 1;
    while (lineEnd > 0 && preamble[lineEnd - 1] == '\r')
        --lineEnd;
    return lineEnd > 0 && preamble[lineEnd - 1] == '\\';
}

// The text of the preprocessing pass: the description's preamble, then the
// pragma that marks where the source begins, and an empty line. The empty
// line keeps glslang's output in step with the source's lines: after a
// directive that ends a string it writes the next string's first lines onto
// the directive's line. A preamble whose last line runs on into the source
// takes the source's first lines, up to one that ends the run: glslang
// reads the two strings as one stream, so the tokens are the same, and its
// preprocessed output fails (std::length_error, leaving its parse context
// behind) on a preamble that ends in a token without a newline. Nothing
// when a line so taken holds a zero byte, which would end the preamble.
struct PrescanText {
    std::string preamble;
    std::string_view source;
};

std::optional<PrescanText> prescanText(const char* preamble, std::string_view source) {
    PrescanText text{preamble ? preamble : "", source};
    uint64_t moved = 0;
    while (runsOn(text.preamble)) {
        if (text.source.empty()) {
            text.preamble += '\n';
            break;
        }
        const size_t lineEnd = std::min(text.source.find('\n'), text.source.size() - 1) + 1;
        const std::string_view line = text.source.substr(0, lineEnd);
        if (line.find('\0') != std::string_view::npos)
            return std::nullopt;
        text.preamble.append(line);
        text.source.remove_prefix(lineEnd);
        ++moved;
    }
    text.preamble += "#pragma " + std::string(prescan::sourceBeginsPragma) + " " + std::to_string(moved) + "\n\n";
    return text;
}

// Debian's glslang dies while parsing some texts (prescan/glslang_faults.h).
// Its preprocessor runs first, on a shader set up as the one that parses
// and with the same includes, and what it makes of the text is scanned; a
// text the scan refuses is never parsed.
bool glslangSurvives(const QVRShaderSourceDesc2& desc, EShLanguage language, glslang::TShader::Includer& includer) {
    const std::optional<PrescanText> scanned =
        prescanText(desc.preamble, std::string_view(static_cast<const char*>(desc.code), desc.codeSize));
    if (!scanned) {
        reportShaderMessage(desc, "ERROR: the preamble's last line runs on into a source line that holds a zero "
                                  "byte; the shader compiler refuses it\n");
        return false;
    }
    const char* text = scanned->source.data();
    const int length = static_cast<int>(scanned->source.size());
    const char* name = desc.sourceName;
    glslang::TShader preprocessing(language);
    configureShader(preprocessing, desc, language, &text, &length, &name);
    preprocessing.setPreamble(scanned->preamble.c_str());
    std::string preprocessed;
    preprocessing.preprocess(GetDefaultResources(), 0, ENoProfile, false, false, parseMessages, &preprocessed,
                             includer);
    const prescan::Rules rules =
        desc.options & QVRShaderOption_RelaxedVulkanRules ? prescan::Rules::Relaxed : prescan::Rules::Vulkan;
    const std::optional<std::string> fault =
        prescan::findGlslangFault(preprocessed, desc.sourceName ? desc.sourceName : "(source)", rules);
    if (fault)
        reportShaderMessage(desc, fault->c_str());
    return !fault;
}

void reportShaderLogs(const QVRShaderSourceDesc2& desc, glslang::TShader& shader) {
    reportShaderMessage(desc, shader.getInfoLog());
    reportShaderMessage(desc, shader.getInfoDebugLog());
}

// Parse, link, map and generate; empty words on failure, after the
// shader's logs went through the message path.
std::vector<uint32_t> glslToSpirv(const QVRShaderSourceDesc2& desc) {
    const EShLanguage language = languageOf(desc.stage);
    glslang::TShader shader(language);
    const char* text = static_cast<const char*>(desc.code);
    const int length = static_cast<int>(desc.codeSize);
    const char* name = desc.sourceName;
    configureShader(shader, desc, language, &text, &length, &name);

    ShaderIncluder fileIncluder(desc.extensions, desc.sourceName);
    glslang::TShader::ForbidIncluder forbid;
    glslang::TShader::Includer& includer =
        desc.sourceName ? static_cast<glslang::TShader::Includer&>(fileIncluder) : forbid;
    fileIncluder.startRecording();
    if (!glslangSurvives(desc, language, includer))
        return {};
    fileIncluder.startReplaying();
    if (!shader.parse(GetDefaultResources(), 0, ENoProfile, false, false, parseMessages, includer)) {
        reportShaderLogs(desc, shader);
        return {};
    }
    glslang::TProgram program;
    program.addShader(&shader);
    if (!program.link(EShMsgDefault) || !program.mapIO()) {
        reportShaderLogs(desc, shader);
        return {};
    }
    glslang::SpvOptions options;
    options.generateDebugInfo = true;
    options.stripDebugInfo = false;
    options.disableOptimizer = true;
    options.optimizeSize = false;
    options.disassemble = false;
    options.validate = false;
    std::vector<uint32_t> words;
    glslang::GlslangToSpv(*program.getIntermediate(language), words, &options);
    return words;
}

QVRShaderStatus compileGlsl(const QVRShaderSourceDesc2& desc, const QVRAllocator& allocator, QVRBlob& out) {
    if (desc.codeSize >= maxShaderCodeSize || (!desc.code && desc.codeSize)) {
        logShaderError(desc, "the source text is refused (size or pointer)");
        return QVRShaderStatus_CompileFailed;
    }
    std::vector<uint32_t> words = glslToSpirv(desc);
    if (words.empty())
        return QVRShaderStatus_CompileFailed;
    if (optimizerRuns(desc.options) && (!optimizeShaderWords(words, desc) || words.empty()))
        return QVRShaderStatus_OptimizeFailed;
    const std::span bytes(reinterpret_cast<const uint8_t*>(words.data()), words.size() * sizeof(uint32_t));
    if (!writeShaderBlob(allocator, bytes, desc.entryPoint, out)) {
        logShaderError(desc, "the blob cannot be allocated");
        return QVRShaderStatus_CompileFailed;
    }
    return QVRShaderStatus_Success;
}

} // namespace

QVRShaderStatus compileShader2(const QVRShaderSourceDesc2* desc, QVRShaderBinaryType binaryType,
                               const QVRAllocator* allocator, QVRBlob* out) {
    if (out)
        *out = {};
    if (binaryType != QVRShaderBinaryType_SpirV)
        return QVRShaderStatus_UnsupportedBinaryType;
    if (!desc || !allocator || !out || !desc->entryPoint)
        return QVRShaderStatus_CompileFailed;
    if (desc->kind == QVRShaderSourceKind_SpirV)
        return wrapSpirv(*desc, *allocator, *out);
    if (desc->kind != QVRShaderSourceKind_Glsl)
        return QVRShaderStatus_UnsupportedSourceKind;
    try {
        return compileGlsl(*desc, *allocator, *out);
    } catch (const std::exception& error) {
        logShaderError(*desc, error.what());
        return QVRShaderStatus_CompileFailed;
    } catch (...) {
        logShaderError(*desc, "the compile failed with an unknown exception");
        return QVRShaderStatus_CompileFailed;
    }
}

QVRShaderStatus compileShader(const QVRShaderSourceDesc* desc, const QVRAllocator* allocator, QVRBlob* out) {
    if (!desc) {
        if (out)
            *out = {};
        return QVRShaderStatus_CompileFailed;
    }
    QVRShaderSourceDesc2 full{};
    full.code = desc->code;
    full.codeSize = desc->codeSize;
    full.entryPoint = desc->entryPoint;
    full.stage = desc->stage;
    full.kind = desc->kind;
    full.options = desc->options;
    return compileShader2(&full, desc->binaryType, allocator, out);
}

namespace {
constexpr IQVRShaderCompiler compilerTable = {compileShader};
constexpr IQVRShaderCompiler2 compiler2Table = {compileShader2};
} // namespace

void qvrShaderCompilerModuleEntry(const IQVRInterfaceRegistry* registry, QVRModuleReason reason) {
    if (reason == QVRModuleReason_Load) {
        void* logger = nullptr;
        registry->acquireInterface("IQVRLogger", QVRInterfaceSize_IQVRLogger, &logger);
        setShaderCompilerLogger(static_cast<const IQVRLogger*>(logger));
        glslang::InitializeProcess();
        registry->registerInterface("IQVRShaderCompiler", sizeof compilerTable, &compilerTable);
        registry->registerInterface("IQVRShaderCompiler2", sizeof compiler2Table, &compiler2Table);
    } else if (reason == QVRModuleReason_Unload) {
        registry->unregisterInterface("IQVRShaderCompiler", sizeof compilerTable);
        registry->unregisterInterface("IQVRShaderCompiler2", sizeof compiler2Table);
        glslang::FinalizeProcess();
        setShaderCompilerLogger(nullptr);
    }
}

} // namespace korvalith::render
