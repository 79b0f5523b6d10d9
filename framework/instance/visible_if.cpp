/*
 * Decides whether an input is visible from a condition text over the graph's inputs. The tokenizer
 * reads the text once and uses an operator stack to put it in postfix order, asking the resolver
 * about each input name; evaluation then consumes that queue with a stack of values. Input
 * references stay references in the queue and are read only during evaluation. Unreadable text
 * ends the reading, but what was queued before it is still evaluated. A queue that is empty or
 * does not reduce to one value means visible.
 */
#include "framework/instance/visible_if.h"

#include "framework/core/io_type.h"
#include "framework/desc/name_tables.h"
#include "framework/instance/graph_instance.h"
#include "framework/instance/input_instance.h"

#include <cctype>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace Vantorel {

// Indexed by operator code, so the entries must follow the order of the Operator values. A larger
// number binds tighter.
const int32_t OperatorPrecedence[21] = {0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 5, 5, 6, 6, 6, 7, 7, 8, 8, 8, 8};

Node Node::boolean(bool value) {
    Node node;
    node.kind = Kind_Boolean;
    node.booleanValue = value;
    return node;
}

Node Node::number(float value) {
    Node node;
    node.kind = Kind_Number;
    node.numberValue = value;
    return node;
}

Node Node::input(const InputInstanceBase& input, unsigned int component) {
    Node node;
    node.kind = Kind_Input;
    // The component travels in the operator field as an offset, which readInput subtracts again.
    // The node keeps a pointer, so the input must outlive the queue.
    node.op = Op_ComponentX + int32_t(component);
    node.inputValue = &input;
    return node;
}

Node Node::operatorNode(Operator code) {
    Node node;
    node.kind = Kind_Operator;
    node.op = code;
    return node;
}

