#include "render/shaders/prescan/glslang_faults.h"

#include "render/shaders/prescan/atomic_calls.h"
#include "render/shaders/prescan/preprocessed_text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <unordered_map>
#include <vector>

namespace korvalith::render::prescan {
namespace {

// Words that qualify a declaration and are never its type.
constexpr std::string_view qualifierWords[] = {"attribute",
                                               "buffer",
                                               "callableDataEXT",
                                               "callableDataInEXT",
                                               "callableDataInNV",
                                               "callableDataNV",
                                               "centroid",
                                               "coherent",
                                               "const",
                                               "devicecoherent",
                                               "flat",
                                               "highp",
                                               "hitAttributeEXT",
                                               "hitAttributeNV",
                                               "hitObjectAttributeNV",
                                               "in",
                                               "inout",
                                               "invariant",
                                               "layout",
                                               "lowp",
                                               "mediump",
                                               "noperspective",
                                               "nonprivate",
                                               "nonuniformEXT",
                                               "out",
                                               "patch",
                                               "perprimitiveEXT",
                                               "perprimitiveNV",
                                               "pertaskNV",
                                               "pervertexEXT",
                                               "pervertexNV",
                                               "perviewNV",
                                               "precise",
                                               "queuefamilycoherent",
                                               "rayPayloadEXT",
                                               "rayPayloadInEXT",
                                               "rayPayloadInNV",
                                               "rayPayloadNV",
                                               "readonly",
                                               "restrict",
                                               "sample",
                                               "shadercallcoherent",
                                               "shaderRecordEXT",
                                               "shaderRecordNV",
                                               "shared",
                                               "smooth",
                                               "spirv_by_reference",
                                               "spirv_literal",
                                               "subgroupcoherent",
                                               "subroutine",
                                               "taskPayloadSharedEXT",
                                               "uniform",
                                               "varying",
                                               "volatile",
                                               "workgroupcoherent",
                                               "writeonly"};

bool isQualifierWord(std::string_view word) {
    return std::find(std::begin(qualifierWords), std::end(qualifierWords), word) != std::end(qualifierWords);
}

// One spelling for the type names that glslang takes as the same type:
// matrices with and without their row count, the explicitly sized 32- and
// 64-bit scalars and vectors, and atomic_uint, which relaxed rules turn
// into a uint member of the atomic counter block.
std::string canonicalTypeWord(std::string_view word) {
    if (word == "atomic_uint" || word == "uint32_t")
        return "uint";
    if (word == "float32_t")
        return "float";
    if (word == "float64_t")
        return "double";
    if (word == "int32_t")
        return "int";
    const std::pair<std::string_view, std::string_view> prefixes[] = {
        {"f32vec", "vec"},  {"f64vec", "dvec"},   {"i32vec", "ivec"}, {"u32vec", "uvec"}, {"f32mat", "mat"},
        {"f64mat", "dmat"}, {"f16mat", "f16mat"}, {"dmat", "dmat"},   {"mat", "mat"},
    };
    for (const auto& [prefix, spelled] : prefixes) {
        if (!word.starts_with(prefix))
            continue;
        const std::string_view shape = word.substr(prefix.size());
        std::string canonical = std::string(spelled) + std::string(shape);
        if (spelled.ends_with("mat") && shape.size() == 1 && shape[0] >= '2' && shape[0] <= '4')
            canonical += "x" + std::string(shape);
        return canonical;
    }
    return std::string(word);
}

// An integer literal's value in decimal (2, 0x2, 02 and 2u alike), or the
// text itself.
std::string canonicalSize(std::string_view literal) {
    std::string_view digits = literal;
    if (!digits.empty() && (digits.back() == 'u' || digits.back() == 'U'))
        digits.remove_suffix(1);
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    } else if (digits.size() > 1 && digits[0] == '0') {
        base = 8;
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.size() > 15)
        return std::string(literal);
    uint64_t value = 0;
    for (const char c : digits) {
        const int digit = isDigit(c)               ? c - '0'
                          : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : 99;
        if (digit >= base)
            return std::string(literal);
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    return std::to_string(value);
}

struct Declared {
    std::string key;
    Token first;
    bool mixed = false; // a later declaration of the name had another key
};

// The scan: global statements are gathered token by token up to their ";"
// (or a function's body, which is passed over but for the call check) and
// then read as declarations. A declaration's key stands for its type:
// equal keys mean types glslang calls equal.
class GlslangFaultScan {
public:
    GlslangFaultScan(std::string_view text, std::string_view sourceName, Rules rules)
        : reader_(text, sourceName), relaxed_(rules == Rules::Relaxed), calls_(rules) {}

