/*
 * Draws a fragment program over a whole float target with OpenGL on a windowless EGL display and
 * returns the pixels. One display, context, vertex shader and vertex array are set up once and
 * shared by the draws, while the program, target and textures belong to a single draw and are
 * deleted when it ends. A draw validates its description, takes the lock, makes the context
 * current, links, makes the target, binds the inputs, draws and reads back. Helper steps report
 * failure as text, with an empty string meaning success.
 */
#include "tests/support/gpu_harness/gl_harness.h"

#define EGL_EGL_PROTOTYPES 1
// Has to come before the includes: glcorearb.h declares the GL functions themselves only when this
// is defined, and otherwise gives just their pointer types.
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "tests/support/gpu_harness/driver_environment.h"

namespace korvalith::testing::gpu {

using korvalith::linker::unexpected;

// The display and context, and the vertex shader every program links with.
struct GlState {
    // The empty handles tell ~GlHarness how far a set-up got, so each one is filled only once its
    // object exists.
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface surface = EGL_NO_SURFACE; // a 1 x 1 pbuffer when surfaceless contexts are not offered
    GLuint vertexShader = 0;
    GLuint vertexArray = 0; // core profile draws need one bound, even without attributes
};

namespace {

// A triangle over the whole target; "uv0" is 0..1 across the target, so its
// value at a pixel centre is that centre's texel coordinate.
constexpr const char* kVertexShader = "#version 330\n"
                                      "out vec2 uv0;\n"
                                      "void main()\n"
                                      "{\n"
                                      "    vec2 corner = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));\n"
                                      "    uv0 = corner;\n"
                                      "    gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);\n"
                                      "}\n";

// Matches whole names in a space-separated list. A plain substring search would also accept a
// longer extension name that merely contains the one asked for.
bool hasExtension(const char* list, const char* name) {
    if (list == nullptr) return false;
    const size_t length = std::strlen(name);
    // A partial match moves the search on by one character instead of ending it, since the exact
    // name may follow later. The test for the start of the list comes first so that at[-1] is
    // never read before it.
    for (const char* at = std::strstr(list, name); at != nullptr; at = std::strstr(at + 1, name))
        if ((at == list || at[-1] == ' ') && (at[length] == ' ' || at[length] == '\0')) return true;
    return false;
}

// eglGetError describes the latest EGL call on this thread, so this must be called before any
// other EGL call follows the failed one.
std::string eglFailure(const char* step) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(eglGetError()));
    return std::string(step) + " failed (EGL error " + code + ")";
}

// Every pending GL error, as "after <step>: 0x0502 0x0501", or empty.
std::string glErrors(const char* step) {
    std::string found;
    // GL may hold several error flags and hands out one per call, so the loop runs until none is
    // left. This also keeps an error of one step from being blamed on the next.
    for (GLenum error = glGetError(); error != GL_NO_ERROR; error = glGetError()) {
        char code[16];
        std::snprintf(code, sizeof code, " 0x%04X", error);
        found += code;
    }
    return found.empty() ? found : std::string("GL error after ") + step + ":" + found;
}

// A shader's or a program's info log, through the matching pair of queries.
std::string infoLog(GLuint object, void (*getParameter)(GLuint, GLenum, GLint*),
                    void (*getLog)(GLuint, GLsizei, GLsizei*, GLchar*)) {
    GLint length = 0;
    // The reported length counts the closing NUL and is 0 when there is no log.
    getParameter(object, GL_INFO_LOG_LENGTH, &length);
    std::string log(static_cast<size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) getLog(object, length, nullptr, log.data());
    // Going through c_str() cuts the text at its first NUL, which drops the terminator counted in
    // the length.
    return log.c_str();
}

// On success the caller owns the shader. On failure it is deleted here, but only after its log has
// been read.
Expected<GLuint, std::string> compileShader(GLenum stage, const std::string& text) {
    const GLuint shader = glCreateShader(stage);
    const char* source = text.c_str();
    const auto length = static_cast<GLint>(text.size());
    glShaderSource(shader, 1, &source, &length);
    glCompileShader(shader);
    GLint compiled = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (compiled == GL_TRUE) return shader;
    std::string log = infoLog(shader, glGetShaderiv, glGetShaderInfoLog);
    glDeleteShader(shader);
    return unexpected(std::string(stage == GL_VERTEX_SHADER ? "vertex" : "fragment") + " shader did not compile:\n" +
                      log);
}

