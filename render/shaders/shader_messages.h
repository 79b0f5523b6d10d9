// Where the compiler's texts go: the description's message callback when it
// has one, else the logger at error level under "Shader compiler".
#pragma once

#include "korvalith/render/qvr_services.h"
#include "korvalith/render/qvr_shader_compiler.h"

namespace korvalith::render {

// The module's one piece of state: set by load, cleared by unload.
void setShaderCompilerLogger(const IQVRLogger* logger);
const IQVRLogger* shaderCompilerLogger();

// Empty texts are dropped. A description without a source name is logged
// under "(unnamed)".
void reportShaderMessage(const QVRShaderSourceDesc2& desc, const char* text);

// An error of the compiler itself (not of the shader), always to the logger.
void logShaderError(const QVRShaderSourceDesc2& desc, const char* what);

} // namespace korvalith::render