    std::optional<std::string> run() {
        size_t depth = 0;     // braces open in the statement
        size_t bodyDepth = 0; // braces open in a function body
        while (!fault_) {
            const std::optional<Token> token = reader_.next();
            if (!token)
                break;
            checkCall(*token);
            const std::string_view text = token->text;
            if (bodyDepth > 0) {
                bodyDepth += text == "{";
                bodyDepth -= text == "}";
                continue;
            }
            if (depth == 0 && (text == ";" || text == "}")) {
                declareStatement();
                continue;
            }
            if (depth == 0 && text == "{" && !statement_.empty() && statement_.back().text == ")") {
                declareStatement(); // a function's header: it may define structs
                bodyDepth = 1;
                continue;
            }
            if (text == "{")
                ++depth;
            else if (text == "}")
                --depth;
            statement_.push_back(*token);
        }
        declareStatement(); // what the text ends with, unterminated
        return fault_;
    }

private:
    // What a declared name is, for the checks of record().
    enum class Kind { Other, LooseUniform, BlockMember };

    static Kind kindOf(bool globalScope, bool uniform) {
        return !globalScope ? Kind::BlockMember : uniform ? Kind::LooseUniform : Kind::Other;
    }

    struct Item {
        size_t word;
        bool called; // parentheses follow the word
        size_t dims; // its array sizes, [dims, dimsEnd)
        size_t dimsEnd;
    };

    // Whether one of the first `count` items, the qualifiers, is "uniform".
    bool hasUniform(const std::vector<Item>& items, size_t count) const {
        return std::any_of(items.begin(), items.begin() + static_cast<ptrdiff_t>(count),
                           [&](const Item& item) { return statement_[item.word].text == "uniform"; });
    }

    void declareStatement() {
        if (!fault_ && !statement_.empty() && statement_.front().text != "precision") {
            sweepStructs();
            declareRange(0, statement_.size(), true);
            collectUses();
            // In the order glslang meets them: a use before the declaration
            // it precedes, a declarator after its initializer.
            std::stable_sort(pending_.begin(), pending_.end(),
                             [](const Pending& a, const Pending& b) { return a.at < b.at; });
            for (Pending& pending : pending_) {
                if (!pending.use)
                    record(pending.name, std::move(pending.key), pending.kind);
                else if (!declared_.contains(pending.name.text))
                    record(pending.name, keyOf(atom("float")), Kind::Other);
            }
        }
        statement_.clear();
        structAt_.clear();
        pending_.clear();
    }

    // A name the statement declares, or uses in an expression, at the token
    // index where glslang gets to it.
    struct Pending {
        size_t at;
        Token name;
        std::string key;
        Kind kind;
        bool use;
    };

    void declare(size_t at, const Token& name, std::string key, Kind kind) {
        pending_.push_back({at, name, std::move(key), kind, false});
    }

