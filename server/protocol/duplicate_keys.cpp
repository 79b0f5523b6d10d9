#include "server/protocol/duplicate_keys.h"

#include <QSet>
#include <QString>

#include <vector>

namespace Korvalith::QVR {

namespace {

// One open object or array; an object's member names so far.
struct Scope {
    bool object = false;
    bool expectName = false; // the next string of the object is a member name
    QSet<QString> names;
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char16_t simpleEscape(char escape) {
    switch (escape) {
    case 'b': return u'\b';
    case 'f': return u'\f';
    case 'n': return u'\n';
    case 'r': return u'\r';
    case 't': return u'\t';
    default: return char16_t(static_cast<unsigned char>(escape)); // '"', '\\', '/'
    }
}

// Scans the string whose opening quote precedes `at` and returns the index
// after its closing quote (the text's size when it has none). With `name`
// the string's text is decoded into it. Runs of raw bytes end only at a
// quote or a backslash, never inside a UTF-8 sequence.
qsizetype scanString(const QByteArray& text, qsizetype at, QString* name) {
    const char* bytes = text.constData();
    const qsizetype size = text.size();
    qsizetype run = at;
    auto takeRun = [&](qsizetype end) {
        if (name != nullptr && end > run) name->append(QString::fromUtf8(bytes + run, int(end - run)));
    };
    while (at < size) {
        const char c = bytes[at];
        if (c == '"') {
            takeRun(at);
            return at + 1;
        }
        if (c != '\\') {
            ++at;
            continue;
        }
        takeRun(at);
        if (at + 1 >= size) return size;
        const char escape = bytes[at + 1];
        at += 2;
        if (escape == 'u') {
            if (size - at < 4) return size;
            int unit = 0;
            for (int i = 0; i < 4; ++i) {
                const int digit = hexDigit(bytes[at + i]);
                if (digit < 0) return size; // the parser refuses the text
                unit = unit * 16 + digit;
            }
            at += 4;
            if (name != nullptr) name->append(QChar(char16_t(unit)));
        } else if (name != nullptr) {
            name->append(QChar(simpleEscape(escape)));
        }
        run = at;
    }
    return size;
}

} // namespace

bool hasDuplicateKey(const QByteArray& text) {
    std::vector<Scope> scopes;
    int untracked = 0; // levels opened beyond kMaxKeyCheckDepth
    const qsizetype size = text.size();
    for (qsizetype at = 0; at < size;) {
        const char c = text.at(at);
        Scope* scope = scopes.empty() || untracked != 0 ? nullptr : &scopes.back();
        if (c == '"') {
            if (scope == nullptr || !scope->object || !scope->expectName) {
                at = scanString(text, at + 1, nullptr);
                continue;
            }
            QString name;
            at = scanString(text, at + 1, &name);
            scope->expectName = false;
            const int known = scope->names.size();
            scope->names.insert(name);
            if (scope->names.size() == known) return true;
            continue;
        }
        if (c == '{' || c == '[') {
            if (untracked != 0 || scopes.size() >= size_t(kMaxKeyCheckDepth))
                ++untracked;
            else
                scopes.push_back({c == '{', c == '{', {}});
        } else if (c == '}' || c == ']') {
            if (untracked != 0)
                --untracked;
            else if (!scopes.empty())
                scopes.pop_back();
        } else if (c == ',' && scope != nullptr && scope->object) {
            scope->expectName = true;
        }
        ++at;
    }
    return false;
}

} // namespace Korvalith::QVR
