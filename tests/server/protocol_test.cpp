// The byte stream of a connection cut into requests, the envelope decoded
// from each, and the command line.
#include "server/protocol/command_line.h"
#include "server/protocol/duplicate_keys.h"
#include "server/protocol/envelope.h"
#include "server/protocol/message_types.h"
#include "server/protocol/request_framer.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace Korvalith::QVR {
namespace {

using Kind = RequestFramer::Kind;

// Takes pieces until the framer asks for more bytes. The closing NeedMore piece is left out, while
// an Oversized one is kept and ends the loop, so it can only be the last element; the cap test
// relies on this when it reads back().
std::vector<RequestFramer::Piece> drain(RequestFramer& framer) {
    std::vector<RequestFramer::Piece> pieces;
    for (RequestFramer::Piece piece = framer.next(); piece.kind != Kind::NeedMore; piece = framer.next()) {
        pieces.push_back(piece);
        if (piece.kind == Kind::Oversized) break;
    }
    return pieces;
}

TEST(RequestFramerTest, JoinsSplitDocumentsAndSeparatesJoinedOnes) {
    RequestFramer framer(1024);
    // The braces and the escaped quote inside the string must not count as structure. If they did,
    // the document would end at the first brace in the string, after {"a": "}.
    framer.append(R"( {"a": "}{\"", "b": [1, {"c": 2}]})");
    // Two documents with nothing between them: the array is complete, the object stays open until
    // the later appends. The white space before a document is not part of its piece.
    framer.append(R"(  [1, 2]{"x")");
    std::vector<RequestFramer::Piece> pieces = drain(framer);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].bytes, QByteArray(R"({"a": "}{\"", "b": [1, {"c": 2}]})"));
    EXPECT_EQ(pieces[1].bytes, QByteArray("[1, 2]"));
    EXPECT_TRUE(framer.hasPartial());
    // More bytes without the closing brace still give no piece; the one that finally comes out
    // joins three appends.
    framer.append(": 1");
    EXPECT_TRUE(drain(framer).empty());
    framer.append("}\n\r\t ");
    pieces = drain(framer);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].bytes, QByteArray(R"({"x": 1})"));
    EXPECT_FALSE(framer.hasPartial()); // white space alone is nothing
}

// Stray bytes are gathered up to the next opening brace, so the number, the text and both spaces
// make one piece, not one for each word. The document after them is still found, and the trailing
// "nul" is reported at once instead of being held for more input.
TEST(RequestFramerTest, BytesThatOpenNoDocumentAreOneMalformedPiece) {
    RequestFramer framer(1024);
    framer.append("42 \"text\" {\"a\": 1}nul");
    const std::vector<RequestFramer::Piece> pieces = drain(framer);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].kind, Kind::Malformed);
    EXPECT_EQ(pieces[0].bytes, QByteArray("42 \"text\" "));
    EXPECT_EQ(pieces[1].kind, Kind::Document);
    EXPECT_EQ(pieces[2].kind, Kind::Malformed);
}

// The first text is 25 bytes against a cap of 16 and arrives complete. The second reaches 10
// bytes, which is still allowed, then 20: it is refused though no closing bracket has come, so an
// endless document cannot grow the buffer while the framer waits for its end.
TEST(RequestFramerTest, ADocumentBeyondTheCapIsRefusedWhetherWholeOrGrowing) {
    RequestFramer whole(16);
    whole.append(R"({"a": "0123456789012345"})");
    EXPECT_EQ(drain(whole).back().kind, Kind::Oversized);
    // Refusing the document leaves nothing pending, unlike an unfinished one.
    EXPECT_FALSE(whole.hasPartial());

    RequestFramer growing(16);
    growing.append("[[[[[[[[[[");
    EXPECT_TRUE(drain(growing).empty());
    growing.append("[[[[[[[[[[");
    const std::vector<RequestFramer::Piece> pieces = drain(growing);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].kind, Kind::Oversized);
}

// What one call of decodeMessage gives back. The operation starts at -7 so that a 0 read from it
// was written by the decoder and is not just the initial value.
struct Decoded {
    std::string type;
    int32_t op = -7;
    QJsonObject reply;
};

// Drops the decoded data member; the tests here look only at the type, the operation and the
// reply.
Decoded decode(const char* bytes) {
    Decoded decoded;
    QJsonObject data;
    decoded.type = decodeMessage(QByteArray(bytes), decoded.op, data, decoded.reply);
    return decoded;
}