Expected<EGLDisplay, std::string> openSurfacelessDisplay() {
    // Asking without a display returns the extensions of EGL itself, which must be known before a
    // platform display can be requested. The result may be null, which hasExtension takes as an
    // empty list.
    const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!hasExtension(clientExtensions, "EGL_MESA_platform_surfaceless"))
        return unexpected(std::string("EGL offers no EGL_MESA_platform_surfaceless (is Mesa's EGL installed?)"));
    EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY) return unexpected(eglFailure("eglGetPlatformDisplay(surfaceless)"));
    EGLint major = 0;
    EGLint minor = 0;
    if (!eglInitialize(display, &major, &minor)) return unexpected(eglFailure("eglInitialize"));
    return display;
}

// Returns an empty string on success. On failure, whatever was already created stays in `state`
// for ~GlHarness to release.
std::string makeCoreContext(GlState& state) {
    // The bound API decides which kind of context eglCreateContext makes, and EGL starts out with
    // OpenGL ES.
    if (!eglBindAPI(EGL_OPENGL_API)) return eglFailure("eglBindAPI(OpenGL)");
    // The surface type is named because EGL otherwise looks for configurations that support
    // windows.
    const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                                       EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    // The call also succeeds when nothing matches, so the count has to be checked as well.
    if (!eglChooseConfig(state.display, configAttributes, &config, 1, &configs) || configs < 1)
        return eglFailure("eglChooseConfig(OpenGL, pbuffer)");
    // The version is a minimum, and the driver may return a later compatible one. Whether GLSL
    // 3.30 is available shows when create() compiles the vertex shader.
    const EGLint contextAttributes[] = {
        EGL_CONTEXT_MAJOR_VERSION,           3,       EGL_CONTEXT_MINOR_VERSION, 2, EGL_CONTEXT_OPENGL_PROFILE_MASK,
        EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    state.context = eglCreateContext(state.display, config, EGL_NO_CONTEXT, contextAttributes);
    if (state.context == EGL_NO_CONTEXT) return eglFailure("eglCreateContext(3.2 core)");
    // Only with this extension may a context be made current with EGL_NO_SURFACE. Otherwise the
    // small pbuffer stands in; drawing still goes to a framebuffer object, so its size doesn't
    // matter.
    if (!hasExtension(eglQueryString(state.display, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context")) {
        const EGLint pbufferAttributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
        state.surface = eglCreatePbufferSurface(state.display, config, pbufferAttributes);
        if (state.surface == EGL_NO_SURFACE) return eglFailure("eglCreatePbufferSurface");
    }
    if (!eglMakeCurrent(state.display, state.surface, state.surface, state.context))
        return eglFailure("eglMakeCurrent");
    return {};
}

const char* glString(GLenum name) {
    const auto* text = reinterpret_cast<const char*>(glGetString(name));
    // glGetString returns null on an error; callers get an empty text instead.
    return text != nullptr ? text : "";
}

// The GL objects of one draw, deleted however the draw ends.
struct DrawObjects {
    GLuint fragmentShader = 0;
    GLuint program = 0;
    GLuint framebuffer = 0;
    GLuint colour = 0;
    std::vector<GLuint> textures;

    // Needs the context to be current. A name of 0 means the object was never made, so a draw that
    // stopped halfway frees just what it had. The program is still in use here, so GL only marks
    // it and frees it once it is no longer current.
    ~DrawObjects() {
        if (!textures.empty()) glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
        if (colour != 0) glDeleteRenderbuffers(1, &colour);
        if (framebuffer != 0) glDeleteFramebuffers(1, &framebuffer);
        if (program != 0) glDeleteProgram(program);
        if (fragmentShader != 0) glDeleteShader(fragmentShader);
        glGetError(); // a failed draw leaves errors that are not the next draw's
    }
};

// Each name is stored in `objects` before its result is checked, so a failed link still gets
// cleaned up. The vertex shader is only borrowed: it belongs to GlState and outlives the program.
std::string linkProgram(DrawObjects& objects, GLuint vertexShader, const std::string& fragmentText) {
    auto fragment = compileShader(GL_FRAGMENT_SHADER, fragmentText);
    if (!fragment) return fragment.error();
    objects.fragmentShader = *fragment;
    objects.program = glCreateProgram();
    glAttachShader(objects.program, vertexShader);
    glAttachShader(objects.program, objects.fragmentShader);
    // Output bindings take effect at link time, so this has to come before glLinkProgram.
    glBindFragDataLocation(objects.program, 0, "ocolor0");
    glLinkProgram(objects.program);
    GLint linked = GL_FALSE;
    glGetProgramiv(objects.program, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE)
        return "program did not link:\n" + infoLog(objects.program, glGetProgramiv, glGetProgramInfoLog);
    // The glUniform calls in setUniform and bindTexture write to the current program, so it must
    // be selected before bindInputs runs.
    glUseProgram(objects.program);
    return glErrors("linking the program");
}

std::string makeTarget(DrawObjects& objects, uint32_t width, uint32_t height) {
    glGenRenderbuffers(1, &objects.colour);
    glBindRenderbuffer(GL_RENDERBUFFER, objects.colour);
    // 32-bit float storage keeps values outside 0..1, which a normalised format would clamp and
    // round.
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA32F, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
    glGenFramebuffers(1, &objects.framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, objects.framebuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, objects.colour);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) return "the RGBA32F target is incomplete: status " + std::to_string(status);
    glViewport(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
    const GLfloat zero[4] = {0, 0, 0, 0};
    // Pixels the shader discards then read back as zeros instead of undefined storage.
    glClearBufferfv(GL_COLOR, 0, zero);
    return glErrors("making the RGBA32F target");
}

std::string setUniform(GLuint program, const UniformValue& uniform) {
    const GLint location = glGetUniformLocation(program, uniform.name.c_str());
    if (location < 0) return {}; // not active: the compiler dropped it, as a driver may
    const auto* words = uniform.words.data();
    // The same 32-bit words are viewed as the type the setter takes, without conversion, so the
    // lane bits reach GL unchanged.
    const auto* floats = reinterpret_cast<const GLfloat*>(words);
    const auto* ints = reinterpret_cast<const GLint*>(words);
    switch (uniform.valueClass) {
    case UniformClass::Float: {
        static void (*const set[])(GLint, GLsizei, const GLfloat*) = {glUniform1fv, glUniform2fv, glUniform3fv,
                                                                      glUniform4fv};
        // describeFault has already limited lanes to 1-4, which keeps the index inside the table:
        // three lanes pick glUniform3fv. The count of 1 means one vector, not an array.
        set[uniform.lanes - 1](location, 1, floats);
        break;
    }
    case UniformClass::Uint: {
        static void (*const set[])(GLint, GLsizei, const GLuint*) = {glUniform1uiv, glUniform2uiv, glUniform3uiv,
                                                                     glUniform4uiv};
        set[uniform.lanes - 1](location, 1, words);
        break;
    }
    case UniformClass::Bool: // GLSL bools take the integer setters
    case UniformClass::Int: {
        static void (*const set[])(GLint, GLsizei, const GLint*) = {glUniform1iv, glUniform2iv, glUniform3iv,
                                                                    glUniform4iv};
        set[uniform.lanes - 1](location, 1, ints);
        break;
    }
    }
    std::string errors = glErrors("setting a uniform");
    return errors.empty() ? errors : "uniform \"" + uniform.name + "\": " + errors;
}

std::string bindTexture(DrawObjects& objects, const TextureInput& texture, uint32_t unit) {
    GLuint name = 0;
    glGenTextures(1, &name);
    // Recorded at once, so the texture is deleted even if a later call here fails.
    objects.textures.push_back(name);
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, name);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    const bool isFloat = texture.format == TexelFormat::Rgba32Float;
    // GL takes the first row given as the one at the lowest v, so row j lands at v = (j + 0.5) /
    // height without flipping the data.
    glTexImage2D(GL_TEXTURE_2D, 0, isFloat ? GL_RGBA32F : GL_RGBA8, static_cast<GLsizei>(texture.width),
                 static_cast<GLsizei>(texture.height), 0, GL_RGBA, isFloat ? GL_FLOAT : GL_UNSIGNED_BYTE,
                 isFloat ? static_cast<const void*>(texture.floats.data()) : texture.bytes.data());
    const GLint filter = texture.filter == TextureFilter::Nearest ? GL_NEAREST : GL_LINEAR;
    const GLint address = texture.address == TextureAddress::Wrap ? GL_REPEAT : GL_CLAMP_TO_EDGE;
    // The default minifying filter expects mipmaps. With only level 0 uploaded, the texture would
    // be incomplete and would not sample its texels.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, address);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, address);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    const GLint location = glGetUniformLocation(objects.program, texture.samplerName.c_str());
    // A sampler the compiler dropped has no location and is skipped, as with unused uniforms; the
    // texture still occupies its unit.
    if (location >= 0) glUniform1i(location, static_cast<GLint>(unit));
    std::string errors = glErrors("binding a texture");
    return errors.empty() ? errors : "texture \"" + texture.samplerName + "\": " + errors;
}

// Runs after linkProgram, because locations exist only in a linked program. The first failure ends
// the draw.
std::string bindInputs(DrawObjects& objects, const FragmentProgram& program) {
    GLint units = 0;
    glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &units);
    // Checked up front so that too many textures give a readable message instead of a GL error
    // from glActiveTexture or glUniform1i.
    if (program.textures.size() > static_cast<size_t>(units))
        return std::to_string(program.textures.size()) + " textures, but the driver has " + std::to_string(units) +
               " units";
    for (const UniformValue& uniform : program.uniforms) {
        std::string fault = setUniform(objects.program, uniform);
        if (!fault.empty()) return fault;
    }
    for (size_t unit = 0; unit < program.textures.size(); ++unit) {
        std::string fault = bindTexture(objects, program.textures[unit], static_cast<uint32_t>(unit));
        if (!fault.empty()) return fault;
    }
    return {};
}

} // namespace

