/*
 * Follows watched calls with a small state machine, kept on a stack so that a nested call can
 * finish before the outer one goes on. The method offer hands each token to the top watch; step
 * moves that watch's state and tells whether the token was taken, ended the call, belongs to the
 * watch beneath or refuses the text. The stack lives on between calls of offer, so tokens must
 * come in order and without gaps.
 */
#include "render/shaders/prescan/atomic_calls.h"

#include <algorithm>
#include <iterator>

namespace korvalith::render::prescan {

std::optional<std::string> AtomicCallCheck::offer(const Token& token, const PreprocessedText& text) {
    const std::optional<Watched> watched = watchedName(token.text);
    while (!watching_.empty()) {
        Watch& watch = watching_.back();
        const bool inGroup = watch.state == State::Group || watch.state == State::Rest;
        const bool wordWanted = watch.state == State::BeforeName || watch.state == State::Member;
        // In atomicAdd(atomicLoad(x), 1) the inner name serves as the outer watch's word: the
        // outer moves to AfterWord, the inner takes "(x)", and the outer next sees the comma. In a
        // group or the rest the name needs no step, as only brackets count there.
        if (watched && (inGroup || wordWanted)) {
            if (wordWanted)
                step(watch, token.text); // the call is the word, its own watch takes its parentheses
            break;
        }
        switch (step(watch, token.text)) {
        case Step::Next:
            return std::nullopt;
        case Step::Done:
            watching_.pop_back();
            return std::nullopt;
        // The name was not called, so its watch is dropped and the same token goes to the watch
        // beneath: in atomicAdd(atomicLoad, 1) the comma ends the outer call's first argument.
        case Step::Again:
            watching_.pop_back();
            continue;
        case Step::Refuse:
            return text.refusal(watch.name,
                                watch.watched.noArgument ? "called without an argument"
                                                         : "takes only a variable, an element or a member",
                                watch.watched.faultyUnder);
        }
    }
    if (watched)
        watching_.push_back({State::Name, *watched, token});
    return std::nullopt;
}

// Whether `word` is watched, and how.
std::optional<AtomicCallCheck::Watched> AtomicCallCheck::watchedName(std::string_view word) const {
    static constexpr std::string_view memoryFunctions[] = {"atomicAdd",      "atomicMin",      "atomicMax",
                                                           "atomicAnd",      "atomicOr",       "atomicXor",
                                                           "atomicExchange", "atomicCompSwap", "atomicLoad",
                                                           "atomicStore"};
    if (std::find(std::begin(memoryFunctions), std::end(memoryFunctions), word) != std::end(memoryFunctions))
        return Watched{false, Rules::Vulkan};
    if (!relaxed_)
        return std::nullopt;
    if (word == "atomicCounter")
        return Watched{true, Rules::Relaxed};
    if (word == "atomicCounterIncrement" || word == "atomicCounterDecrement")
        return Watched{false, Rules::Relaxed};
    return std::nullopt;
}

AtomicCallCheck::Step AtomicCallCheck::step(Watch& watch, std::string_view text) {
    const bool word = isWordStart(text.front());
    switch (watch.state) {
    case State::Name:
        if (text == ")")
            return Step::Next;
        if (text != "(")
            return Step::Again;
        watch.state = watch.watched.noArgument ? State::Open : State::BeforeName;
        return Step::Next;
    case State::Open:
    case State::Void:
        if (text == ")")
            return Step::Refuse;
        if (watch.state == State::Open && text == "void") {
            watch.state = State::Void;
            return Step::Next;
        }
        // Depth 1 stands for the call's own "(", already taken. The current token is stepped again
        // because it may itself be a "(": atomicCounter((c)) goes to 2, back to 1, and ends at 0.
        watch.state = State::Rest;
        watch.depth = 1;
        return step(watch, text);
    case State::BeforeName:
        if (text == "(") {
            ++watch.parens;
            return Step::Next;
        }
        if (!word)
            return Step::Refuse;
        watch.state = State::AfterWord;
        return Step::Next;
    case State::AfterWord:
    case State::AfterName:
        if ((text == "(" && watch.state == State::AfterWord) || text == "[") {
            watch.state = State::Group;
            watch.open = text.front();
            watch.depth = 1;
            return Step::Next;
        }
        if (text == ".") {
            watch.state = State::Member;
            return Step::Next;
        }
        // Closing a parenthesis leads to AfterName, where a "(" is refused but an index or member
        // may still follow, as in (a)[0] or (a).x.
        if (text == ")" && watch.parens > 0) {
            --watch.parens;
            watch.state = State::AfterName;
            return Step::Next;
        }
        if (text == ")")
            return Step::Done;
        if (text != "," || watch.parens > 0)
            return Step::Refuse; // an operator, or a comma inside the parentheses
        watch.state = State::Rest;
        watch.depth = 1;
        return Step::Next;
    case State::Member:
        if (!word)
            return Step::Refuse;
        watch.state = State::AfterWord;
        return Step::Next;
    case State::Group:
        // Only the group's own kind of bracket is counted: a[i[0]] goes 1, 2, 1, 0, and
        // parentheses inside the index change nothing.
        watch.depth += text.front() == watch.open && text.size() == 1;
        watch.depth -= text == (watch.open == '(' ? ")" : "]");
        if (watch.depth == 0)
            watch.state = State::AfterName;
        return Step::Next;
    case State::Rest:
        watch.depth += text == "(";
        watch.depth -= text == ")";
        return watch.depth == 0 ? Step::Done : Step::Next;
    }
    return Step::Next;
}

} // namespace korvalith::render::prescan
