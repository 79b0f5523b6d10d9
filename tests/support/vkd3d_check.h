// The reference consumer of the Direct3D shader containers: vkd3d's
// compiler translates a container to SPIR-V (it refuses one whose checksum
// is wrong or whose tokens it cannot read), and spirv-val validates the
// module. Both are found when the tests are configured.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvalith::testing {

// Empty when vkd3d-compiler accepts the container and spirv-val the SPIR-V
// it writes; otherwise what either tool printed.
std::optional<std::string> vkd3dRejects(std::span<const uint8_t> container);

// The same for many containers at once, four tool runs at a time: one
// answer per container, in order.
std::vector<std::optional<std::string>> vkd3dRejectsEach(const std::vector<std::vector<uint8_t>>& containers);

} // namespace korvalith::testing
