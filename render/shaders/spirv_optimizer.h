// The optimiser stages of a compile: the performance or size recipe, the
// uniform-struct opaque fixup, and the removal of debug information, each
// named by its optimiser flag.
#pragma once

#include "korvalith/render/qvr_shader_compiler.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvalith::render {

// Whether a compile with these options runs the optimiser at all: it does
// unless debug information stays, the fixup is not wanted and optimisation
// is off.
bool optimizerRuns(uint32_t options);

// Runs the optimiser stages named by `flags` in order, as the optimiser's
// textual flags ("-O", "--strip-debug", ...); "--uniform-struct-opaque-fixup"
// is the uniform-struct opaque fixup with descriptor set 0. Messages, and
// the refusal of a flag no stage knows, go through the description's
// message path. False when a stage fails; `words` are then unspecified.
bool runOptimizerFlags(std::vector<uint32_t>& words, const QVRShaderSourceDesc2& desc,
                       const std::vector<std::string>& flags);

// Runs the stages the options ask for on `words` in place; every non-empty
// message goes through the description's message path. False when a stage
// fails; `words` are then unspecified.
bool optimizeShaderWords(std::vector<uint32_t>& words, const QVRShaderSourceDesc2& desc);

} // namespace korvalith::render
