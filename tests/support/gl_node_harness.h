// The node harness (gpu_node_harness.h) on the OpenGL engine, under the
// names the OpenGL engine's tests use.
#pragma once

#include "tests/support/gpu_node_harness.h"

namespace korvalith::testing::gl {

using GlNodeTest = nodes::GpuNodeTest;
using nodes::HostImage;

} // namespace korvalith::testing::gl
