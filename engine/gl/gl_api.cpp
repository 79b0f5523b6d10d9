#include "engine/gl/gl_api.h"

#include <GL/glx.h>

namespace korvalith::engine::gl {

#ifdef KORVALITH_GL_TESTING
uint64_t glCallCount = 0;
#endif

#define KORVALITH_GL11_POINTER(name, result, parameters) result(GLAPIENTRY* gl11##name) parameters = nullptr;
KORVALITH_GL11_FUNCTIONS(KORVALITH_GL11_POINTER)
#undef KORVALITH_GL11_POINTER

bool loadGlEntryPoints() {
    glewExperimental = GL_TRUE;
    (void)glewInit(); // not consulted: the version check of the device set-up decides
    bool complete = true;
#define KORVALITH_GL11_LOAD(name, result, parameters)                                                               \
    gl11##name = reinterpret_cast<result(GLAPIENTRY*) parameters>(                                                  \
        glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("gl" #name)));                                        \
    complete = complete && gl11##name != nullptr;
    KORVALITH_GL11_FUNCTIONS(KORVALITH_GL11_LOAD)
#undef KORVALITH_GL11_LOAD
    return complete;
}

} // namespace korvalith::engine::gl