// Also cleans up after a create() that stopped partway, so every handle is tested first. GL
// objects can be deleted only while their context is current, so they go before it is released.
GlHarness::~GlHarness() {
    if (!state_ || state_->display == EGL_NO_DISPLAY) return;
    if (state_->context != EGL_NO_CONTEXT &&
        eglMakeCurrent(state_->display, state_->surface, state_->surface, state_->context)) {
        if (state_->vertexArray != 0) glDeleteVertexArrays(1, &state_->vertexArray);
        if (state_->vertexShader != 0) glDeleteShader(state_->vertexShader);
    }
    // A surface or context that is still current would only be marked for destruction, so the
    // thread lets go of them first.
    eglMakeCurrent(state_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (state_->surface != EGL_NO_SURFACE) eglDestroySurface(state_->display, state_->surface);
    if (state_->context != EGL_NO_CONTEXT) eglDestroyContext(state_->display, state_->context);
    eglTerminate(state_->display);
    eglReleaseThread();
}

Expected<std::unique_ptr<GlHarness>, std::string> GlHarness::create() {
    // Called ahead of the first EGL call, so that whatever it sets up is in place before EGL loads
    // a driver.
    useSoftwareDriverDefaults();
    std::unique_ptr<GlHarness> harness(new GlHarness);
    // From here each early return destroys the harness, whose destructor releases what `state`
    // holds by then.
    harness->state_ = std::make_unique<GlState>();
    GlState& state = *harness->state_;
    auto display = openSurfacelessDisplay();
    if (!display) return unexpected(display.error());
    state.display = *display;
    if (std::string fault = makeCoreContext(state); !fault.empty()) return unexpected(fault);
    harness->renderer_ = glString(GL_RENDERER);
    harness->version_ = glString(GL_VERSION);
    auto vertex = compileShader(GL_VERTEX_SHADER, kVertexShader);
    if (!vertex) return unexpected(vertex.error());
    state.vertexShader = *vertex;
    glGenVertexArrays(1, &state.vertexArray);
    // Stays bound in this context from now on; drawFragment relies on that and doesn't bind it
    // again.
    glBindVertexArray(state.vertexArray);
    if (std::string errors = glErrors("creating the context"); !errors.empty()) return unexpected(errors);
    return harness;
}

Expected<GlHarness*, std::string> GlHarness::instance() {
    // Made once and never destroyed: llvmpipe's start-up is the expensive
    // part of every draw test, and a teardown at exit would unload the
    // driver, which then leaves blocks that LeakSanitizer cannot attribute.
    static auto* made = new auto(create());
    // A failed start is kept like a good one: later calls return the same error without trying
    // again.
    if (!*made) return unexpected(made->error());
    // The pointer stays owned by the static object, so callers must not delete it.
    return (*made)->get();
}

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Draws the triangle to completion `timing.extraDraws` more times.
void timeExtraDraws(DrawTiming& timing) {
    // With extraDraws at 0 nothing is drawn and fastestDraw keeps its value.
    for (uint32_t i = 0; i < timing.extraDraws; ++i) {
        const auto start = std::chrono::steady_clock::now();
        glDrawArrays(GL_TRIANGLES, 0, 3);
        // glDrawArrays may only queue work; waiting here makes the time cover the rendering
        // itself.
        glFinish();
        const double seconds = secondsSince(start);
        // The first round sets the minimum whatever the field held before, so an initial 0 can't
        // win.
        if (i == 0 || seconds < timing.fastestDraw) timing.fastestDraw = seconds;
    }
}

} // namespace

