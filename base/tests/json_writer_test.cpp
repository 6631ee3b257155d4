/*
 * Pins the text of JSON output at three levels: numbers formatted alone, calls made by hand on a
 * Writer, and records written through their RecordTraits. The field lists in the two
 * specialisations drive write_json, read_json and json_size alike. The specialisations stand
 * between two unnamed namespaces because they must be declared in a namespace that encloses the
 * primary template, and before the first use that would instantiate them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "base/json/number_format.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace quorvan::base::json {
namespace {

TEST(NumberFormat, ShortestRoundTripText) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole values keep a trailing ".0" and negative zero keeps its sign. The sixteen digits of
  // 1234567890123456.0 are still written plainly, while 1e16 takes an exponent.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1000.0, "1000.0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {0.001234, "0.001234"},
      {1e-7, "1e-7"},
      {1e16, "1e16"},
      {1234567890123456.0, "1234567890123456.0"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {1e300, "1e300"},
      {-1.5e-300, "-1.5e-300"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
  // Formatting this as a double would show the float's rounding error, 0.10000000149011612, so the
  // shortest text has to be found at single precision.
  EXPECT_EQ(format_f32(0.1f), "0.1");
  EXPECT_EQ(format_f32(1e13f), "1e13");
}

TEST(Writer, CompactWithEscapesAndOrder) {
  Writer w;
  w.begin_object();
  w.key("b");
  // The space after \x01 ends the hex escape. The two bytes of the accented letter and the slash
  // pass through unescaped.
  w.string("quote\" back\\ nl\n tab\t ctl\x01 uni\xc3\xa9 slash/");
  w.key("a");
  w.begin_array();
  w.unsigned_integer(18446744073709551615u);
  w.signed_integer(-5);
  w.floating(2.5);
  // JSON has no form for NaN or infinity, so both come out as null.
  w.floating(std::numeric_limits<double>::quiet_NaN());
  w.floating(std::numeric_limits<double>::infinity());
  w.boolean(true);
  w.null();
  w.begin_object();
  w.end_object();
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\"b\":\"quote\\\" back\\\\ nl\\n tab\\t ctl\\u0001 uni\xc3\xa9 slash/\","
            "\"a\":[18446744073709551615,-5,2.5,null,null,true,null,{}]}");
}

struct Inner {
  std::uint32_t n = 0;
};
struct Outer {
  std::string name;
  std::optional<std::uint64_t> kept;
  std::optional<std::uint64_t> left_out;
  std::vector<Inner> items;
  std::array<std::uint8_t, 2> bytes{};
  std::map<std::string, bool> flags;
};

}  // namespace

template <>
struct RecordTraits<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{required("n", &Inner::n)};
};
template <>
struct RecordTraits<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // Keys are written in this order. An empty kept still writes null, while an empty left_out drops
  // its key.
  static constexpr auto fields = std::tuple{
      required("name", &Outer::name),
      optional("kept", &Outer::kept),
      omitted_when_absent("left_out", &Outer::left_out),
      required("items", &Outer::items),
      required("bytes", &Outer::bytes),
      required("flags", &Outer::flags),
  };
};

namespace {

TEST(RecordWriter, KeysInDeclarationOrderAndAbsentMembers) {
  // The flags are given with z first, but std::map iterates in key order, so a is written first.
  Outer o{"x", std::nullopt, std::nullopt, {{1}, {2}}, {0, 255}, {{"z", true}, {"a", false}}};
  std::string text = write_json(o);
  EXPECT_EQ(text, R"({"name":"x","kept":null,"items":[{"n":1},{"n":2}],"bytes":[0,255],)"
                  R"("flags":{"a":false,"z":true}})");
  o.left_out = 7;
  text = write_json(o);
  EXPECT_NE(text.find(R"("kept":null,"left_out":7,)"), std::string::npos) << text;
  // What is written reads back to the same members.
  auto back = read_json<Outer>(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->left_out, 7u);
  EXPECT_EQ(back->flags.size(), 2u);
  EXPECT_EQ(back->items[1].n, 2u);
}

// A size counted without writing is the size of what is written.
TEST(RecordWriter, CountedSizeIsTheWrittenSize) {
  const Outer cases[] = {
      {},
      {"x", 1, 2, {{1}, {4000000000u}}, {0, 255}, {{"z", true}, {"a", false}}},
      {"quote\" back\\ nl\n tab\t ctl\x01 \x1f uni\xc3\xa9", std::nullopt, 0, {}, {}, {{"\b\f\r", true}}},
  };
  for (const auto& o : cases) EXPECT_EQ(json_size(o), write_json(o).size()) << write_json(o);
  const std::vector<double> floats = {0.1, -0.0, 1e300, 5e-324, std::nan("")};
  EXPECT_EQ(json_size(floats), write_json(floats).size());
}

}  // namespace
}  // namespace quorvan::base::json
