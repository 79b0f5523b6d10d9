// Visibility conditions of inputs: the "visibleif" text of an input's GUI
// element, read into postfix order (shunting-yard) and evaluated against the
// current values of the inputs of the same graph instance. Malformed text
// never raises an error: each defect has a fixed outcome, most often
// visible.
#pragma once

#include "framework/core/memory.h"

#include <cstdint>
#include <deque>
#include <string_view>

namespace Vantorel {

class InputInstanceBase;

// One token or value: in the postfix queue and on the value stack.
struct Node {
    enum Kind : int32_t { Kind_Boolean = 0, Kind_Number = 1, Kind_Input = 2, Kind_Operator = 3 };
    enum Operator : int32_t {
        Op_Or = 0,
        Op_And = 1,
        Op_Equal = 2,
        Op_NotEqual = 3,
        Op_Greater = 4,
        Op_GreaterEqual = 5,
        Op_Less = 6,
        Op_LessEqual = 7,
        Op_Add = 8,
        Op_Subtract = 9,
        Op_Multiply = 10,
        Op_Divide = 11,
        Op_Negate = 12,
        Op_Plus = 13,
        Op_Not = 14,
        Op_Open = 15,
        Op_Close = 16,
        Op_ComponentX = 17, // input references: 17 plus the component index
    };

    static Node boolean(bool value);
    static Node number(float value);
    static Node input(const InputInstanceBase& input, unsigned int component);
    static Node operatorNode(Operator code);

    int32_t kind = Kind_Boolean;
    int32_t op = 0;
    bool booleanValue = false;
    float numberValue = 0.0f;
    const InputInstanceBase* inputValue = nullptr; // not owned
};

// Indexed by operator code; higher binds tighter.
extern const int32_t OperatorPrecedence[21];

// Resolves identifiers of input references into operands.
class VisibleIfFunctor {
public:
    virtual ~VisibleIfFunctor() = default;
    virtual bool isValid(std::string_view identifier) const = 0;
    // The operand for component `component` of the input; `error` is set
    // when the input has no such component (the node is returned anyway).
    virtual Node operator()(std::string_view identifier, unsigned int component, bool& error) const = 0;
};

namespace VisibleIf {

// Resolves among the inputs of the parent graph instance of one input.
class DefaultFunctor final : public VisibleIfFunctor {
public:
    explicit DefaultFunctor(const InputInstanceBase& input) : mInput(input) {}
    bool isValid(std::string_view identifier) const override;
    // For an identifier no input has: the boolean true, without error.
    Node operator()(std::string_view identifier, unsigned int component, bool& error) const override;

private:
    const InputInstanceBase* find(std::string_view identifier) const;

    const InputInstanceBase& mInput;
};

using NodeQueue = std::deque<Node, aligned_allocator<Node>>;

// Reads a condition into postfix order.
NodeQueue parse(std::string_view text, const VisibleIfFunctor& resolver);
// Evaluates a postfix queue, taking its nodes; an empty or malformed queue
// is visible.
bool ProcessEvalQueue(NodeQueue& queue);

} // namespace VisibleIf
} // namespace Vantorel
