// GLX bring-up of the OpenGL engine: an X display connection, a hidden
// 100 x 100 window that is never mapped, and a direct OpenGL 3.2 core
// context current on the thread that brought it up.
#include "engine/gl/gl_api.h" // first: it decides how GL names resolve

#include "engine/gl/gl_device.h"

#include "engine/core/backend_hooks.h"
#include "engine/gpu/gpu_device.h"

#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace korvalith::engine::gl {

namespace {

GlxDevice device;

// GLX_X_RENDERABLE etc.: an 8-bit RGBA, double-buffered window
// configuration with depth and stencil; the first match is used.
const int kFramebufferAttributes[] = {
    GLX_X_RENDERABLE, True,           GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_RENDER_TYPE,   GLX_RGBA_BIT,
    GLX_X_VISUAL_TYPE, GLX_TRUE_COLOR, GLX_RED_SIZE,     8,              GLX_GREEN_SIZE,    8,
    GLX_BLUE_SIZE,    8,              GLX_ALPHA_SIZE,    8,              GLX_DEPTH_SIZE,    24,
    GLX_STENCIL_SIZE, 8,              GLX_DOUBLEBUFFER,  True,           None};

const int kContextAttributes[] = {GLX_CONTEXT_MAJOR_VERSION_ARB,
                                  3,
                                  GLX_CONTEXT_MINOR_VERSION_ARB,
                                  2,
                                  GLX_CONTEXT_PROFILE_MASK_ARB,
                                  GLX_CONTEXT_CORE_PROFILE_BIT_ARB,
                                  None};

constexpr int kWindowSide = 100;

using CreateContextAttribsFn = GLXContext (*)(Display*, GLXFBConfig, GLXContext, Bool, const int*);

bool forcedToFail(BringUpResult step) {
#ifdef KORVALITH_GL_TESTING
    return forcedBringUpFailure == step;
#else
    (void)step;
    return false;
#endif
}

// GLX reports a refused context creation, or a context made current while
// another thread holds it, as an X protocol error, whose default handler
// ends the process. While such a call runs, errors are only noted; the
// call then counts as failed. The handler is process-wide, and only the
// thread that owns the device makes these calls.
class XErrorTrap {
public:
    explicit XErrorTrap(Display* display) : display_(display), previous_(XSetErrorHandler(note)) { seen = false; }
    ~XErrorTrap() { XSetErrorHandler(previous_); }
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;
    // Waits for the server's answers to everything sent so far.
    bool errorSeen() {
        XSync(display_, False);
        return seen;
    }

private:
    static int note(Display*, XErrorEvent*) {
        seen = true;
        return 0;
    }
    static inline bool seen = false;
    Display* display_;
    int (*previous_)(Display*, XErrorEvent*);
};

GLXContext createCoreContext(Display* display, GLXFBConfig config, CreateContextAttribsFn create) {
    XErrorTrap trap(display);
    GLXContext context = create(display, config, nullptr, True, kContextAttributes);
    const bool refused = trap.errorSeen();
    if (context != nullptr && refused) {
        glXDestroyContext(display, context);
        return nullptr;
    }
    return context;
}

bool glxAtLeast13(Display* display) {
    int major = 0;
    int minor = 0;
    if (!glXQueryVersion(display, &major, &minor)) return false;
    return major > 1 || (major == 1 && minor > 2);
}

// Creates the hidden window for the visual; false when no window results.
bool createHiddenWindow(Display* display, XVisualInfo* visual) {
    const Window root = RootWindow(display, visual->screen);
    device.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
    XSetWindowAttributes attributes{};
    attributes.border_pixel = 0;
    attributes.event_mask = StructureNotifyMask;
    attributes.colormap = device.colormap;
    device.window = XCreateWindow(display, root, 0, 0, kWindowSide, kWindowSide, 0, visual->depth, InputOutput,
                                  visual->visual, CWBorderPixel | CWEventMask | CWColormap, &attributes);
    return device.window != 0;
}

bool makeContextCurrent() {
    if (device.context == nullptr) return false;
    XErrorTrap trap(device.display);
    const bool made = glXMakeCurrent(device.display, device.window, device.context) == True;
    return !trap.errorSeen() && made;
}

BringUpResult bringUp() {
    if (forcedToFail(BringUpResult::NoDisplay)) return BringUpResult::NoDisplay;
    device.display = XOpenDisplay(nullptr);
    if (device.display == nullptr) return BringUpResult::NoDisplay;
    Display* display = device.display;

    if (!glxAtLeast13(display) || forcedToFail(BringUpResult::OldGlx)) return BringUpResult::OldGlx;

    int configCount = 0;
    GLXFBConfig* configs = glXChooseFBConfig(display, DefaultScreen(display), kFramebufferAttributes, &configCount);
    if (configs == nullptr || configCount < 1 || forcedToFail(BringUpResult::NoFramebufferConfig)) {
        if (configs != nullptr) XFree(configs);
        return BringUpResult::NoFramebufferConfig;
    }
    const GLXFBConfig config = configs[0];
    XFree(configs);

    XVisualInfo* visual = glXGetVisualFromFBConfig(display, config);
    if (visual == nullptr || forcedToFail(BringUpResult::NoVisual)) {
        if (visual != nullptr) XFree(visual);
        return BringUpResult::NoVisual;
    }
    const bool windowMade = createHiddenWindow(display, visual);
    XFree(visual);
    if (!windowMade || forcedToFail(BringUpResult::NoWindow)) return BringUpResult::NoWindow;

    auto create = reinterpret_cast<CreateContextAttribsFn>(
        glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
    if (create == nullptr || forcedToFail(BringUpResult::NoContextCreator)) return BringUpResult::NoContextCreator;

    device.context = createCoreContext(display, config, create);
    if (device.context == nullptr || !glXIsDirect(display, device.context) ||
        forcedToFail(BringUpResult::NoDirectContext))
        return BringUpResult::NoDirectContext;
    XSync(display, False);

    if (!makeContextCurrent() || forcedToFail(BringUpResult::NotCurrent)) return BringUpResult::NotCurrent;
    return BringUpResult::Current;
}

} // namespace

#ifdef KORVALITH_GL_TESTING
BringUpResult forcedBringUpFailure = BringUpResult::Current;
#endif

const GlxDevice& glxDevice() { return device; }

bool isContextCurrent() { return device.context != nullptr && glXGetCurrentContext() == device.context; }

} // namespace korvalith::engine::gl

namespace korvalith::engine {

using gl::device;

uint32_t enginePlatformId() { return KorvalithEngineID_ogl3; }
const char* gpuEngineName() { return "OpenGL 3.x"; }
bool gpuDeviceTakesAdapterIndex() { return false; }

// A failed bring-up closes whatever it opened, the display included, so
// that a failed context creation leaves nothing behind.
uint32_t openGraphicsDevice(uint32_t) {
    const gl::BringUpResult result = gl::bringUp();
    if (result != gl::BringUpResult::Current) closeGraphicsDevice();
    return static_cast<uint32_t>(result);
}

uint32_t makeDeviceCurrent() { return gl::makeContextCurrent() ? 0 : 1; }

// Also closes the display connection and frees the colormap: the next
// context of the process opens its own.
void closeGraphicsDevice() {
    if (device.display == nullptr) return;
    if (device.context != nullptr) {
        glXMakeCurrent(device.display, None, nullptr);
        glXDestroyContext(device.display, device.context);
    }
    if (device.window != 0) XDestroyWindow(device.display, device.window);
    if (device.colormap != 0) XFreeColormap(device.display, device.colormap);
    XCloseDisplay(device.display);
    device = gl::GlxDevice{};
}

} // namespace korvalith::engine