namespace VisibleIf {

namespace {

constexpr size_t kMaxNameLength = 127;
// Brackets open at once; a deeper one ends the reading.
constexpr size_t kMaxNesting = 256;

// A type without components counts as having one, so a plain reference to such an input passes the
// resolver's range check; readInput then gives 0 for it.
unsigned int componentCount(KorvalithIOType type) {
    const unsigned int count = getComponentsCount(type);
    return count != 0 ? count : 1;
}

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

bool isBlank(char c) {
    // The cast matters for bytes above 127: isspace is undefined for negative values other than
    // EOF.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

float asNumber(const Node& node) {
    return node.kind == Node::Kind_Boolean ? (node.booleanValue ? 1.0f : 0.0f) : node.numberValue;
}

bool asBoolean(const Node& node) {
    // A NaN is not equal to zero, so it reads as true.
    return node.kind == Node::Kind_Boolean ? node.booleanValue : !(node.numberValue == 0.0f);
}

// The current value of an input reference as an operand.
Node readInput(const Node& reference) {
    const InputInstanceBase& input = *reference.inputValue;
    const KorvalithIOType type = input.mDesc.mType;
    const unsigned int count = getComponentsCount(type);
    const unsigned int component = unsigned(reference.op - Node::Op_ComponentX);
    // Inputs without a numerical value take part as 0, which reads as false.
    if (count == 0 || component >= count || !input.mDesc.isNumerical()) return Node::number(0.0f);
    const auto& numerical = static_cast<const InputInstanceNumericalBase&>(input);
    if (numerical.getRawSize() < 4 * (component + 1)) return Node::number(0.0f);
    const auto* bytes = static_cast<const unsigned char*>(numerical.getRawData()) + 4 * component;
    if (isFloatType(type)) {
        float value;
        std::memcpy(&value, bytes, 4);
        return Node::number(value);
    }
    int32_t value;
    std::memcpy(&value, bytes, 4);
    const unsigned int widget = input.mDesc.mGuiWidget;
    // For these widgets any non-zero value becomes true, which then counts as 1 in comparisons and
    // arithmetic.
    if (type == KorvalithIOType_Integer && (widget == GuiWidget_ToggleButton || widget == GuiWidget_EnumButtons))
        return Node::boolean(value != 0);
    // Integers beyond 2^24 are rounded: 16777217 becomes 16777216, and the two compare equal.
    return Node::number(float(value));
}

Node applyInfix(int32_t code, const Node& left, const Node& right) {
    // Booleans join comparisons and arithmetic as 1 and 0, so `true == 1` holds.
    const float a = asNumber(left);
    const float b = asNumber(right);
    switch (code) {
    case Node::Op_Or:
        return Node::boolean(asBoolean(left) || asBoolean(right));
    case Node::Op_And:
        return Node::boolean(asBoolean(left) && asBoolean(right));
    case Node::Op_Equal:
        return Node::boolean(a == b);
    case Node::Op_NotEqual:
        // Written as a negated ==, so a NaN is unequal to everything, itself included.
        return Node::boolean(!(a == b));
    case Node::Op_Greater:
        return Node::boolean(a > b);
    case Node::Op_GreaterEqual:
        return Node::boolean(a >= b);
    case Node::Op_Less:
        return Node::boolean(a < b);
    case Node::Op_LessEqual:
        return Node::boolean(a <= b);
    case Node::Op_Add:
        return Node::number(a + b);
    case Node::Op_Subtract:
        return Node::number(a - b);
    case Node::Op_Multiply:
        return Node::number(a * b);
    default:
        // Division has no check for zero: 1 / 0 gives infinity and 0 / 0 a NaN, and asBoolean
        // reads both as true.
        return Node::number(a / b);
    }
}

Node applyPrefix(int32_t code, const Node& operand) {
    switch (code) {
    case Node::Op_Negate:
        return Node::number(-asNumber(operand));
    case Node::Op_Plus:
        return Node::number(asNumber(operand));
    default:
        return Node::boolean(!asBoolean(operand));
    }
}

// A float as the C library's formatted input reads it (decimal, hexadecimal
// with "0x", infinity and NaN forms), converted in the C locale.
class NumberReader {
public:
    // The host's locale may use a decimal comma, with which "0.5" would be read as 0. If no locale
    // can be made, value falls back to the current one.
    NumberReader() : mLocale(newlocale(LC_NUMERIC_MASK, "C", locale_t(0))) {}
    ~NumberReader() {
        if (mLocale != locale_t(0)) freelocale(mLocale);
    }
    NumberReader(const NumberReader&) = delete;
    NumberReader& operator=(const NumberReader&) = delete;

    // The characters of the number at the front of `text`; 0 when none.
    static size_t extent(std::string_view text) {
        const char* first = text.data();
        const char* last = first + text.size();
        float ignored;
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            // from_chars does not accept the "0x" prefix, so it is skipped by hand and counted
            // again in the result: "0x1F" gives 4. With no digits after it, as in "0xg", the
            // general form below reads just the "0".
            const auto hex = std::from_chars(first + 2, last, ignored, std::chars_format::hex);
            if (hex.ec != std::errc::invalid_argument) return size_t(hex.ptr - first);
        }
        const auto general = std::from_chars(first, last, ignored, std::chars_format::general);
        // A number out of range still has an extent, so "1e99" is consumed whole and value turns
        // it into infinity.
        return general.ec != std::errc::invalid_argument ? size_t(general.ptr - first) : 0;
    }

    float value(std::string_view number) const {
        // The view has no terminating zero, which strtof needs; the copy also stops it from
        // reading past the extent.
        const string text(number);
        return mLocale != locale_t(0) ? strtof_l(text.c_str(), nullptr, mLocale) : std::strtof(text.c_str(), nullptr);
    }

private:
    locale_t mLocale;
};

// Reads one condition into postfix order: operands go to the output queue,
// operators through the operator stack.
class Tokenizer {
public:
    Tokenizer(std::string_view text, const VisibleIfFunctor& resolver) : mText(text), mResolver(resolver) {}

    NodeQueue run() {
        for (;;) {
            while (mPosition < mText.size() && isBlank(mText[mPosition])) ++mPosition;
            if (mPosition >= mText.size()) break;
            const size_t start = mPosition;
            // A token that does not move the position would be read again
            // for ever: it ends the reading like any text that cannot be read.
            if (!readToken() || mPosition == start) break;
        }
        // Sends the remaining operators out, last one first, also after reading stopped early. "1
        // > @" thus yields 1 and >, which lacks an operand and so evaluates to visible.
        while (!mOperators.empty()) {
            mOutput.push_back(Node::operatorNode(Node::Operator(mOperators.back())));
            mOperators.pop_back();
        }
        return std::move(mOutput);
    }

private:
    std::string_view rest() const { return mText.substr(mPosition); }

    bool readToken() {
        const char c = mText[mPosition];
        if (c == '+' || c == '-') {
            // A sign follows an operator, an opening bracket or the start; after an operand or a
            // closing bracket it is infix. In "2 - -3" the first minus subtracts and the second
            // negates.
            const bool prefix = mPreviousIsOperator && mPreviousOperator != Node::Op_Close;
            ++mPosition;
            if (c == '+') return pushOperator(prefix ? Node::Op_Plus : Node::Op_Add);
            return pushOperator(prefix ? Node::Op_Negate : Node::Op_Subtract);
        }
        // Must come after the sign test: from_chars accepts a leading minus, so "2-3" would
        // otherwise become two operands without an operator.
        if (const size_t length = NumberReader::extent(rest())) {
            // Built at the first number and shared afterwards, so the locale is created once.
            static const NumberReader numbers;
            const float value = numbers.value(rest().substr(0, length));
            mPosition += length;
            return pushOperand(Node::number(value));
        }
        // Longer operators go first, or ">=" would be taken as ">" and leave an unreadable "=".
        // The result says whether an operator matched; `mKeepReading` says whether reading may go
        // on.
        if (readTwoCharacterOperator(c)) return mKeepReading;
        if (readOneCharacterOperator(c)) return mKeepReading;
        if (rest().starts_with("input[\"") || rest().starts_with("input.")) return readReference();
        return readBoolean();
    }

