// Texture objects made and shaders compiled through the OpenGL engine's
// entry points while a counter lives: the counter swaps the engine's
// pointers for counting ones and puts them back when it goes.
#pragma once

#include "engine/gl/gl_api.h"

#include <cstdint>

namespace korvalith::testing::gl {

inline uint64_t texturesMade = 0;
inline uint64_t shadersCompiled = 0;

namespace detail {
inline void(GLAPIENTRY* realGenTextures)(GLsizei, GLuint*) = nullptr;
inline PFNGLCOMPILESHADERPROC realCompileShader = nullptr;

inline void GLAPIENTRY countGenTextures(GLsizei n, GLuint* textures) {
    texturesMade += uint64_t(n);
    realGenTextures(n, textures);
}
inline void GLAPIENTRY countCompileShader(GLuint shader) {
    ++shadersCompiled;
    realCompileShader(shader);
}
} // namespace detail

class GlObjectCounter {
public:
    GlObjectCounter() {
        detail::realGenTextures = ::korvalith::engine::gl::gl11GenTextures;
        ::korvalith::engine::gl::gl11GenTextures = detail::countGenTextures;
        detail::realCompileShader = __glewCompileShader;
        __glewCompileShader = detail::countCompileShader;
    }
    ~GlObjectCounter() {
        ::korvalith::engine::gl::gl11GenTextures = detail::realGenTextures;
        __glewCompileShader = detail::realCompileShader;
    }
    GlObjectCounter(const GlObjectCounter&) = delete;
    GlObjectCounter& operator=(const GlObjectCounter&) = delete;
};

} // namespace korvalith::testing::gl