    // The words glslang reads as variables in the statement's expressions:
    // array sizes (also of members and parameters), initializers and the
    // values of qualifier arguments; not a call's or constructor's name nor
    // a member after ".". glslang declares one it does not know as a float,
    // to go on after "undeclared identifier", in the scope it is in, which
    // outside a function's body is the global one.
    void collectUses() {
        size_t brackets = 0;
        size_t depth = 0;                // parentheses and braces
        std::vector<size_t> expressions; // the depths at which an "=" began one
        for (size_t i = 0; i < statement_.size(); ++i) {
            const std::string_view text = statement_[i].text;
            if (text == "[") {
                ++brackets;
            } else if (text == "]") {
                brackets -= brackets > 0;
            } else if (text == "(" || text == "{") {
                ++depth;
            } else if (text == ")" || text == "}") {
                depth -= depth > 0;
                while (!expressions.empty() && expressions.back() > depth)
                    expressions.pop_back();
            } else if (text == "=") {
                if (expressions.empty() || expressions.back() != depth)
                    expressions.push_back(depth);
            } else if (text == ",") {
                while (!expressions.empty() && expressions.back() >= depth)
                    expressions.pop_back();
            } else if (isWord(statement_[i]) && (brackets > 0 || !expressions.empty()) &&
                       !(i + 1 < statement_.size() && statement_[i + 1].text == "(") &&
                       !(i > 0 && statement_[i - 1].text == ".")) {
                pending_.push_back({i, statement_[i], {}, Kind::Other, true});
            }
        }
    }

    // Every struct the statement defines, also inside other structs, blocks
    // and parameter lists: glslang enters each named one into the global
    // scope. A struct's identity is its name and its members' tokens, a
    // nested struct's tokens standing in by the nested struct's identity, so
    // every token is read once.
    void sweepStructs() {
        struct Open {
            size_t at;    // the "struct" token
            size_t depth; // brace depth inside its body
            std::string identity;
        };
        std::vector<Open> open;
        size_t depth = 0;
        for (size_t i = 0; i < statement_.size(); ++i) {
            const std::string_view text = statement_[i].text;
            if (text == "struct") {
                const bool named = i + 1 < statement_.size() && isWord(statement_[i + 1]);
                const size_t brace = i + 1 + named;
                if (brace < statement_.size() && statement_[brace].text == "{") {
                    open.push_back({i, ++depth, std::string(named ? statement_[i + 1].text : "") + "{"});
                    i = brace;
                    continue;
                }
            }
            if (text == "{") {
                ++depth;
            } else if (text == "}" && depth > 0) {
                if (!open.empty() && open.back().depth == depth) {
                    closeStruct(open.back().at, i, std::move(open.back().identity));
                    open.pop_back();
                    --depth;
                    if (!open.empty())
                        open.back().identity += "struct#" + std::to_string(structAt_.back().second) + " ";
                    continue;
                }
                --depth;
            }
            if (!open.empty()) {
                open.back().identity += text;
                open.back().identity += ' ';
            }
        }
        std::sort(structAt_.begin(), structAt_.end());
    }

    void closeStruct(size_t at, size_t close, std::string identity) {
        identity += '}';
        const auto [entry, added] =
            structIds_.try_emplace(std::move(identity), static_cast<uint32_t>(structIds_.size()));
        structAt_.emplace_back(at, entry->second);
        const Token& name = statement_[at + 1];
        if (isWord(name)) {
            structByName_.try_emplace(name.text, entry->second);
            declare(close, name, keyOf(atom("struct#" + std::to_string(entry->second))), Kind::Other);
        }
    }