TEST(EnvelopeTest, EveryDecodingErrorHasItsReply) {
    struct Case {
        const char* bytes;
        int result;
        const char* message;
    };
    // Result 1 stands for bytes that are not one JSON object or array, 2 for a missing member and
    // 3 for a member of the wrong type. Bare values such as 42 count as not JSON, while an empty
    // array passes that step and fails for want of a type.
    const Case cases[] = {
        {"", 1, "Message is not in JSON format"},
        {"{", 1, "Message is not in JSON format"},
        {"{} {}", 1, "Message is not in JSON format"},
        {"42", 1, "Message is not in JSON format"},
        {"\"text\"", 1, "Message is not in JSON format"},
        {"[]", 2, "Error with key [type]"},
        {R"({"type": 5, "op": 0, "data": {}})", 3, "Error with key [type]"},
        {R"({"type": "t", "data": {}})", 2, "Error with key [op]"},
        {R"({"type": "t", "op": "0", "data": {}})", 3, "Error with key [op]"},
        {R"({"type": "t", "op": 0})", 2, "Error with key [data]"},
    };
    for (const Case& c : cases) {
        const Decoded decoded = decode(c.bytes);
        EXPECT_EQ(decoded.type, decode_error_type) << c.bytes;
        EXPECT_EQ(decoded.reply.value("result").toInt(), c.result) << c.bytes;
        EXPECT_EQ(decoded.reply.value("message").toString().toStdString(), c.message) << c.bytes;
    }
}

TEST(DuplicateKeyTest, AnObjectNamingAMemberTwiceIsFoundWhereverItIs) {
    struct Case {
        const char* text;
        bool duplicate;
    };
    const Case cases[] = {
        {R"({"a": 1, "a": 2})", true},
        {R"({"type": "t", "op": 0, "data": {"app": {"pid": 1}, "app": [0]}})", true},
        {R"([{"k": 1}, {"x": {"k": 1, "k": {}}}])", true},
        {R"({"a": 1, "\u0061": 2})", true},     // one name once decoded
        {R"({"\"\\\/\b\f\n\r\t": 1, "\"\\/\b\f\n\r\t": 2})", true},
        {R"({"\ud83d\ude00": 1, "😀": 2})", true}, // a surrogate pair and its UTF-8 form
        {R"({"a": 1, "A": 2, "a ": 3})", false},
        {R"([{"k": 1}, {"k": 1}])", false},       // one name in two objects
        {R"({"k": "k", "v": ["k", "k"]})", false}, // values are not names
        {R"({"a": {"a": {"a": 1}}})", false},
        {R"({"a,\"b": "}{\",", "b": 1})", false}, // structure inside strings
        {R"({"a": 1, "a)", false},                 // unterminated: no second name
    };
    for (const Case& c : cases) EXPECT_EQ(hasDuplicateKey(QByteArray(c.text)), c.duplicate) << c.text;
}

// Ties kMaxKeyCheckDepth to the nesting limit of Qt's parser: that depth parses, one level more
// does not. A document too deep for the key check is therefore refused by the parser. Should the
// parser's limit move either way, one of the two expectations fails and the constant has to
// follow.
TEST(DuplicateKeyTest, TheParserRefusesDocumentsNestedBeyondWhatIsChecked) {
    auto nested = [](int depth) {
        return QByteArray(depth, '[') + QByteArray(depth, ']');
    };
    QJsonParseError error{};
    QJsonDocument::fromJson(nested(kMaxKeyCheckDepth), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError);
    QJsonDocument::fromJson(nested(kMaxKeyCheckDepth + 1), &error);
    EXPECT_EQ(error.error, QJsonParseError::DeepNesting);
}

// The type and operation are valid and the repeated name sits inside data, yet the whole message
// is refused with the same reply as text that does not parse.
TEST(EnvelopeTest, ARepeatedMemberNameIsNotARequest) {
    const Decoded decoded = decode(R"({"type": "QVRS-SYST-0000-0001", "op": 3, "data": {"a": [1], "a": [2]}})");
    EXPECT_EQ(decoded.type, decode_error_type);
    EXPECT_EQ(decoded.reply.value("result").toInt(), 1);
    EXPECT_EQ(decoded.reply.value("message").toString(), QString("Message is not in JSON format"));
}

// The data member only has to be present here: a plain 3 is accepted. A numeric operation that is
// not whole is no error either and becomes 0.
TEST(EnvelopeTest, ADecodedRequestGivesItsTypeAndOperation) {
    const Decoded decoded = decode(R"({"type": "QVRS-KVXR-0000-0002", "op": 1.5, "data": 3})");
    EXPECT_EQ(decoded.type, kvxar_message_type);
    EXPECT_EQ(decoded.op, 0); // not a whole number
    EXPECT_TRUE(decoded.reply.isEmpty());
}

