// The OpenGL entry points of the OpenGL engine. Every GL call of the engine
// goes through a function pointer: GLEW's for the entry points it loads, and
// the engine's own for the OpenGL 1.1 functions, which GLEW leaves to the
// system library's plain exports. So one definition of GLEW_GET_FUN sees
// every call, and the test build counts them there. Include this header
// before any other GL or GLX header.
#pragma once

#if defined(__gl_h_) || defined(__GL_H__)
#error "engine/gl/gl_api.h must be included before any other GL header"
#endif

#ifdef KORVALITH_GL_TESTING
#include <cstdint>
namespace korvalith::engine::gl {
// GL calls made since the test last cleared the count (test build only).
extern uint64_t glCallCount;
// Called with the text of every GL error the driver reports through its
// debug output (test build only); by default it prints and aborts.
extern void (*glDebugErrorSink)(const char* message);
// A call of its own, so that two GL calls in one expression (one the
// argument of the other) count without two increments in one expression.
inline void countGlCall() { ++glCallCount; }
} // namespace korvalith::engine::gl
#define GLEW_GET_FUN(fn) (::korvalith::engine::gl::countGlCall(), fn)
#endif

#include <GL/glew.h>

// The OpenGL 1.1 functions the engine calls, each as (name, return type,
// parameter list). Their pointers are loaded with the other entry points at
// the first device set-up.
#define KORVALITH_GL11_FUNCTIONS(X)                                                                              \
    X(BindTexture, void, (GLenum target, GLuint texture))                                                        \
    X(BlendFunc, void, (GLenum sfactor, GLenum dfactor))                                                         \
    X(Clear, void, (GLbitfield mask))                                                                            \
    X(ClearColor, void, (GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha))                               \
    X(ColorMask, void, (GLboolean red, GLboolean green, GLboolean blue, GLboolean alpha))                        \
    X(DeleteTextures, void, (GLsizei n, const GLuint* textures))                                                 \
    X(Disable, void, (GLenum cap))                                                                               \
    X(DrawArrays, void, (GLenum mode, GLint first, GLsizei count))                                               \
    X(Enable, void, (GLenum cap))                                                                                \
    X(Finish, void, ())                                                                                          \
    X(Flush, void, ())                                                                                           \
    X(GenTextures, void, (GLsizei n, GLuint* textures))                                                          \
    X(GetError, GLenum, ())                                                                                      \
    X(GetIntegerv, void, (GLenum pname, GLint* data))                                                            \
    X(GetString, const GLubyte*, (GLenum name))                                                                  \
    X(PixelStorei, void, (GLenum pname, GLint param))                                                            \
    X(ReadPixels, void,                                                                                          \
      (GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type, void* pixels))               \
    X(Scissor, void, (GLint x, GLint y, GLsizei width, GLsizei height))                                          \
    X(TexImage1D, void,                                                                                          \
      (GLenum target, GLint level, GLint internalformat, GLsizei width, GLint border, GLenum format, GLenum type, \
       const void* pixels))                                                                                      \
    X(TexImage2D, void,                                                                                          \
      (GLenum target, GLint level, GLint internalformat, GLsizei width, GLsizei height, GLint border,           \
       GLenum format, GLenum type, const void* pixels))                                                          \
    X(TexParameterfv, void, (GLenum target, GLenum pname, const GLfloat* params))                                \
    X(TexParameteri, void, (GLenum target, GLenum pname, GLint param))                                           \
    X(Viewport, void, (GLint x, GLint y, GLsizei width, GLsizei height))

namespace korvalith::engine::gl {

#define KORVALITH_GL11_POINTER(name, result, parameters) extern result(GLAPIENTRY* gl11##name) parameters;
KORVALITH_GL11_FUNCTIONS(KORVALITH_GL11_POINTER)
#undef KORVALITH_GL11_POINTER

// Loads every entry point with the context current: GLEW's (experimental
// flag set, so that a core profile gets them all; its result is not
// consulted) and the OpenGL 1.1 pointers above. False when one of the 1.1
// pointers is missing.
bool loadGlEntryPoints();

} // namespace korvalith::engine::gl

// From here on a GL 1.1 name means the engine's pointer, like GLEW's names.
#define glBindTexture GLEW_GET_FUN(::korvalith::engine::gl::gl11BindTexture)
#define glBlendFunc GLEW_GET_FUN(::korvalith::engine::gl::gl11BlendFunc)
#define glClear GLEW_GET_FUN(::korvalith::engine::gl::gl11Clear)
#define glClearColor GLEW_GET_FUN(::korvalith::engine::gl::gl11ClearColor)
#define glColorMask GLEW_GET_FUN(::korvalith::engine::gl::gl11ColorMask)
#define glDeleteTextures GLEW_GET_FUN(::korvalith::engine::gl::gl11DeleteTextures)
#define glDisable GLEW_GET_FUN(::korvalith::engine::gl::gl11Disable)
#define glDrawArrays GLEW_GET_FUN(::korvalith::engine::gl::gl11DrawArrays)
#define glEnable GLEW_GET_FUN(::korvalith::engine::gl::gl11Enable)
#define glFinish GLEW_GET_FUN(::korvalith::engine::gl::gl11Finish)
#define glFlush GLEW_GET_FUN(::korvalith::engine::gl::gl11Flush)
#define glGenTextures GLEW_GET_FUN(::korvalith::engine::gl::gl11GenTextures)
#define glGetError GLEW_GET_FUN(::korvalith::engine::gl::gl11GetError)
#define glGetIntegerv GLEW_GET_FUN(::korvalith::engine::gl::gl11GetIntegerv)
#define glGetString GLEW_GET_FUN(::korvalith::engine::gl::gl11GetString)
#define glPixelStorei GLEW_GET_FUN(::korvalith::engine::gl::gl11PixelStorei)
#define glReadPixels GLEW_GET_FUN(::korvalith::engine::gl::gl11ReadPixels)
#define glScissor GLEW_GET_FUN(::korvalith::engine::gl::gl11Scissor)
#define glTexImage1D GLEW_GET_FUN(::korvalith::engine::gl::gl11TexImage1D)
#define glTexImage2D GLEW_GET_FUN(::korvalith::engine::gl::gl11TexImage2D)
#define glTexParameterfv GLEW_GET_FUN(::korvalith::engine::gl::gl11TexParameterfv)
#define glTexParameteri GLEW_GET_FUN(::korvalith::engine::gl::gl11TexParameteri)
#define glViewport GLEW_GET_FUN(::korvalith::engine::gl::gl11Viewport)