    // One declaration in [begin, end): qualifiers and a type with its
    // declarators, a block with its members or instance, or a function's
    // header, which declares nothing here. The statement is read as items,
    // each a word with what may follow it: parentheses (layout and other
    // qualifiers with arguments, spirv_type, a function's parameters),
    // angle brackets (type parameters) and array sizes. The last item
    // before a "," or "=" or the end is the first declarator, the one
    // before it the type. What glslang cannot parse past is read as far as
    // it goes, as glslang declares what it has read before its error.
    void declareRange(size_t begin, size_t end, bool globalScope) {
        std::vector<Item> items;
        size_t pos = begin;
        while (pos < end) {
            const Token& token = statement_[pos];
            if (token.text == "struct") {
                declareItems(items, end, globalScope, false);
                declareStructTyped(pos, end, kindOf(globalScope, hasUniform(items, items.size())));
                return;
            }
            if (!isWord(token))
                break;
            if (pos + 1 < end && statement_[pos + 1].text == "{") {
                if (firstTypeItem(items) < items.size()) {
                    // "uniform float o {": a type before the word makes it
                    // a declarator, which glslang declares before it fails
                    // on the brace; a block's name follows qualifiers only.
                    items.push_back({pos, false, pos + 1, pos + 1});
                    declareItems(items, end, globalScope, true);
                    return;
                }
                declareItems(items, end, globalScope, false);
                if (globalScope)
                    declareBlock(pos, end);
                return;
            }
            Item item{pos++, false, 0, 0};
            if (pos < end && statement_[pos].text == "(") {
                item.called = true;
                pos = skipBalanced(pos, end);
            }
            if (pos < end && statement_[pos].text == "<")
                pos = skipBalanced(pos, end);
            item.dims = pos;
            while (pos < end && statement_[pos].text == "[")
                pos = skipBalanced(pos, end);
            item.dimsEnd = pos;
            items.push_back(item);
            if (pos < end && (statement_[pos].text == "," || statement_[pos].text == "="))
                break;
        }
        declareItems(items, end, globalScope, true);
    }

    // The declarators of the items: the last item and the list after it
    // (when `last`, and the last item is no function). And as glslang knows
    // which words are types, the word after the first item that is no
    // qualifier, which glslang declares even when a syntax error follows
    // ("uniform float o[2] H", a statement that runs on into a function or
    // a block for want of its ";").
    void declareItems(const std::vector<Item>& items, size_t end, bool globalScope, bool last) {
        const size_t first = firstTypeItem(items);
        const bool lastDeclares = last && items.size() >= 2 && !items.back().called;
        if (first + 1 < items.size() && !items[first + 1].called && !(lastDeclares && first + 2 == items.size()))
            declareOne(items, first, end, globalScope);
        if (lastDeclares)
            declareOne(items, items.size() - 2, end, globalScope);
    }

    // The declarator after the type item `type`, and the list after it
    // when it is the statement's last item.
    void declareOne(const std::vector<Item>& items, size_t type, size_t end, bool globalScope) {
        const Item& typeItem = items[type];
        const Kind kind = kindOf(globalScope, hasUniform(items, type));
        const Item& name = items[type + 1];
        const std::string_view typeWord = statement_[typeItem.word].text;
        if (type == 0 && items.size() == 2 && isQualifierWord(typeWord) && !structByName_.contains(typeWord)) {
            // "invariant x;" and the like requalify a declared name and
            // declare nothing; a name not declared yet gets a key equal to no
            // other, as a stranger form might declare it.
            if (!declared_.contains(statement_[name.word].text))
                declare(name.word, statement_[name.word], uniqueKey(), kind);
            return;
        }
        const std::string typeKey = keyOf(typeAtom(typeItem.word, typeItem.dims));
        const std::vector<uint32_t> typeDims = dimAtoms(typeItem.dims, typeItem.dimsEnd);
        if (type + 2 == items.size())
            declareList(name.word, end, typeKey, typeDims, kind);
        else
            declare(name.dimsEnd, statement_[name.word],
                    typeKey + encode(dimAtoms(name.dims, name.dimsEnd)) + encode(typeDims), kind);
    }

    // The first item that is neither a qualifier word nor a qualifier with
    // arguments (layout, spirv_decorate and the like; spirv_type is a type).
    size_t firstTypeItem(const std::vector<Item>& items) const {
        size_t i = 0;
        while (i < items.size()) {
            const std::string_view word = statement_[items[i].word].text;
            if (!isQualifierWord(word) && !(items[i].called && word != "spirv_type"))
                break;
            ++i;
        }
        return i;
    }