TEST(EnvelopeTest, RepliesAreCompactWithSortedKeysAndErrorTextsByCode) {
    // The length of 9 carries the zero byte into the string; the reply's message ends before it.
    QJsonObject reply = Utils::set_response(0, std::string("ok\0hidden", 9));
    // The members go in as b, a and come out sorted. The number is 2^31 + 1, past a signed 32-bit
    // integer, and must be written in plain digits without an exponent.
    reply.insert("data", QJsonObject{{"b", 1}, {"a", 2147483649.0}});
    EXPECT_EQ(Utils::replyBytes(reply), QByteArray(R"({"data":{"a":2147483649,"b":1},"message":"ok","result":0})"));
    EXPECT_EQ(Utils::error_handle(7).value("message").toString(), "Kvxar file not found");
    EXPECT_EQ(Utils::error_handle(10).value("message").toString(), "Kvxar file not found");
    EXPECT_EQ(Utils::error_handle(12).value("message").toString(), "Kvxar update failed, input not found");
    // Codes without a text of their own, zero and negative ones included, share one fallback.
    for (int code : {0, 2, 3, -1, 99})
        EXPECT_EQ(Utils::error_handle(code).value("message").toString(),
                  "An unknown error happened while removing the app");
    // The code selects the text and is not passed on: code 4 comes back as result 1.
    EXPECT_EQ(Utils::error_handle(4).value("result").toInt(), 1);
}

// The words after the program name and what they must lead to. Port and engine are compared for
// refused lines too, so a bad value must leave the defaults 9999 and 0 in place.
struct CommandLine {
    std::vector<const char*> words;
    DataIn::Args::Outcome outcome;
    int32_t port;
    int32_t engine;
};

