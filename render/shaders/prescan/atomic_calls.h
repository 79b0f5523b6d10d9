// The calls glslang dies on, in any scope:
// - the atomic memory functions (under any rules), and under relaxed rules
//   atomicCounterIncrement and atomicCounterDecrement, which those rules
//   rewrite into atomicAdd, with a first argument that glslang's check
//   walks down through indices and members to an operator's result
//   (a * 2u, a = b, (a, b).x): it looks for the variable beneath and finds
//   none;
// - under relaxed rules, atomicCounter with "()" or "(void)": its rewrite
//   reads the first argument without looking.
// Such a first argument must be a name or a call, followed by indices and
// members (with calls of methods), in parentheses or not; anything else
// (which is no variable atomicAdd takes) is refused. glslang makes a call of
// any of these names, also through parentheses around the name. The calls
// are watched on a stack, so that one inside another's argument is checked
// on its own and hands back the tokens after it.
#pragma once

#include "render/shaders/prescan/preprocessed_text.h"

#include <optional>
#include <string>
#include <vector>

namespace korvalith::render::prescan {

class AtomicCallCheck {
public:
    // Under Vulkan rules only the atomic memory functions are watched: the
    // counter functions' faults are those of the relaxed rewrite.
    explicit AtomicCallCheck(Rules rules) : relaxed_(rules == Rules::Relaxed) {}

    // Takes the text's tokens in order: the message that refuses the text
    // at a call glslang would die on, or nothing.
    std::optional<std::string> offer(const Token& token, const PreprocessedText& text);

private:
    // After the name; inside atomicCounter's "(" or "(void"; in the first
    // argument before its name or call, after a word (which a call's "("
    // may follow), after a name, index or member, after a "."; inside a
    // group (an index or a call's arguments) that returns to after a name;
    // in the arguments after the first, to the call's ")".
    enum class State { Name, Open, Void, BeforeName, AfterWord, AfterName, Member, Group, Rest };
    enum class Step { Next, Done, Again, Refuse };
    struct Watched {
        bool noArgument;   // atomicCounter: refused without one
        Rules faultyUnder; // the rules under which glslang dies on the call
    };
    struct Watch {
        State state;
        Watched watched;
        Token name;
        size_t parens = 0; // open around the first argument's name
        size_t depth = 0;  // of the group or the rest
        char open = 0;     // the group's "(" or "["
    };

    std::optional<Watched> watchedName(std::string_view word) const;
    static Step step(Watch& watch, std::string_view text);

    bool relaxed_;
    std::vector<Watch> watching_;
};

} // namespace korvalith::render::prescan
