// Calls a function with a numerical input instance as its own value type,
// chosen by the description's KorvalithIOType; false for an input that is
// not numerical (or whose instance is not of the type its description says).
#pragma once

#include "framework/core/io_type.h"
#include "framework/instance/input_instance.h"

#include <type_traits>

namespace Korvalith::QVR {

template <typename Input, typename Visitor>
bool visitNumerical(Input& input, Visitor&& visit) {
    bool visited = false;
    Vantorel::visitNumericalType(input.mDesc.mType, [&]<typename T>() {
        using Typed = std::conditional_t<std::is_const_v<Input>, const Vantorel::InputInstanceNumerical<T>,
                                         Vantorel::InputInstanceNumerical<T>>;
        if (auto* typed = dynamic_cast<Typed*>(&input)) {
            visit(*typed);
            visited = true;
        }
    });
    return visited;
}

} // namespace Korvalith::QVR