TEST(CommandLineTest, OptionsAreReadAndBadOnesRefused) {
    using Outcome = DataIn::Args::Outcome;
    // When an option is repeated the last one counts, so VK then OGL gives engine 1. Engine names
    // are case-sensitive. Help stops the reading: the port before it is kept and the unknown
    // option after it is never refused.
    const CommandLine cases[] = {
        {{}, Outcome::Run, 9999, 0},
        {{"--port=8080"}, Outcome::Run, 8080, 0},
        {{"-p=1", "-e=VK"}, Outcome::Run, 1, 4},
        {{"--engine=VK", "--engine=OGL"}, Outcome::Run, 9999, 1},
        {{"-e=DX"}, Outcome::Run, 9999, 2},
        {{"--port=abc"}, Outcome::Refused, 9999, 0},
        {{"-p="}, Outcome::Refused, 9999, 0},
        {{"-p", "8080"}, Outcome::Refused, 9999, 0},
        {{"--port=70000"}, Outcome::Refused, 9999, 0},
        {{"--port=0"}, Outcome::Refused, 9999, 0},
        {{"--port=-5"}, Outcome::Refused, 9999, 0},
        {{"-e=vk"}, Outcome::Refused, 9999, 0},
        {{"--verbose"}, Outcome::Refused, 9999, 0},
        {{"--port=1", "--help", "--bogus"}, Outcome::Help, 1, 0},
    };
    for (const CommandLine& c : cases) {
        std::vector<const char*> argv{"qvr_server"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        DataIn::Args args;
        std::string message;
        EXPECT_EQ(args.initialize(int(argv.size()), argv.data(), message), c.outcome) << argv.back();
        EXPECT_EQ(args.port, c.port) << argv.back();
        EXPECT_EQ(args.engine, c.engine) << argv.back();
        // A message is given exactly when the line is refused; running and asking for help leave
        // it empty.
        EXPECT_EQ(message.empty(), c.outcome != Outcome::Refused) << argv.back();
    }
    DataIn::Args args;
    std::string message;
    const char* argv[] = {"qvr_server", "--listen-all", "--request-timeout=50"};
    EXPECT_EQ(args.initialize(3, argv, message), DataIn::Args::Outcome::Run);
    EXPECT_TRUE(args.listenAll);
    EXPECT_EQ(args.requestTimeoutMs, 50);
    const std::string usage = DataIn::Args::usage("qvr_server");
    for (const char* word : {"--port=", "-p=", "--engine=", "-e=", "CPU", "OGL", "VK", "DX", "MTL", "--listen-all",
                             "--request-timeout=", "--help"})
        EXPECT_NE(usage.find(word), std::string::npos) << word;
}

TEST(CommandLineTest, AValueInTheNextWordIsRefusedWithTheWayToGiveIt) {
    // The hint repeats the user's own word when that can be the value, as in -p=9932. When the
    // next word is missing or is itself an option, as in -e -p=1, a placeholder such as NAME
    // stands there instead.
    const std::pair<std::vector<const char*>, const char*> cases[] = {
        {{"-p", "9932"}, "option '-p' takes its value after '=' in the same word, as in -p=9932"},
        {{"--engine", "VK"}, "option '--engine' takes its value after '=' in the same word, as in --engine=VK"},
        {{"--idle-timeout"}, "as in --idle-timeout=S"},
        {{"--package-memory", "--listen-all"}, "as in --package-memory=MIB"},
        {{"-e", "-p=1"}, "as in -e=NAME"},
    };
    for (const auto& [words, expected] : cases) {
        std::vector<const char*> argv{"qvr_server"};
        argv.insert(argv.end(), words.begin(), words.end());
        DataIn::Args args;
        std::string message;
        EXPECT_EQ(args.initialize(int(argv.size()), argv.data(), message), DataIn::Args::Outcome::Refused) << words[0];
        EXPECT_NE(message.find(expected), std::string::npos) << message;
    }
}

// One option and the values of all three deadlines after it, so each row also shows that the other
// two keep their defaults. The refusal is a part of the expected message, empty for accepted rows.
struct DurationCase {
    const char* word;
    DataIn::Args::Outcome outcome;
    int32_t requestMs;
    int32_t idleS;
    int32_t notifyMs;
    const char* refusal;
};

TEST(CommandLineTest, DeadlinesAreReadWithinTheirBounds) {
    using Outcome = DataIn::Args::Outcome;
    // The idle timeout is tried on both sides of its upper bound: 86400 is read, 86401 refused. A
    // number with a unit, such as 2s, is refused whole and not read as 2.
    const DurationCase cases[] = {
        {"--request-timeout=50", Outcome::Run, 50, 60, 2000, ""},
        {"--idle-timeout=5", Outcome::Run, 1000, 5, 2000, ""},
        {"--notify-timeout=250", Outcome::Run, 1000, 60, 250, ""},
        {"--idle-timeout=86400", Outcome::Run, 1000, 86400, 2000, ""},
        {"--request-timeout=0", Outcome::Refused, 1000, 60, 2000, "invalid request timeout '0': milliseconds from 1"},
        {"--idle-timeout=86401", Outcome::Refused, 1000, 60, 2000, "invalid idle timeout '86401': seconds from 1"},
        {"--idle-timeout=", Outcome::Refused, 1000, 60, 2000, "invalid idle timeout '': seconds"},
        {"--notify-timeout=2s", Outcome::Refused, 1000, 60, 2000, "invalid notification timeout '2s': milliseconds"},
        {"--notify-timeout=600001", Outcome::Refused, 1000, 60, 2000, "to 600000 are expected"},
    };
    for (const DurationCase& c : cases) {
        const char* argv[] = {"qvr_server", c.word};
        DataIn::Args args;
        std::string message;
        EXPECT_EQ(args.initialize(2, argv, message), c.outcome) << c.word;
        EXPECT_EQ(args.requestTimeoutMs, c.requestMs) << c.word;
        EXPECT_EQ(args.idleTimeoutS, c.idleS) << c.word;
        EXPECT_EQ(args.notifyTimeoutMs, c.notifyMs) << c.word;
        // An empty text is found in any string, so this line checks nothing for accepted rows.
        EXPECT_NE(message.find(c.refusal), std::string::npos) << c.word << ": " << message;
    }
    const std::string usage = DataIn::Args::usage("qvr_server");
    for (const char* words : {"--idle-timeout=S", "--notify-timeout=MS", "of its first byte", "1-600000 (default 1000)",
                              "1-86400 (default 60)", "1-600000 (default 2000)"})
        EXPECT_NE(usage.find(words), std::string::npos) << words;
}

TEST(CommandLineTest, ThePackageMemoryIsOneToSixtyFourGiBInMiB) {
    using Outcome = DataIn::Args::Outcome;
    EXPECT_EQ(DataIn::Args().packageMemoryMiB, 512);
    // A value of -1 marks a refused word, after which the default of 512 must still stand. The
    // upper bound is 64 * 1024 = 65536 MiB, and a fraction is refused, not rounded.
    const std::pair<const char*, int32_t> cases[] = {
        {"--package-memory=64", 64}, {"--package-memory=65536", 65536}, {"--package-memory=0", -1},
        {"--package-memory=65537", -1}, {"--package-memory=1.5", -1}, {"--package-memory=", -1},
    };
    for (const auto& [word, mebibytes] : cases) {
        const char* argv[] = {"qvr_server", word};
        DataIn::Args args;
        std::string message;
        EXPECT_EQ(args.initialize(2, argv, message), mebibytes > 0 ? Outcome::Run : Outcome::Refused) << word;
        EXPECT_EQ(args.packageMemoryMiB, mebibytes > 0 ? mebibytes : 512) << word;
    }
    EXPECT_NE(DataIn::Args::usage("qvr_server").find("--package-memory=MIB"), std::string::npos);
    EXPECT_NE(DataIn::Args::usage("qvr_server").find("1-65536 (default 512)"), std::string::npos);
}

} // namespace
} // namespace Korvalith::QVR
