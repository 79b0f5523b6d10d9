// The calls glslang dies on, in any scope:
// - atomicCounter with "()" or "(void)": its relaxed rewrite reads the first
//   argument without looking;
// - the atomic memory functions, and atomicCounterIncrement and
//   atomicCounterDecrement, which relaxed rules rewrite into atomicAdd,
//   with a first argument that glslang's check walks down through indices
//   and members to an operator's result (a * 2u, a = b, (a, b).x): it looks
//   for the variable beneath and finds none.
// Such a first argument must be a name or a call, followed by indices and
// members (with calls of methods), in parentheses or not; anything else
// (which is no variable atomicAdd takes) is refused. glslang makes a call of
// any of these names, also through parentheses around the name. The calls
// are watched on a stack, so that one inside another's argument is checked
// on its own and hands back the tokens after it.
#pragma once

#include "render/shaders/relaxed/preprocessed_text.h"

#include <optional>
#include <string>
#include <vector>

namespace korvalith::render::relaxed {

class AtomicCallCheck {
public:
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
    struct Watch {
        State state;
        bool noArgument; // atomicCounter's: refused without one
        Token name;
        size_t parens = 0; // open around the first argument's name
        size_t depth = 0;  // of the group or the rest
        char open = 0;     // the group's "(" or "["
    };

    static std::optional<bool> watchedName(std::string_view word);
    static Step step(Watch& watch, std::string_view text);

    std::vector<Watch> watching_;
};

} // namespace korvalith::render::relaxed