    // "struct [name] { ... } [sizes] declarators".
    void declareStructTyped(size_t pos, size_t end, Kind kind) {
        const auto found = std::lower_bound(structAt_.begin(), structAt_.end(), std::pair<size_t, uint32_t>(pos, 0));
        const size_t brace = pos + 1 + (pos + 1 < end && isWord(statement_[pos + 1]));
        if (found == structAt_.end() || found->first != pos || brace >= end)
            return; // not closed: glslang never got past it
        size_t after = skipBalanced(brace, end);
        const size_t dims = after;
        while (after < end && statement_[after].text == "[")
            after = skipBalanced(after, end);
        declareList(after, end, keyOf(atom("struct#" + std::to_string(found->second))), dimAtoms(dims, after), kind);
    }

    // "name { members } [instance]": the block's name and instance are
    // names of their own kind; a nameless block's members are names of the
    // global scope.
    void declareBlock(size_t name, size_t end) {
        declare(name, statement_[name], uniqueKey(), Kind::Other);
        const size_t bodyEnd = matching(name + 1, end);
        if (bodyEnd == end)
            return; // not closed: glslang never got to its members
        if (bodyEnd + 1 < end && isWord(statement_[bodyEnd + 1])) {
            declare(bodyEnd + 1, statement_[bodyEnd + 1], uniqueKey(), Kind::Other);
            return;
        }
        size_t member = name + 2;
        size_t depth = 0;
        for (size_t i = member; i < bodyEnd && !fault_; ++i) {
            const std::string_view text = statement_[i].text;
            depth += text == "{";
            depth -= text == "}" && depth > 0;
            if (depth == 0 && text == ";") {
                declareRange(member, i, false);
                member = i + 1;
            }
        }
        if (member < bodyEnd)
            declareRange(member, bodyEnd, false);
    }

    // Declarators from `pos`: "name [sizes] [= initializer]", separated by
    // commas. A declarator's sizes come before the type's (float[2] x[3] is
    // float[3][2], as is float x[3][2]).
    void declareList(size_t pos, size_t end, const std::string& typeKey, const std::vector<uint32_t>& typeDims,
                     Kind kind) {
        while (pos < end && isWord(statement_[pos]) && !fault_) {
            const size_t name = pos++;
            const size_t dims = pos;
            while (pos < end && statement_[pos].text == "[")
                pos = skipBalanced(pos, end);
            const std::string key = typeKey + encode(dimAtoms(dims, pos)) + encode(typeDims);
            if (pos < end && statement_[pos].text == "=")
                pos = skipInitializer(pos + 1, end);
            declare(pos, statement_[name], key, kind); // glslang declares it after its initializer
            if (pos >= end || statement_[pos].text != ",")
                return;
            ++pos;
        }
    }

    void record(const Token& name, std::string key, Kind kind) {
        if (fault_)
            return;
        // glslang dies on these names as a nameless block's members in a
        // vertex shader, under any rules.
        if (kind == Kind::BlockMember && (name.text == "gl_VertexID" || name.text == "gl_InstanceID")) {
            fault_ = reader_.refusal(name, "a block member cannot take a vertex built-in's name", Rules::Vulkan);
            return;
        }
        // Only relaxed rules make loose uniforms of the default block, where
        // the other names' faults lie.
        const bool looseUniform = relaxed_ && kind == Kind::LooseUniform;
        if (looseUniform && name.text.starts_with("gl_")) {
            fault_ = reader_.refusal(name, "a uniform cannot take a name reserved for built-ins", Rules::Relaxed);
            return;
        }
        const auto found = declared_.find(name.text);
        if (found == declared_.end()) {
            declared_.emplace(name.text, Declared{std::move(key), name});
            return;
        }
        Declared& earlier = found->second;
        const bool differs = earlier.key != key;
        if (looseUniform && (differs || earlier.mixed)) {
            fault_ = reader_.refusal(name,
                                     "the uniform is declared again unlike before (first declared at " +
                                         reader_.where(earlier.first) + ")",
                                     Rules::Relaxed);
            return;
        }
        earlier.mixed = earlier.mixed || differs;
    }

    void checkCall(const Token& token) {
        if (!fault_)
            fault_ = calls_.offer(token, reader_);
    }

