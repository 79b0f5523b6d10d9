// A function a shader record cannot hold: more temporaries, uniforms or
// registers than the shader language numbers, or an instruction with no
// form in it. The linker refuses the node with a link message instead of
// writing names or registers out of range.
#pragma once

#include <stdexcept>
#include <string>

namespace korvalith::linker::dyncl {

class ShaderLimitExceeded : public std::runtime_error {
public:
    explicit ShaderLimitExceeded(const std::string& what) : std::runtime_error(what) {}
};

} // namespace korvalith::linker::dyncl
