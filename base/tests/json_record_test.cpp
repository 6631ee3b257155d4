#include <gtest/gtest.h>

#include <string>

#include "base/json/record.hpp"

namespace quorvan::base::json {
namespace {

using Bytes16 = std::array<std::uint8_t, 16>;

struct Fields {
  std::uint64_t id = 0;
  std::optional<Bytes16> epoch;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  std::uint32_t small = 0;

  friend bool operator==(const Fields&, const Fields&) = default;
};
// The same fields, once refusing unknown keys and once skipping them; the last refuses them
// under the client's rules as well.
struct Strict : Fields {};
struct Lenient : Fields {};
struct ClientStrict : Fields {};

struct Inline {
  std::uint64_t revision = 0;
};
// An optional member ahead of a required one.
struct Leading {
  std::optional<std::string> label;
  std::uint32_t count = 0;
  std::optional<std::uint32_t> limit;
};
// Traits that give neither shape nor unknown-key rule.
struct Plain {
  std::uint32_t a = 0;
};
struct Stop : UnitVariant {};
struct Command {
  std::variant<Strict, Inline, Stop> value;
};

template <class T>
struct SampleTraits {
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      optional("epoch", &T::epoch),
      defaulted("tags", &T::tags),
      defaulted("note", &T::note),
      defaulted(
          "small", &T::small, +[] { return std::uint32_t{9}; }),
  };
};

}  // namespace

template <>
struct RecordTraits<Strict> : SampleTraits<Strict> {
  static constexpr std::string_view name = "Strict";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
};
template <>
struct RecordTraits<Lenient> : SampleTraits<Lenient> {
  static constexpr std::string_view name = "Lenient";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
};
template <>
struct RecordTraits<ClientStrict> : SampleTraits<ClientStrict> {
  static constexpr std::string_view name = "ClientStrict";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr UnknownKeys client_unknown_keys = UnknownKeys::refuse;
};
template <>
struct RecordTraits<Plain> {
  static constexpr std::string_view name = "Plain";
  static constexpr auto fields = std::tuple{required("a", &Plain::a)};
};
template <>
struct RecordTraits<Leading> {
  static constexpr std::string_view name = "Leading";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      optional("label", &Leading::label),
      required("count", &Leading::count),
      optional("limit", &Leading::limit),
  };
};
template <>
struct RecordTraits<Inline> {
  static constexpr std::string_view name = "Command::Inline";
  static constexpr RecordShape shape = RecordShape::variant_payload;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{required("revision", &Inline::revision)};
};
template <>
struct EnumTraits<Command> {
  static constexpr std::string_view name = "Command";
  static constexpr std::string_view tag_key = "command";
  static constexpr std::string_view content_key = "payload";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr std::array<VariantName, 3> variants = {{
      {"sample", "Sample"},
      {"inline", "Inline"},
      {"stop", "Stop"},
  }};
};

