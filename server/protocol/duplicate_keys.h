// Finds an object that names one member twice in the text of a JSON
// document, before the document is parsed. Qt's JSON parser loses the
// container of an object or array value that a later member of the same
// name replaces, so a client could grow the server's memory with every
// request; documents with a repeated name are refused instead.
#pragma once

#include <QByteArray>

namespace Korvalith::QVR {

// Objects nested deeper than this are not looked into; the JSON parser
// refuses documents nested that deep (a test pins it).
inline constexpr int kMaxKeyCheckDepth = 1024;

// Names are compared as the parser compares them: escapes decoded, as
// UTF-16 text, so "a" and "\u0061" are one name. Reads text that is not
// JSON without fault; what it answers for it does not matter, since the
// parser refuses such text anyway.
bool hasDuplicateKey(const QByteArray& text);

} // namespace Korvalith::QVR