    bool readTwoCharacterOperator(char c) {
        static constexpr struct {
            const char* text;
            Node::Operator code;
        } kOperators[] = {{"||", Node::Op_Or},     {"&&", Node::Op_And},         {"==", Node::Op_Equal},
                          {"!=", Node::Op_NotEqual}, {">=", Node::Op_GreaterEqual}, {"<=", Node::Op_LessEqual}};
        for (const auto& op : kOperators) {
            if (c != op.text[0] || !rest().starts_with(op.text)) continue;
            mPosition += 2;
            mKeepReading = pushOperator(op.code);
            return true;
        }
        return false;
    }

    bool readOneCharacterOperator(char c) {
        static constexpr struct {
            char text;
            Node::Operator code;
        } kOperators[] = {{'!', Node::Op_Not},      {'(', Node::Op_Open},  {'[', Node::Op_Open},
                          {')', Node::Op_Close},    {']', Node::Op_Close}, {'*', Node::Op_Multiply},
                          {'/', Node::Op_Divide},   {'<', Node::Op_Less},  {'>', Node::Op_Greater}};
        for (const auto& op : kOperators) {
            if (c != op.text) continue;
            ++mPosition;
            mKeepReading = pushOperator(op.code);
            return true;
        }
        return false;
    }

    size_t nameLength(size_t from, size_t limit) const {
        size_t length = 0;
        while (from + length < mText.size() && length < limit && isNameCharacter(mText[from + length])) ++length;
        return length;
    }

    // input["name"] or input.name, with an optional .x, .y, .z or .w.
    bool readReference() {
        std::string_view name;
        size_t end;
        if (rest().starts_with("input[\"")) {
            const size_t from = mPosition + 7;
            // The limit is one above the longest name, so a name of 128 characters is seen as too
            // long and refused.
            const size_t length = nameLength(from, kMaxNameLength + 1);
            if (length == 0 || length > kMaxNameLength || mText.substr(from + length, 2) != "\"]") return false;
            name = mText.substr(from, length);
            end = from + length + 2;
        } else {
            const size_t from = mPosition + 6;
            // Here the limit cuts the name instead; the characters after the first 127 stay in the
            // text for the next token.
            const size_t length = nameLength(from, kMaxNameLength);
            if (length == 0) return false;
            name = mText.substr(from, length);
            end = from + length;
        }
        mPosition = end;
        // An unknown input counts as true. A component suffix after it is not consumed, so the
        // next token starts at the dot and ends the reading.
        if (!mResolver.isValid(name)) return pushOperand(Node::boolean(true));
        unsigned int component = 0;
        static constexpr std::string_view kSuffixes = "xyzw";
        if (end + 1 < mText.size() && mText[end] == '.' && kSuffixes.find(mText[end + 1]) != std::string_view::npos) {
            component = unsigned(kSuffixes.find(mText[end + 1]));
            mPosition = end + 2;
        }
        bool error = false;
        const Node node = mResolver(name, component, error);
        // A component the input lacks, such as .z on a two-component value, ends the reading
        // without adding an operand.
        if (error) return false;
        return pushOperand(node);
    }

    // "true" or "false" from the next non-blank characters.
    bool readBoolean() {
        for (const std::string_view word : {std::string_view("true"), std::string_view("false")}) {
            size_t position = mPosition;
            size_t matched = 0;
            while (matched < word.size() && position < mText.size()) {
                // Blanks are skipped inside the word too, so "t r u e" reads as true. What follows
                // the word is not checked here.
                if (isBlank(mText[position])) {
                    ++position;
                    continue;
                }
                if (mText[position] != word[matched]) break;
                ++position;
                ++matched;
            }
            if (matched != word.size()) continue;
            mPosition = position;
            return pushOperand(Node::boolean(word.size() == 4));
        }
        return false;
    }

    bool pushOperand(const Node& node) {
        mOutput.push_back(node);
        mPreviousIsOperator = false;
        return true;
    }

