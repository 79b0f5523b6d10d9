// What Debian's glslang (12.0.0) dies on while parsing, looked for in the
// text its preprocessor makes of a source, before that source is parsed.
// Under any rules:
// - the atomic memory functions (atomicAdd and the others) called on what
//   is not a variable, an element or a member: glslang's check of that
//   argument walks down to an operator's result and finds no variable;
// - gl_VertexID or gl_InstanceID as a nameless block's member, which glslang
//   dies on in a vertex shader.
// Under relaxed Vulkan rules also:
// - a loose uniform whose name glslang already knows with another type:
//   another uniform of another type or array size, a global variable or
//   constant, a struct, a block or its instance, or a member of a nameless
//   block. glslang finds the earlier symbol, and the check that should
//   refuse the new uniform reads a field name the uniform does not have.
// - a loose uniform with a "gl_" name, which meets a built-in of another
//   type the same way (such names are refused by glslang anyway);
// - atomicCounter called without an argument, whose relaxed rewrite reads
//   the first argument without looking;
// - atomicCounterIncrement and atomicCounterDecrement, which relaxed rules
//   rewrite into atomicAdd, called on what is not a variable, an element or
//   a member.
// Declarations whose types glslang would call equal but that are spelled
// differently (array sizes as different constant expressions, struct
// members with other qualifiers) count as different: the scan refuses
// rather than guess.
#pragma once

#include "render/shaders/prescan/preprocessed_text.h"

#include <optional>
#include <string>
#include <string_view>

namespace korvalith::render::prescan {

// The message that refuses `preprocessed` (glslang's preprocessed text of
// one compile, with its "#line" markers) parsed under `rules`, or nothing.
// `sourceName` names the source's own lines in the message. Linear in the
// text; no recursion beyond a block's members.
std::optional<std::string> findGlslangFault(std::string_view preprocessed, std::string_view sourceName,
                                            Rules rules);

} // namespace korvalith::render::prescan