Expected<std::vector<float>, std::string> GlHarness::drawFragment(const FragmentProgram& program, uint32_t width,
                                                                  uint32_t height, DrawTiming* timing) {
    // Comes before the lock and any GL call, so a bad description never reaches the driver. The
    // helpers below count on these limits.
    if (std::string fault = describeFault(program, width, height); !fault.empty()) return unexpected(fault);
    // Declared before `objects`, so it is released after them: their destructor deletes GL objects
    // while this draw still holds the shared context.
    std::lock_guard lock(drawing_);
    // The switch is skipped when this thread already has the context current.
    if (eglGetCurrentContext() != state_->context &&
        !eglMakeCurrent(state_->display, state_->surface, state_->surface, state_->context))
        return unexpected(eglFailure("eglMakeCurrent"));
    glGetError();
    DrawObjects objects;
    auto start = std::chrono::steady_clock::now();
    if (std::string fault = linkProgram(objects, state_->vertexShader, program.text); !fault.empty())
        return unexpected(fault);
    // Covers compiling the fragment shader as well as linking.
    if (timing != nullptr) timing->build = secondsSince(start);
    if (std::string fault = makeTarget(objects, width, height); !fault.empty()) return unexpected(fault);
    if (std::string fault = bindInputs(objects, program); !fault.empty()) return unexpected(fault);
    start = std::chrono::steady_clock::now();
    // Vertex ids 0, 1 and 2 give corners (0,0), (2,0) and (0,2), hence positions (-1,-1), (3,-1)
    // and (-1,3): one triangle that covers the target with no diagonal seam. In a target 4 wide,
    // pixel x = 1 gets uv0.x = 1.5 / 4 = 0.375.
    glDrawArrays(GL_TRIANGLES, 0, 3);
    if (timing != nullptr) {
        // Needed only for timing; without it, glReadPixels below waits for the draw anyway.
        glFinish();
        timing->firstDraw = secondsSince(start);
        timeExtraDraws(*timing);
    }
    // Widened to size_t before multiplying. At the largest sides this is 67108864 floats, or 256
    // MiB.
    std::vector<float> pixels(size_t{width} * height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    // Rows come back from the lowest y upwards, so the first row in `pixels` is the one with uv0.y
    // = 0.5 / height and no flip is needed.
    glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA, GL_FLOAT, pixels.data());
    // Checked after the read, so errors from both the draw and the read-back discard the pixels.
    if (std::string errors = glErrors("drawing"); !errors.empty()) return unexpected(errors);
    return pixels;
}

} // namespace korvalith::testing::gpu
