#include "platform/Json.hpp"
#include "platform/JsonPrettyWriter.hpp"
#include "platform/Text.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace zerva {
namespace {

std::string quotedByWriter(std::string_view value) {
    std::string text = "prefix";
    JsonPrettyWriter::appendQuoted(text, value);
    return text.substr(6);
}

// The library's own escaping of the same text, the bytes the writer must match.
std::string quotedByLibrary(std::string_view value) {
    return dumpCompact(Json(std::string(value)));
}

TEST(JsonPrettyWriter, QuotesEveryTextAsTheLibraryDoes) {
    const std::vector<std::string> table = {
        "",
        "plain ascii that needs nothing",
        "\"quoted\" and \\back\\slashed\\",
        "slash / stays",
        std::string("nul \0 inside", 12),
        "\x7f delete stays",
        "中文的协作空间 · 已停止",
        "emoji 😀 and 𝄞, combining e\xcc\x81, line separator \xe2\x80\xa8",
        "\xef\xbb\xbf byte order mark, \xef\xbf\xbf last of the plane, \xf4\x8f\xbf\xbf last code point",
        "lone continuation \x80 here",
        "truncated \xe4\xb8",
        "truncated at the end \xe4",
        "overlong \xc0\xaf and \xe0\x80\xaf",
        "surrogate \xed\xa0\x80 half",
        "beyond \xf4\x90\x80\x80 the last",
        "\xff\xfe never lead",
        "\xe4\xb8\xad valid then \xe4\x41 broken then \xe6\x96\x87",
        "tab\tnewline\ncarriage\rform\fback\bbell\aescape\x1b",
    };
    for (const std::string& value : table) {
        EXPECT_EQ(quotedByWriter(value), quotedByLibrary(value)) << value;
        const std::string quoted = quotedByLibrary(value);
        ASSERT_EQ(JsonPrettyWriter::escapable(value), Text::isValidUtf8(value)) << value;
        if (!Text::isValidUtf8(value)) continue;
        EXPECT_EQ(JsonPrettyWriter::quotedSize(value), quoted.size()) << value;
        // Escaped in pieces of any size, cut characters and escapes included, it is the same text.
        for (size_t piece : {1, 2, 3, 5, 64}) {
            std::string escaped = "\"";
            for (size_t at = 0; at < value.size();) {
                const size_t next = JsonPrettyWriter::appendEscapedPiece(escaped, value, at, piece);
                ASSERT_GT(next, at) << value;
                at = next;
            }
            EXPECT_EQ(escaped + "\"", quoted) << value << " in pieces of " << piece;
        }
    }
}

TEST(JsonPrettyWriter, QuotesEveryByteAndPairOfBytes) {
    for (int a = 0; a < 256; ++a) {
        const std::string one(1, static_cast<char>(a));
        ASSERT_EQ(quotedByWriter(one), quotedByLibrary(one)) << a;
        for (int b = 0; b < 256; ++b) {
            const std::string two = one + static_cast<char>(b);
            ASSERT_EQ(quotedByWriter(two), quotedByLibrary(two)) << a << " " << b;
        }
    }
}

TEST(JsonPrettyWriter, QuotesEveryLeadByteWithTheBoundaryFollowers) {
    const unsigned char followers[] = {0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xe4};
    for (int lead = 0xc0; lead < 0x100; ++lead)
        for (unsigned char second : followers)
            for (unsigned char third : followers)
                for (unsigned char fourth : followers) {
                    const std::string value = {static_cast<char>(lead), static_cast<char>(second),
                                               static_cast<char>(third), static_cast<char>(fourth), 'z'};
                    ASSERT_EQ(quotedByWriter(value), quotedByLibrary(value)) << lead;
                }
}

TEST(JsonPrettyWriter, FindsWhatNeedsEscapingAtEveryPlaceOfALongText) {
    const std::vector<std::string> specials = {"\"",   "\\",       "\n",   std::string(1, '\0'),
                                               "\x1f", "\xc3\xa9", "\x80", "\xe4\xb8"};
    for (const std::string& special : specials)
        for (size_t at = 0; at < 20; ++at) {
            std::string value(20, 'a');
            value.insert(at, special);
            EXPECT_EQ(quotedByWriter(value), quotedByLibrary(value)) << at;
        }
}

TEST(JsonPrettyWriter, WritesTheSameTextAsThePrettyDump) {
    JsonPrettyWriter out;
    out.beginObject();
    out.key("a");
    out.beginArray();
    out.endArray();
    out.key("b");
    out.beginObject();
    out.endObject();
    out.key("c");
    out.beginArray();
    out.integer(std::numeric_limits<int64_t>::min());
    out.integer(std::numeric_limits<int64_t>::max());
    out.integer(0);
    out.integer(-7);
    out.boolean(true);
    out.boolean(false);
    out.string("x\ty");
    out.beginArray();
    out.beginObject();
    out.key("deep");
    out.beginArray();
    out.string("");
    out.endArray();
    out.endObject();
    out.endArray();
    out.endArray();
    out.key("d");
    out.string("last");
    out.endObject();
    out.endText();
    const std::string text = out.takeText();

    const Json expected = {
        {"a", Json::array()},
        {"b", Json::object()},
        {"c",
         {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0, -7, true, false,
          "x\ty", Json::array({Json{{"deep", Json::array({""})}}})}},
        {"d", "last"},
    };
    EXPECT_EQ(text, dumpPretty(expected));
}

TEST(JsonPrettyWriter, WritesEmptyContainersAndScalarsAtTheTop) {
    for (int kind = 0; kind < 4; ++kind) {
        JsonPrettyWriter out;
        Json expected;
        if (kind == 0) {
            out.beginArray();
            out.endArray();
            expected = Json::array();
        } else if (kind == 1) {
            out.beginObject();
            out.endObject();
            expected = Json::object();
        } else if (kind == 2) {
            out.string("top");
            expected = "top";
        } else {
            out.integer(42);
            expected = 42;
        }
        out.endText();
        EXPECT_EQ(out.takeText(), dumpPretty(expected)) << kind;
    }
}

TEST(JsonPrettyWriter, BorrowsLongPlainStringsAndCopiesTheRest) {
    const std::string longPlain(JsonPrettyWriter::kBorrowedSize, 'p');
    const std::string longChinese = [] {
        std::string text;
        while (text.size() < 2 * JsonPrettyWriter::kBorrowedSize)
            text += "中文";
        return text;
    }();
    const std::string longEscaped = std::string(2 * JsonPrettyWriter::kBorrowedSize, 'e') + "\n";
    const std::string longInvalid = std::string(2 * JsonPrettyWriter::kBorrowedSize, 'i') + "\xff";
    const std::string shortPlain(JsonPrettyWriter::kBorrowedSize - 1, 's');
    JsonPrettyWriter out(0, /*borrowing=*/true);
    out.beginArray();
    for (const std::string* value : {&longPlain, &longChinese, &longEscaped, &longInvalid, &shortPlain})
        out.string(*value);
    out.endArray();
    out.endText();

    const std::vector<std::string_view> pieces = out.pieces();
    std::vector<const char*> borrowed;
    std::string joined;
    for (std::string_view piece : pieces) {
        joined += piece;
        for (const std::string* value : {&longPlain, &longChinese, &longEscaped, &longInvalid, &shortPlain})
            if (piece.data() == value->data()) borrowed.push_back(value->data());
    }
    EXPECT_EQ(borrowed, (std::vector<const char*>{longPlain.data(), longChinese.data()}));
    const std::string expected =
        dumpPretty(Json::array({longPlain, longChinese, longEscaped, longInvalid, shortPlain}));
    EXPECT_EQ(joined, expected);
    EXPECT_EQ(out.takeText(), expected);
}

// A streaming writer writes what the pretty dump writes, in pieces no larger than its flush size (and the
// escape that crossed it) but for the plain runs of long strings, which are passed on in place; a failing
// sink stops it and its failure is what finish() returns.
TEST(JsonPrettyWriter, StreamsTheSameTextInBoundedPiecesPassingLongPlainRunsOn) {
    const size_t flushBytes = 4096;
    const std::string longLines = [] {
        std::string text;
        while (text.size() < 100 * 1024)
            text += "line \"quoted\" 中文 😀\t" + std::to_string(text.size()) + "\n";
        return text;
    }();
    const std::string longPlain(50 * 1024, 'p');
    const std::string longInvalid = std::string(3 * JsonPrettyWriter::kBorrowedSize, 'i') + "\xff\n";
    const std::vector<const std::string*> values = {&longLines, &longPlain, &longInvalid};
    auto write = [&](JsonPrettyWriter& out) {
        out.beginObject();
        out.key("messages");
        out.beginArray();
        for (const std::string* value : values) {
            out.beginObject();
            out.key("content");
            out.string(*value);
            out.key("n");
            out.integer(7);
            out.endObject();
        }
        out.endArray();
        out.endObject();
        out.endText();
    };
    Json expected = Json::object({{"messages", Json::array()}});
    for (const std::string* value : values)
        expected["messages"].push_back({{"content", *value}, {"n", 7}});

    std::string joined;
    size_t largestOwnPiece = 0, passedOn = 0;
    JsonPrettyWriter out(
        [&](std::string_view piece) {
            joined += piece;
            if (piece.data() >= longPlain.data() && piece.data() < longPlain.data() + longPlain.size())
                passedOn += piece.size();
            else
                largestOwnPiece = std::max(largestOwnPiece, piece.size());
            return Status::success();
        },
        flushBytes);
    write(out);
    EXPECT_TRUE(out.finish().ok());
    EXPECT_EQ(joined, dumpPretty(expected));
    EXPECT_EQ(passedOn, longPlain.size());
    // The invalid text goes to the library whole, which is the one piece allowed to be that long.
    EXPECT_LE(largestOwnPiece, std::max(flushBytes + 16, longInvalid.size() + 64));

    size_t calls = 0;
    JsonPrettyWriter failing(
        [&](std::string_view) {
            ++calls;
            return calls == 2 ? Status::error(Status::Code::ioError, "disk full") : Status::success();
        },
        flushBytes);
    write(failing);
    const Status status = failing.finish();
    EXPECT_EQ(status.code(), Status::Code::ioError);
    EXPECT_EQ(status.message(), "disk full");
    EXPECT_EQ(calls, 2u);
}

} // namespace
} // namespace zerva