    // The index of the token that closes the group opening at `pos` ("(",
    // "[", "{" or "<"), or `end` when nothing before `end` closes it.
    size_t matching(size_t pos, size_t end) const {
        const std::string_view open = statement_[pos].text;
        const std::string_view close = open == "(" ? ")" : open == "[" ? "]" : open == "{" ? "}" : ">";
        size_t depth = 0;
        for (; pos < end; ++pos) {
            const std::string_view text = statement_[pos].text;
            if (text == open)
                ++depth;
            else if (text == close && --depth == 0)
                return pos;
        }
        return end;
    }

    size_t skipBalanced(size_t pos, size_t end) const { return std::min(matching(pos, end) + 1, end); }

    // The index of the "," that ends an initializer, or `end`.
    size_t skipInitializer(size_t pos, size_t end) const {
        size_t depth = 0;
        for (; pos < end; ++pos) {
            const std::string_view text = statement_[pos].text;
            if (text == "(" || text == "[" || text == "{")
                ++depth;
            else if ((text == ")" || text == "]" || text == "}") && depth > 0)
                --depth;
            else if (text == "," && depth == 0)
                return pos;
        }
        return end;
    }

    // The type item at `word` (up to its sizes at `dims`) without its
    // sizes: a struct's identity, or the canonical type name followed by
    // the tokens of its arguments or type parameters.
    uint32_t typeAtom(size_t word, size_t dims) {
        const std::string_view text = statement_[word].text;
        if (const auto found = structByName_.find(text); found != structByName_.end())
            return atom("struct#" + std::to_string(found->second));
        std::string type = canonicalTypeWord(text);
        for (size_t i = word + 1; i < dims; ++i) {
            type += ' ';
            type += statement_[i].text;
        }
        return atom(type);
    }

    // One atom per "[...]" in [begin, end): a single integer literal by its
    // value, anything else by its tokens.
    std::vector<uint32_t> dimAtoms(size_t begin, size_t end) {
        std::vector<uint32_t> dims;
        for (size_t pos = begin; pos < end;) {
            const size_t close = matching(pos, end);
            std::string size = "[";
            if (close == pos + 2)
                size += canonicalSize(statement_[pos + 1].text);
            else
                for (size_t i = pos + 1; i < close; ++i) {
                    size += statement_[i].text;
                    size += ' ';
                }
            dims.push_back(atom(size));
            pos = close + 1;
        }
        return dims;
    }

    uint32_t atom(const std::string& text) {
        return atoms_.try_emplace(text, static_cast<uint32_t>(atoms_.size())).first->second;
    }

    static std::string encode(const std::vector<uint32_t>& atoms) {
        std::string bytes;
        for (const uint32_t atom : atoms)
            bytes.append(reinterpret_cast<const char*>(&atom), sizeof atom);
        return bytes;
    }

    // A type without array sizes; a declarator's key appends its sizes.
    static std::string keyOf(uint32_t typeAtom) { return "K" + encode({typeAtom}); }

    std::string uniqueKey() {
        ++uniqueKeys_;
        return "U" + std::string(reinterpret_cast<const char*>(&uniqueKeys_), sizeof uniqueKeys_);
    }

    PreprocessedText reader_;
    bool relaxed_;
    std::vector<Token> statement_;
    std::vector<std::pair<size_t, uint32_t>> structAt_; // "struct" token of the statement, struct id
    std::unordered_map<std::string, uint32_t> structIds_;
    std::unordered_map<std::string_view, uint32_t> structByName_; // its first definition
    std::unordered_map<std::string, uint32_t> atoms_;
    std::unordered_map<std::string_view, Declared> declared_;
    std::vector<Pending> pending_; // of the statement
    uint64_t uniqueKeys_ = 0;
    AtomicCallCheck calls_;
    std::optional<std::string> fault_;
};

} // namespace

std::optional<std::string> findGlslangFault(std::string_view preprocessed, std::string_view sourceName,
                                            Rules rules) {
    return GlslangFaultScan(preprocessed, sourceName, rules).run();
}

} // namespace korvalith::render::prescan