namespace {

template <class T>
std::string outcome(std::string_view text) {
  auto r = read_json<T>(text, ErrorPaths::keep);
  return r ? "ok" : r.error().text_with_path();
}

// Reads through the buffered path: the text is buffered whole first, then read from the buffer.
template <class T>
std::string buffered_outcome(std::string_view text) {
  auto v = read_json<Value>(text);
  if (!v) return v.error().text();
  auto r = read_buffered<T>(*v);
  return r ? "ok" : r.error().text();
}

TEST(Record, ObjectInAnyOrderAndArrayFormReadEqual) {
  const char* forms[] = {
      R"({"id":5,"epoch":null,"tags":["a"],"note":"n","small":3})",
      R"({"small":3,"note":"n","tags":["a"],"epoch":null,"id":5})",
      R"([5,null,["a"],"n",3])",
      R"({"i\u0064":5,"tags":["a"],"note":"n","small":3})",
  };
  Fields expected{5, std::nullopt, {"a"}, "n", 3};
  for (const char* text : forms) {
    auto from_text = read_json<Strict>(text);
    ASSERT_TRUE(from_text.ok()) << text << ": " << from_text.error().text();
    EXPECT_EQ(static_cast<const Fields&>(*from_text), expected) << text;
    auto value = read_json<Value>(text);
    auto from_buffer = read_buffered<Strict>(*value);
    ASSERT_TRUE(from_buffer.ok()) << text;
    EXPECT_EQ(static_cast<const Fields&>(*from_buffer), expected) << text;
  }
}

TEST(Record, PresenceRules) {
  struct Case {
    std::string text;
    std::string expect;
  };
  const Case cases[] = {
      // Absent optional and defaulted members.
      {R"({"id":1})", "ok"},
      {"[1,null]", "ok"},
      // The optional member must still have its element in the array form.
      {"[1]", ".: invalid length 1, expected struct Strict with 5 elements at line 1 column 3"},
      {"[]", ".: invalid length 0, expected struct Strict with 5 elements at line 1 column 2"},
      {R"({"epoch":null})", ".: missing field `id` at line 1 column 14"},
      // null is refused wherever the member is not optional, defaults included.
      {R"({"id":null})", "id: invalid type: null, expected u64 at line 1 column 10"},
      {R"({"id":1,"tags":null})",
       "tags: invalid type: null, expected a sequence at line 1 column 19"},
      {R"({"id":1,"small":null})", "small: invalid type: null, expected u32 at line 1 column 20"},
      {R"({"id":1,"note":null})", "ok"},
      {R"({"id":1,"id":1})", ".: duplicate field `id` at line 1 column 12"},
      {"[1,null,[],null,3,4]", ".: trailing characters at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Strict>(c.text), c.expect) << c.text;

  auto absent = read_json<Strict>(R"({"id":1})");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->small, 9u);
  EXPECT_FALSE(absent->note.has_value());
  EXPECT_TRUE(absent->tags.empty());
}

// A short array is counted by the values it holds: an optional member given by position is no
// default that lets the array end before it, whatever follows it.
TEST(Record, ShortArraysCountTheValuesTheyHold) {
  struct Case {
    std::string text;
    std::string expect;
  };
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct Leading with 3 elements at line 1 column 2"},
      {"[null]", "invalid length 1, expected struct Leading with 3 elements at line 1 column 6"},
      {"[\"a\",2]", "invalid length 2, expected struct Leading with 3 elements at line 1 column 7"},
      {"[null,2,null]", "ok"},
  };
  for (const auto& c : cases) {
    auto r = read_json<Leading>(c.text);
    EXPECT_EQ(r ? "ok" : r.error().text(), c.expect) << c.text;
    std::string buffered = c.expect.substr(0, c.expect.find(" at line"));
    EXPECT_EQ(buffered_outcome<Leading>(c.text), buffered) << c.text;
  }
}

// Traits that leave them out stand for a named record that refuses unknown keys.
TEST(Record, TraitsDefaultToANamedRecordRefusingUnknownKeys) {
  EXPECT_EQ(outcome<Plain>(R"({"a":1})"), "ok");
  EXPECT_EQ(outcome<Plain>("[1]"), "ok");
  EXPECT_EQ(outcome<Plain>(R"({"a":1,"b":2})"),
            ".: unknown field `b`, expected `a` at line 1 column 10");
}

TEST(Record, UnknownKeysRefusedOrSkipped) {
  struct Case {
    std::string text;
    std::string strict;
    std::string lenient;
  };
  const Case cases[] = {
      {R"({"id":1,"Id":2})",
       ".: unknown field `Id`, expected one of `id`, `epoch`, `tags`, `note`, `small` at line 1 "
       "column 12",
       "ok"},
      {R"({"id ":1})",
       ".: unknown field `id `, expected one of `id`, `epoch`, `tags`, `note`, `small` at line 1 "
       "column 6",
       ".: missing field `id` at line 1 column 9"},
      {R"({"x":{"deep":[[{}],"\uD83D\uDE00",-1.5e999]},"x":0,"id":1})",
       ".: unknown field `x`, expected one of `id`, `epoch`, `tags`, `note`, `small` at line 1 "
       "column 4",
       "ok"},
      // A skipped value keeps the string and nesting rules of the whole text.
      {R"({"x":["\uDFFF"],"id":1})",
       ".: unknown field `x`, expected one of `id`, `epoch`, `tags`, `note`, `small` at line 1 "
       "column 4",
       "x: lone leading surrogate in hex escape at line 1 column 13"},
      {"{\"x\":" + std::string(126, '[') + std::string(126, ']') + ",\"id\":1}",
       ".: unknown field `x`, expected one of `id`, `epoch`, `tags`, `note`, `small` at line 1 "
       "column 4",
       "ok"},
      {"{\"x\":" + std::string(127, '[') + std::string(127, ']') + ",\"id\":1}",
       ".: unknown field `x`, expected one of `id`, `epoch`, `tags`, `note`, `small` at line 1 "
       "column 4",
       "x: recursion limit exceeded at line 1 column 132"},
      {R"({"x":[1,],"id":1})",
       ".: unknown field `x`, expected one of `id`, `epoch`, `tags`, `note`, `small` at line 1 "
       "column 4",
       "x: expected value at line 1 column 9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<Strict>(c.text), c.strict) << c.text;
    EXPECT_EQ(outcome<Lenient>(c.text), c.lenient) << c.text;
  }
}

template <class T>
std::string client_outcome(std::string_view text) {
  auto r = read_json<T>(text, ErrorPaths::keep, ReadRules::client);
  return r ? "ok" : r.error().text_with_path();
}

// The client skips an unknown key whatever the record's service rule and whatever the depth of
// its value, unless the record is strict on the client too; a skipped value must still be
// well-formed.
TEST(Record, ClientRulesSkipUnknownKeysUnlessTheRecordIsStrictThere) {
  struct Case {
    std::string text;
    std::string lenient;  // Strict and Lenient alike
    std::string strict;   // ClientStrict
  };
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const Case cases[] = {
      {R"({"id":1,"Id":2})", "ok",
       ".: unknown field `Id`, expected one of `id`, `epoch`, `tags`, `note`, `small` at line 1 "
       "column 12"},
      {"{\"x\":" + deep + ",\"id\":1}", "ok",
       ".: unknown field `x`, expected one of `id`, `epoch`, `tags`, `note`, `small` at line 1 "
       "column 4"},
      {R"({"x":["\uDFFF"],"id":1})", "x: lone leading surrogate in hex escape at line 1 column 13",
       ".: unknown field `x`, expected one of `id`, `epoch`, `tags`, `note`, `small` at line 1 "
       "column 4"},
      {"{\"x\":" + std::string(3, '[') + ",\"id\":1}", "x: expected value at line 1 column 9",
       ".: unknown field `x`, expected one of `id`, `epoch`, `tags`, `note`, `small` at line 1 "
       "column 4"},
      {R"({"id":1,"id":2})", ".: duplicate field `id` at line 1 column 12",
       ".: duplicate field `id` at line 1 column 12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_outcome<Strict>(c.text), c.lenient) << c.text.substr(0, 40);
    EXPECT_EQ(client_outcome<Lenient>(c.text), c.lenient) << c.text.substr(0, 40);
    EXPECT_EQ(client_outcome<ClientStrict>(c.text), c.strict) << c.text.substr(0, 40);
  }
  // The service's rules are untouched: its strict record refuses, its deep skip is limited.
  EXPECT_EQ(outcome<ClientStrict>(R"({"id":1,"Id":2})"), "ok");
  EXPECT_EQ(outcome<Lenient>("{\"x\":" + deep + ",\"id\":1}"),
            "x: recursion limit exceeded at line 1 column 132");
}

// Under the client's rules a short array names the first missing member without a default,
// an optional one included; the service counts to the first missing required one.
TEST(Record, ClientShortArraysNameTheFirstMissingMemberWithoutADefault) {
  struct Case {
    std::string text;
    std::string client;
    std::string service;
  };
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct Leading with 3 elements at line 1 column 2",
       "invalid length 0, expected struct Leading with 3 elements at line 1 column 2"},
      {"[null]", "invalid length 1, expected struct Leading with 3 elements at line 1 column 6",
       "invalid length 1, expected struct Leading with 3 elements at line 1 column 6"},
      {"[\"a\",2]", "invalid length 2, expected struct Leading with 3 elements at line 1 column 7",
       "invalid length 2, expected struct Leading with 3 elements at line 1 column 7"},
      {"[null,2,null]", "ok", "ok"},
  };
  for (const auto& c : cases) {
    auto client = read_json<Leading>(c.text, ErrorPaths::omit, ReadRules::client);
    EXPECT_EQ(client ? "ok" : client.error().text(), c.client) << c.text;
    auto service = read_json<Leading>(c.text);
    EXPECT_EQ(service ? "ok" : service.error().text(), c.service) << c.text;
  }
  EXPECT_EQ(client_outcome<Lenient>("[1]"),
            ".: invalid length 1, expected struct Lenient with 5 elements at line 1 column 3");
  EXPECT_EQ(client_outcome<Lenient>("[1,null]"), "ok");
}

TEST(Record, IntegerEdges) {
  struct Case {
    std::string id;
    std::string expect;
  };
  const Case cases[] = {
      {"18446744073709551615", "ok"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected u64"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64"},
      {"-0", "invalid type: floating point `-0.0`, expected u64"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {R"("5")", "invalid type: string \"5\", expected u64"},
      {"true", "invalid type: boolean `true`, expected u64"},
      {"[5]", "invalid type: sequence, expected u64"},
  };
  for (const auto& c : cases) {
    std::string text = "[" + c.id + ",null]";
    auto from_text = read_json<Strict>(text);
    std::string got = from_text ? "ok" : from_text.error().message;
    EXPECT_EQ(got, c.expect) << text;
    EXPECT_EQ(buffered_outcome<Strict>(text), c.expect) << text;
  }
  EXPECT_EQ(outcome<Strict>(R"({"id":1,"small":4294967296})"),
            "small: invalid value: integer `4294967296`, expected u32 at line 1 column 26");
}

TEST(Record, ByteArrays) {
  auto epoch = [](int count, int value = 1) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(value);
    return out + "]";
  };
  struct Case {
    std::string epoch;
    std::string from_text;
    std::string from_buffer;
  };
  const Case cases[] = {
      {epoch(16), "ok", "ok"},
      {epoch(16, 0), "ok", "ok"},
      {epoch(15), "invalid length 15, expected an array of length 16",
       "invalid length 15, expected an array of length 16"},
      {epoch(17), "trailing characters", "invalid length 17, expected 16 elements in sequence"},
      {epoch(16, 256), "invalid value: integer `256`, expected u8",
       "invalid value: integer `256`, expected u8"},
      {R"("0102")", "invalid type: string \"0102\", expected an array of length 16",
       "invalid type: string \"0102\", expected an array of length 16"},
  };
  for (const auto& c : cases) {
    std::string text = R"({"id":1,"epoch":)" + c.epoch + "}";
    auto r = read_json<Strict>(text);
    EXPECT_EQ(r ? "ok" : r.error().message, c.from_text) << c.epoch;
    EXPECT_EQ(buffered_outcome<Strict>(text), c.from_buffer) << c.epoch;
  }
  std::string long_array = epoch(256);
  EXPECT_EQ(buffered_outcome<Strict>(R"({"id":1,"epoch":)" + long_array + "}"),
            "invalid length 256, expected 16 elements in sequence");
}

TEST(Record, TooLongRecordArrays) {
  EXPECT_EQ(outcome<Strict>("[1,null,[],null,3,4]"), ".: trailing characters at line 1 column 19");
  EXPECT_EQ(buffered_outcome<Strict>("[1,null,[],null,3,4]"),
            "invalid length 6, expected 5 elements in sequence");
  EXPECT_EQ(buffered_outcome<Strict>("[1,null]"), "ok");
}

TEST(TaggedEnum, PayloadBeforeTagReadsTheSame) {
  const std::pair<const char*, const char*> pairs[] = {
      {R"({"command":"sample","payload":{"id":4,"tags":["t"]}})",
       R"({"payload":{"id":4,"tags":["t"]},"command":"sample"})"},
      {R"({"command":"inline","payload":{"revision":7,"other":1}})",
       R"({"payload":{"revision":7,"other":1},"command":"inline"})"},
      {R"({"command":"stop","payload":null})", R"({"payload":null,"command":"stop"})"},
  };
  for (const auto& [tag_first, payload_first] : pairs) {
    auto a = read_json<Command>(tag_first);
    auto b = read_json<Command>(payload_first);
    ASSERT_TRUE(a.ok()) << a.error().text();
    ASSERT_TRUE(b.ok()) << b.error().text();
    EXPECT_EQ(a->value.index(), b->value.index());
    if (a->value.index() == 0) {
      EXPECT_EQ(static_cast<const Fields&>(std::get<0>(a->value)),
                static_cast<const Fields&>(std::get<0>(b->value)));
    }
    if (a->value.index() == 1) {
      EXPECT_EQ(std::get<1>(a->value).revision, std::get<1>(b->value).revision);
    }
  }
}

TEST(TaggedEnum, EnvelopeRules) {
  struct Case {
    std::string text;
    std::string expect;
  };
  const Case cases[] = {
      {R"({"command":"stop"})", "ok"},
      {R"({"command":{"stop":null}})", "ok"},
      {R"(["inline",{"revision":1}])", "ok"},
      {R"({"x":[1],"command":"stop","y":2})", "ok"},
      {R"({"payload":{"id":1}})", ".: missing field `command` at line 1 column 20"},
      {R"({"command":"inline"})", ".: missing field `payload` at line 1 column 20"},
      {R"({"command":"Stop"})",
       "command: unknown variant `Stop`, expected one of `sample`, `inline`, `stop` at line 1 "
       "column 17"},
      {R"({"command":"stop","payload":{"now":true}})",
       "payload: invalid type: map, expected unit variant Command::Stop at line 1 column 29"},
      {R"({"command":"inline","payload":[1]})",
       "payload: invalid type: sequence, expected struct variant Command::Inline at line 1 "
       "column 31"},
      {R"({"payload":[1],"command":"inline"})",
       ".: invalid type: sequence, expected struct variant Command::Inline at line 1 "
       "column 34"},
      {R"({"command":"stop","command":"stop"})",
       ".: duplicate field `command` at line 1 column 27"},
      {R"({"payload":1,"payload":1})", ".: duplicate field `payload` at line 1 column 22"},
      {R"({"command":"sample","payload":{"id":1,"tags":[1]}})",
       "payload.tags[0]: invalid type: integer `1`, expected a string at line 1 column 47"},
      {R"({"payload":{"id":1,"tags":[1]},"command":"sample"})",
       ".: invalid type: integer `1`, expected a string at line 1 column 50"},
      {R"("stop")",
       ".: invalid type: string \"stop\", expected adjacently tagged enum Command at line "
       "1 column 6"},
      {R"(["inline"])",
       ".: invalid length 1, expected adjacently tagged enum Command at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Command>(c.text), c.expect) << c.text;
}

}  // namespace
}  // namespace quorvan::base::json
