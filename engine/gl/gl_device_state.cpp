// Set-up and teardown of the OpenGL engine's device state, and the device
// facts the GPU layer asks for.
#include "engine/gl/gl_api.h" // first: it decides how GL names resolve

#include "engine/gl/gl_device.h"
#include "engine/gl/gl_state.h"
#include "engine/gl/gl_uniform_ring.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_context.h"
#include "engine/gpu/gpu_device.h"

#include <GL/glx.h>

#include <algorithm>
#include <cstring>

#ifdef KORVALITH_GL_TESTING
#include <cstdio>
#include <cstdlib>
#endif

namespace korvalith::engine::gpu {

namespace {

GpuDeviceState deviceState;

// Largest texture side this engine uses, as log2.
constexpr uint32_t kMaxLog2TextureSize = 14;

bool requiredExtensionsPresent() {
    return glewIsSupported("GL_ARB_uniform_buffer_object GL_ARB_buffer_storage ") == GL_TRUE;
}

uint32_t log2TextureLimit() {
    GLint size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
    uint32_t log2 = 0;
    while (log2 < kMaxLog2TextureSize && (int64_t(2) << log2) <= size) ++log2;
    return log2;
}

// Every one- and four-channel format supports every usage here; two
// channels are not offered for any component type.
void fillFormatCaps(FormatCaps& caps) {
    std::memset(caps.usage, 0, sizeof(caps.usage));
    for (uint32_t type = 0; type < 4; ++type) {
        caps.usage[type * 4 + 0] = 0xFF;
        caps.usage[type * 4 + 2] = 0xFF;
    }
}

#ifdef KORVALITH_GL_TESTING
void GLAPIENTRY reportDebugMessage(GLenum, GLenum type, GLuint, GLenum severity, GLsizei, const GLchar* message,
                                   const void*) {
    if (type == GL_DEBUG_TYPE_ERROR || severity == GL_DEBUG_SEVERITY_HIGH) gl::glDebugErrorSink(message);
}

// Test builds hear every GL error as it happens: the engine never asks.
void enableDebugOutput() {
    glEnable(GL_DEBUG_OUTPUT);
    glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
    glDebugMessageCallback(reportDebugMessage, nullptr);
}
#endif

uint32_t firstSetUp(GpuDeviceState& device, BackendContext& gpuContext) {
    if (!gl::loadGlEntryPoints()) return 1;
    (void)glGetError(); // the engine never asks again
#ifdef KORVALITH_GL_TESTING
    enableDebugOutput();
#endif
    if (!gl::glVersionAccepted(reinterpret_cast<const char*>(glGetString(GL_VERSION)), requiredExtensionsPresent))
        return 1;
    gpuContext.opaqueDevice = glXGetCurrentContext();
    device.maxLog2Size = log2TextureLimit();
    GLint units = 0;
    glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &units);
    device.textureUnits = uint32_t(std::clamp<GLint>(units, 1, GLint(gl::kCachedTextureUnits)));
    fillFormatCaps(gpuContext.backend.caps);
    glGenFramebuffers(1, &device.framebuffer);
    glGenVertexArrays(1, &device.vertexArray);
    return 0;
}

} // namespace

GpuDeviceState& gpuDeviceState() { return deviceState; }

const GpuBackendTraits& gpuBackendTraits() {
    static const GpuBackendTraits traits{96, TexturePoolRules_OpenGL, ChannelOrder_BGRA, true, 0};
    return traits;
}

void releaseDeviceState(GpuDeviceState& device) {
    if (!deviceStateReady(device)) return;
    gl::releaseUniformRing(gl::uniformRing());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &device.framebuffer);
    device.framebuffer = gl::kNoGlName;
    glBindVertexArray(0);
    glDeleteVertexArrays(1, &device.vertexArray);
    device.vertexArray = gl::kNoGlName;
    device.boundVertexArray = gl::kNoGlName;
}

uint32_t maxTextureLog2Size(const GpuDeviceState& device, uint32_t dimension) {
    return dimension == 2 ? device.maxLog2Size : 0;
}

void waitGpuIdle(GpuDeviceState& device) {
    if (deviceStateReady(device)) glFinish();
}

int64_t deviceMemoryLimit(const GpuDeviceState&) { return -1; }

} // namespace korvalith::engine::gpu

namespace korvalith::engine::gl {

bool glVersionAccepted(const char* version, bool (*hasRequiredExtensions)()) {
    if (version == nullptr) return false;
    if (version[0] == '\0' || version[1] != '.') return true;
    if (version[0] == '0' || version[0] == '1' || version[0] == '2') return false;
    if (version[0] == '3') return hasRequiredExtensions();
    return true;
}

} // namespace korvalith::engine::gl

#ifdef KORVALITH_GL_TESTING
namespace korvalith::engine::gl {
namespace {
[[noreturn]] void abortOnDebugError(const char* message) {
    std::fprintf(stderr, "GL error: %s\n", message);
    std::abort();
}
} // namespace
void (*glDebugErrorSink)(const char* message) = abortOnDebugError;
} // namespace korvalith::engine::gl
#endif

namespace korvalith::engine {

// At context creation (platform set) the first set-up loads GL and makes
// the device's objects; at restore (platform null) only the cached state
// and the blend code are reset, the GL objects being still there.
uint32_t initDeviceState(KorvalithContext_& context, const KorvalithDevice_* platform) {
    BackendContext& gpuContext = gpuContextOf(context);
    gpu::GpuDeviceState& device = gpu::gpuDeviceState();
    if (platform != nullptr) {
        device = gpu::GpuDeviceState{};
        if (const uint32_t failure = gpu::firstSetUp(device, gpuContext)) return failure;
    } else {
        if (!gpu::deviceStateReady(device)) return 1;
        gpuContext.backend.blendCode = gpu::kUnknownBlendCode;
    }
    gl::establishKnownState(device);
    device.link = &gpuContext.backend;
    gpuContext.backend.device = &device;
    return 0;
}

} // namespace korvalith::engine
