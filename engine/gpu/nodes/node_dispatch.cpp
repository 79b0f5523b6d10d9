// The GPU render table, by FilterKind byte from the kind list's fifth
// column; kinds without a render function produce no result.
#include "engine/core/node_kind_list.h"
#include "engine/core/node_kinds.h"
#include "engine/gpu/nodes/node_render.h"

#include <array>

namespace korvalith::engine::gpu {

namespace {

constexpr std::array<GpuRenderFunction, binary::FilterKind_Count> renderTable() {
    std::array<GpuRenderFunction, binary::FilterKind_Count> table{};
#define KORVALITH_KIND_RENDER(kind, decoder, namer, builder, render) table[kind] = render;
    KORVALITH_NODE_KINDS(KORVALITH_KIND_RENDER)
#undef KORVALITH_KIND_RENDER
    return table;
}

constexpr std::array<GpuRenderFunction, binary::FilterKind_Count> kRenderFunctions = renderTable();

} // namespace

GpuRenderFunction renderFunctionOf(uint32_t kind) {
    return kind < binary::FilterKind_Count ? kRenderFunctions[kind] : nullptr;
}

} // namespace korvalith::engine::gpu
