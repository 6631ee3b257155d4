#include <gtest/gtest.h>
#include <time.h>

#include <random>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/tape.hpp"
#include "base/json/value.hpp"

namespace quorvan::base::json {
namespace {

std::string read_outcome(std::string_view text) {
  auto r = read_json<Value>(text);
  return r ? "ok" : r.error().text();
}

TEST(JsonReader, MalformedTextMessagesAndPositions) {
  struct Case {
    std::string text;
    std::string expect;
  };
  const Case cases[] = {
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"trux", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"[-]", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"\"x\ny\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome(c.text), c.expect) << c.text;
}

TEST(JsonReader, WhiteSpaceOnlyAroundTheValue) {
  EXPECT_EQ(read_outcome(" \t\r\n[1] \t\r\n"), "ok");
  EXPECT_EQ(read_outcome("[1]\f"), "trailing characters at line 1 column 4");
  EXPECT_EQ(read_outcome("\xef\xbb\xbf[1]"), "expected value at line 1 column 1");
}

TEST(JsonReader, NestingStopsAtTheHundredTwentyEighthLevel) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_EQ(read_outcome(nested(127)), "ok");
  EXPECT_EQ(read_outcome(nested(128)), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, BufferedValueKeepsOrderRepeatsAndNumberKinds) {
  auto v = read_json<Value>(R"({"b":1,"a":-2,"b":2.5,"s":"\u00e9\ud83d\ude00"})");
  ASSERT_TRUE(v.ok());
  const auto& members = *v->as_object();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(*members[0].value.as_unsigned(), 1u);
  EXPECT_EQ(*members[1].value.as_negative(), -2);
  EXPECT_EQ(members[2].key, "b");
  EXPECT_EQ(*members[2].value.as_float(), 2.5);
  EXPECT_EQ(*members[3].value.as_string(), "\xc3\xa9\xf0\x9f\x98\x80");
}

// The tape keeps what the value tree keeps: order, repeats, number kinds, decoded keys and
// strings, and the same refusals at the same positions.
TEST(JsonReader, TapeKeepsOrderRepeatsEscapesAndRefusals) {
  const std::string text = R"({"b":1,"a\n":-2,"b":[2.5,"\u00e9\ud83d\ude00",null,true],"":""})";
  TextReader reader(text);
  Tape tape;
  ASSERT_TRUE(read_tape(reader, tape).ok());
  auto tree = read_json<Value>(text);
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(write_json(tape.root().to_value()), write_json(*tree));
  EXPECT_EQ(write_json(*tree), "{\"b\":1,\"a\\n\":-2,\"b\":[2.5,\"\xc3\xa9\xf0\x9f\x98\x80\",null,true],\"\":\"\"}");
  std::vector<std::string> keys;
  for (auto m = tape.root().without_key("b").children(); !m.done(); m.advance()) {
    keys.emplace_back(m.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a\n", ""}));
  EXPECT_EQ(tape.root().size(), 4u);

  const std::string bad[] = {"[1,2", R"({"a":[1,"\x"]})", "[\"\xff\"]", "[1e400]", "[[[]]"};
  for (const auto& b : bad) {
    TextReader again(b);
    Tape t;
    ReadStatus st = read_tape(again, t);
    ASSERT_FALSE(st.ok()) << b;
    EXPECT_EQ(st.error().text(), read_outcome(b)) << b;
  }
}

// Strings are scanned by blocks and their UTF-8 checked on the way: a malformed sequence is
// reported at the closing quote, after any other fault of the string.
TEST(JsonReader, StringScanningAndUtf8Checks) {
  struct Case {
    std::string text;
    std::string expect;
  };
  const std::string a20(20, 'a');
  const Case cases[] = {
      {"\"" + a20 + "\xc3\xa9" + a20 + "\xf0\x9f\x98\x80" + a20 + "\"", "ok"},
      {"\"" + std::string(15, 'a') + "\xe2\x82\xac\"", "ok"},
      {"\"abc\xff" + std::string(30, 'x'), "EOF while parsing a string at line 1 column 35"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xe0\x80\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
      {"\"\xff\\n\xc3\xa9\"", "invalid unicode code point at line 1 column 7"},
      {"\"\xff\ta\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"" + a20 + "\\q\"", "invalid escape at line 1 column 23"},
  };
  for (const auto& c : cases) {
    auto r = read_json<std::string>(c.text);
    EXPECT_EQ(r ? "ok" : r.error().text(), c.expect) << c.text;
  }
  // A skipped string is not checked for UTF-8.
  EXPECT_TRUE(read_json<Ignored>("\"\xff" + a20 + "\"").ok());
  auto decoded = read_json<std::string>("\"" + a20 + "\\t\\u00e9" + a20 + "\"");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, a20 + "\t\xc3\xa9" + a20);
  // Escaped quotes and backslash runs just before the closing quote.
  auto quoted = read_json<std::vector<std::string>>(R"(["x\\\"y\\\\","\"\\"])");
  ASSERT_TRUE(quoted.ok());
  EXPECT_EQ(*quoted, (std::vector<std::string>{"x\\\"y\\\\", "\"\\"}));
}

// Random strings of plain runs, one-character escapes, \u escapes (pairs among them) and raw
// multi-byte characters, placed at every offset against the block scanner's sixteen bytes and
// with little or much text after them: each decodes to what was encoded, and a control byte or
// a bad escape dropped into one is refused at its own column.
TEST(JsonReader, EscapedStringsDecodeAtEveryOffset) {
  std::mt19937 random(7);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const char* const plain = "abcXYZ 09-_.:";
  struct Piece {
    std::string text;
    std::string decoded;
  };
  auto piece = [&]() -> Piece {
    switch (pick(7)) {
      case 0: {
        std::string run(static_cast<std::size_t>(pick(20)), 'a');
        for (char& c : run) c = plain[pick(13)];
        return {run, run};
      }
      case 1:
        return {"\\\\", "\\"};
      case 2:
        return {"\\n", "\n"};
      case 3:
        return {"\\\"", "\""};
      case 4:
        return {"\\u00e9", "\xc3\xa9"};
      case 5:
        return {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"};
      default:
        return {"\xe2\x82\xac", "\xe2\x82\xac"};
    }
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<Piece> pieces(static_cast<std::size_t>(1 + pick(10)));
    for (auto& p : pieces) p = piece();
    std::string body;
    std::string decoded;
    for (const auto& p : pieces) {
      body += p.text;
      decoded += p.decoded;
    }
    const std::string lead(static_cast<std::size_t>(pick(16)), ' ');
    const std::string tail(static_cast<std::size_t>(pick(2) == 0 ? pick(4) : 40), ' ');
    const std::string text = lead + "\"" + body + "\"" + tail;
    auto r = read_json<std::string>(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().text();
    EXPECT_EQ(*r, decoded) << text;
    auto listed = read_json<std::vector<std::string>>("[" + text + "," + text + "]");
    ASSERT_TRUE(listed.ok()) << text;
    EXPECT_EQ(*listed, (std::vector<std::string>{decoded, decoded})) << text;

    // A fault between two pieces.
    std::size_t cut = lead.size() + 1;
    const std::size_t before = static_cast<std::size_t>(pick(static_cast<int>(pieces.size())));
    for (std::size_t i = 0; i < before; ++i) cut += pieces[i].text.size();
    const bool control = pick(2) == 0;
    std::string faulty = text;
    faulty.insert(cut, control ? std::string("\x01") : std::string("\\q"));
    const std::size_t column = cut + (control ? 1 : 2);
    const std::string expect =
        std::string(control ? "control character (\\u0000-\\u001F) found while parsing a string"
                            : "invalid escape") +
        " at line 1 column " + std::to_string(column);
    auto refused = read_json<std::string>(faulty);
    ASSERT_FALSE(refused.ok()) << faulty;
    EXPECT_EQ(refused.error().text(), expect) << faulty;
  }
}

// A malformed \u escape met inside a run of one-character escapes is refused as the same escape
// is at the start of a string, at its own column, whatever text and escapes come before it.
TEST(JsonReader, MalformedUnicodeEscapesInsideEscapedRuns) {
  const std::string bad[] = {R"(\u00zz)",       R"(\udc00)",       R"(\ud83d\n)",
                             R"(\ud83dx)",      R"(\ud83d\u0041)", R"(\ud83d\udbff)",
                             R"(\u12)",         R"(\ud83d\u12)"};
  const std::string leads[] = {R"(\n)", R"(ab\t\u00e9cd\\)", std::string(40, 'x') + R"(\"\u20ac)"};
  for (const auto& b : bad) {
    auto alone = read_json<std::string>("\"" + b + "\"");
    ASSERT_FALSE(alone.ok()) << b;
    const std::string message = alone.error().text();
    const std::size_t at = message.rfind(' ');
    const std::size_t column = std::stoul(message.substr(at + 1));
    for (const auto& lead : leads) {
      auto r = read_json<std::string>("\"" + lead + b + "\"");
      ASSERT_FALSE(r.ok()) << lead << b;
      EXPECT_EQ(r.error().text(), message.substr(0, at + 1) + std::to_string(column + lead.size()))
          << lead << b;
    }
  }
  auto long_mix = read_json<std::string>(R"("\n\u0041\t\ud83d\ude00\\\u00e9")");
  ASSERT_TRUE(long_mix.ok());
  EXPECT_EQ(*long_mix, "\nA\t\xf0\x9f\x98\x80\\\xc3\xa9");
}

// Reading a string is work in proportion to its length, whatever mix of escapes it holds: per
// byte, one 1 MiB string takes no more than a few times the CPU of 64 strings of 16 KiB. A
// decoder that prepared room for the rest of the string at each return to its escaped run did
// over 20 times more per byte at 1 MiB where \u and one-character escapes mix. Each side's best of
// several rounds is compared, so a busy machine slows both alike.
TEST(JsonReader, StringReadingGrowsLinearlyWithEveryEscapeMix) {
  const std::string pieces[] = {"plain text ",         R"(C:\\Games\\bin\\)",
                                R"(\u00e9\u20ac)",     R"(\n\u00e9\t\u0041a)",
                                R"(\"\ud83d\ude00\\)", "\xc3\xa9\\u0041\\r\xe2\x82\xac"};
  const auto string_of = [](const std::string& piece, std::size_t size) {
    std::string text = "\"";
    while (text.size() < size) text += piece;
    return text + '"';
  };
  const auto thread_cpu_ns = [] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
  };
  for (const auto& piece : pieces) {
    const std::string small = string_of(piece, 16 << 10);
    const std::string large = string_of(piece, 1 << 20);
    const std::size_t small_reads = large.size() / small.size();
    double small_best = 0, large_best = 0;
    for (int round = 0; round < 5; ++round) {
      double start = thread_cpu_ns();
      for (std::size_t i = 0; i < small_reads; ++i) {
        ASSERT_TRUE(read_json<Value>(small).ok()) << piece;
        ASSERT_TRUE(read_json<std::string>(small).ok()) << piece;
      }
      const double small_ns = (thread_cpu_ns() - start) / static_cast<double>(2 * small_reads);
      start = thread_cpu_ns();
      ASSERT_TRUE(read_json<Value>(large).ok()) << piece;
      ASSERT_TRUE(read_json<std::string>(large).ok()) << piece;
      const double large_ns = (thread_cpu_ns() - start) / 2;
      if (round == 0 || small_ns < small_best) small_best = small_ns;
      if (round == 0 || large_ns < large_best) large_best = large_ns;
    }
    const double per_byte_ratio = (large_best / static_cast<double>(large.size())) /
                                  (small_best / static_cast<double>(small.size()));
    EXPECT_LT(per_byte_ratio, 6.0) << "piece " << piece;
  }
}

TEST(JsonReader, NumberClassification) {
  struct Case {
    std::string text;
    Unexpected::Kind kind;
    std::string described;
  };
  const Case cases[] = {
      {"18446744073709551615", Unexpected::Kind::unsigned_integer,
       "integer `18446744073709551615`"},
      {"18446744073709551616", Unexpected::Kind::floating,
       "floating point `1.8446744073709552e19`"},
      {"-9223372036854775808", Unexpected::Kind::signed_integer, "integer `-9223372036854775808`"},
      {"-9223372036854775809", Unexpected::Kind::floating,
       "floating point `-9.223372036854776e18`"},
      {"-0", Unexpected::Kind::floating, "floating point `-0.0`"},
      {"1.0", Unexpected::Kind::floating, "floating point `1.0`"},
      {"1e3", Unexpected::Kind::floating, "floating point `1000.0`"},
      {"1E-2", Unexpected::Kind::floating, "floating point `0.01`"},
  };
  for (const auto& c : cases) {
    auto v = read_json<Value>(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    Unexpected u = v->unexpected();
    EXPECT_EQ(u.kind, c.kind) << c.text;
    EXPECT_EQ(u.describe(), c.described) << c.text;
  }
}

TEST(JsonReader, DescribesStringsWithEscapes) {
  EXPECT_EQ(Unexpected::of_string("a\"b\\c\nd\te\x01").describe(),
            "string \"a\\\"b\\\\c\\nd\\te\\u{1}\"");
  EXPECT_EQ(Unexpected::of_string("caf\xc3\xa9").describe(), "string \"caf\xc3\xa9\"");
}

}  // namespace
}  // namespace quorvan::base::json
