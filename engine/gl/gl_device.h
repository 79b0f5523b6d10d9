// The OpenGL engine's device: one X display connection, one hidden window
// and one OpenGL 3.2 core-profile context per process, made through GLX.
#pragma once

#include <cstdint>

struct _XDisplay;
struct __GLXcontextRec;

namespace korvalith::engine::gl {

// Zero while no device is open. Only the thread that brings the device up
// and closes it touches the record.
struct GlxDevice {
    _XDisplay* display = nullptr;
    unsigned long window = 0;   // the hidden window; 0 when none
    unsigned long colormap = 0; // the window's colormap; 0 when none
    __GLXcontextRec* context = nullptr;
};

// Results of the bring-up, in the order of its steps; the first failing
// step gives the result.
enum class BringUpResult : uint32_t {
    Current = 0,           // the context is current on the calling thread
    NoDisplay = 1,         // XOpenDisplay failed
    OldGlx = 2,            // no GLX, or GLX below 1.3
    NoFramebufferConfig = 3,
    NoVisual = 4,
    NoWindow = 5,
    NoContextCreator = 6,  // glXCreateContextAttribsARB missing
    NoDirectContext = 7,   // no context, or only an indirect one
    NotCurrent = 8,        // glXMakeCurrent failed
};

const GlxDevice& glxDevice();

// Whether the context's GL_VERSION string is one the engine runs on: below
// 3.0 never; 3.x only with GL_ARB_uniform_buffer_object and
// GL_ARB_buffer_storage (asked only then); 4.x and anything not of the form
// "d." always. A context without a version string is not usable.
bool glVersionAccepted(const char* version, bool (*hasRequiredExtensions)());
// True when the engine's context is the calling thread's current context.
bool isContextCurrent();

#ifdef KORVALITH_GL_TESTING
// The bring-up step whose result a test forces: that step fails as if its
// call had failed, after every earlier step ran for real. 0: none.
extern BringUpResult forcedBringUpFailure;
#endif

} // namespace korvalith::engine::gl
