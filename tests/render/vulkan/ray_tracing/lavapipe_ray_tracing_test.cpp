// Lavapipe offers no ray-tracing, acceleration-structure or ray-query
// extension: the device enables none, and every ray-tracing operation and
// TraceRays recorded through the renderer passes without a Vulkan call or
// a message (the validation run sees none either).
#include "korvalith/render/qvr_command_payloads.h"
#include "vulkan/backend_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korvalith::render::vulkan::test {
namespace {

using LavapipeRayTracing = LavapipeDeviceTest;

TEST_F(LavapipeRayTracing, NoExtensionIsEnabledAndEveryOperationPassesQuietly) {
    EXPECT_EQ(stateOf(device).rayTracingPipeline, 0u);
    for (const std::string& name : enabledExtensions(device)) {
        EXPECT_EQ(name.find("ray_tracing"), std::string::npos) << name;
        EXPECT_EQ(name.find("ray_query"), std::string::npos) << name;
        EXPECT_EQ(name.find("acceleration_structure"), std::string::npos) << name;
    }
    // Messages logged before this point do not count: the last check compares against this number,
    // not against zero.
    const size_t before = logged.size();

    QVRResourceContext* context = newContext();
    uint8_t geometry[QVRAccelerationRecordSize] = {}; // one triangle geometry of one primitive
    geometry[8] = 1;
    // The first eight bytes are the structure type and the build flags, four bytes each, low byte
    // first: type 1 (bottom level) with flags 1, Vulkan's allow-update bit, so the update below
    // names an updatable structure.
    QVRAccelerationStructureDesc bottomDesc{{1, 0, 0, 0, 1, 0, 0, 0}, 1, geometry, 0, nullptr};
    QVRResourceHandle bottom = 0;
    context->createAccelerationStructure(context->userData, &bottomDesc, &bottom);
    uint8_t instance[QVRAccelerationRecordSize] = {};
    // The bottom-level handle follows 56 bytes of instance data, so this record can only be filled
    // once bottom has been handed out.
    std::memcpy(instance + 56, &bottom, sizeof bottom);
    QVRAccelerationStructureDesc topDesc{{0, 0, 0, 0, 1, 0, 0, 0}, 0, nullptr, 1, instance};
    QVRResourceHandle top = 0;
    context->createAccelerationStructure(context->userData, &topDesc, &top);
    const QVRShaderBindingTableDesc tableDesc{0, 0, 0, 0, nullptr, nullptr, nullptr};
    QVRResourceHandle table = 0;
    context->createShaderBindingTable(context->userData, &tableDesc, &table);
    // Handles are given out although no Vulkan object stands behind them; a zero here would leave
    // the updates, the trace and the releases nothing to name.
    ASSERT_NE(bottom, 0u);
    ASSERT_NE(top, 0u);
    ASSERT_NE(table, 0u);
    context->updateBottomLevelAccelerationStructure(context->userData, &bottom);
    const QVRTopLevelUpdate update{top, 1, instance};
    context->updateTopLevelAccelerationStructure(context->userData, &update);

    QVRCommandList* list = newList();
    void* bindings = nullptr;
    void* bytes = nullptr;
    auto* trace = static_cast<QVRTraceRaysPayload*>(list->traceRays(list->userData, 1, 0, 0, &bindings, &bytes));
    ASSERT_NE(trace, nullptr);
    *trace = {0, table, 0, 8, 8, 1, 0};
    submit(context, list);

    // The releases go into a second context, submitted after the list that traces with the table.
    // The top-level structure goes before the bottom-level one it names.
    QVRResourceContext* release = newContext();
    release->destroyShaderBindingTable(release->userData, table);
    release->destroyAccelerationStructure(release->userData, top);
    release->destroyAccelerationStructure(release->userData, bottom);
    submit(release);
    EXPECT_EQ(logged.size(), before);
}

} // namespace
} // namespace korvalith::render::vulkan::test