    bool pushOperator(Node::Operator code) {
        mPreviousIsOperator = true;
        mPreviousOperator = code;
        if (code == Node::Op_Open) {
            if (mOpenBrackets == kMaxNesting) return false;
            ++mOpenBrackets;
            mOperators.push_back(code);
            return true;
        }
        if (code == Node::Op_Close) return closeBracket();
        // Equal precedence also moves the earlier operator out, which groups infix operators from
        // the left: "8 - 3 - 2" becomes 8 3 - 2 -, giving 3 rather than 7. An opening bracket
        // stops the loop, keeping outer operators waiting.
        while (!mOperators.empty() && mOperators.back() != Node::Op_Open &&
               OperatorPrecedence[mOperators.back()] >= OperatorPrecedence[code]) {
            mOutput.push_back(Node::operatorNode(Node::Operator(mOperators.back())));
            mOperators.pop_back();
        }
        mOperators.push_back(code);
        return true;
    }

    // Without an opening bracket the whole condition is dropped: visible.
    bool closeBracket() {
        while (!mOperators.empty() && mOperators.back() != Node::Op_Open) {
            mOutput.push_back(Node::operatorNode(Node::Operator(mOperators.back())));
            mOperators.pop_back();
        }
        if (mOperators.empty()) {
            // The operator stack is empty as well, so run has nothing to append and returns an
            // empty queue.
            mOutput.clear();
            return false;
        }
        // Drops the opening bracket itself; a matched pair leaves no node in the output.
        mOperators.pop_back();
        --mOpenBrackets;
        return true;
    }

    std::string_view mText;
    const VisibleIfFunctor& mResolver;
    size_t mPosition = 0;
    NodeQueue mOutput;
    vector<int32_t> mOperators;
    size_t mOpenBrackets = 0;
    // The previous token starts as an opening bracket.
    bool mPreviousIsOperator = true;
    int32_t mPreviousOperator = Node::Op_Open;
    bool mKeepReading = true;
};

} // namespace

const InputInstanceBase* DefaultFunctor::find(std::string_view identifier) const {
    // Searches all inputs of the same graph instance in order; with duplicate identifiers the
    // first one wins.
    for (const InputInstancePtr& input : mInput.mParentGraph.mInputs)
        if (std::string_view(input->mDesc.mIdentifier) == identifier) return input.get();
    return nullptr;
}

bool DefaultFunctor::isValid(std::string_view identifier) const {
    return find(identifier) != nullptr;
}

Node DefaultFunctor::operator()(std::string_view identifier, unsigned int component, bool& error) const {
    error = false;
    const InputInstanceBase* input = find(identifier);
    if (input == nullptr) return Node::boolean(true);
    // The node is returned even when the component is out of range, so callers must look at
    // `error` before using it.
    error = component >= componentCount(input->mDesc.mType);
    return Node::input(*input, component);
}

NodeQueue parse(std::string_view text, const VisibleIfFunctor& resolver) {
    return Tokenizer(text, resolver).run();
}

bool ProcessEvalQueue(NodeQueue& queue) {
    if (queue.empty()) return true;
    vector<Node> stack;
    while (!queue.empty()) {
        const Node node = queue.front();
        queue.pop_front();
        if (node.kind == Node::Kind_Input) {
            stack.push_back(readInput(node));
            continue;
        }
        if (node.kind != Node::Kind_Operator) {
            stack.push_back(node);
            continue;
        }
        if (node.op >= Node::Op_Or && node.op <= Node::Op_Divide) {
            if (stack.size() < 2) {
                // An operator short of operands makes the whole condition visible. Clearing keeps
                // the rule that the queue is empty on return.
                queue.clear();
                return true;
            }
            // The right operand was pushed last and comes off first: 8 3 - means 8 - 3. The result
            // then replaces the left one in place.
            const Node right = stack.back();
            stack.pop_back();
            const Node left = stack.back();
            stack.back() = applyInfix(node.op, left, right);
        } else if (node.op >= Node::Op_Negate && node.op <= Node::Op_Not) {
            if (stack.empty()) {
                queue.clear();
                return true;
            }
            stack.back() = applyPrefix(node.op, stack.back());
        }
        // A bracket left open when the reading stopped is ignored.
    }
    // "0" leaves one false value and hides the input; "0 0" leaves two values and therefore counts
    // as visible.
    return stack.size() != 1 || asBoolean(stack.back());
}

} // namespace VisibleIf

bool InputInstanceBase::IsVisible() const {
    if (mDesc.mGuiVisibleIf.empty()) return true;
    const VisibleIf::DefaultFunctor resolver(*this);
    // Parsed anew on each call, with nothing cached. The resolver is needed only while parsing,
    // since the queue points at the inputs themselves.
    VisibleIf::NodeQueue queue = VisibleIf::parse(mDesc.mGuiVisibleIf, resolver);
    return VisibleIf::ProcessEvalQueue(queue);
}

} // namespace Vantorel
