/*
 * Pins the JSON written for records with omitted fields, string enums, internally tagged variants
 * and trees, and the full message when input is refused. The record and enum types sit in an
 * unnamed namespace, their traits in the enclosing one, and the tests use both. Many cases go
 * round: text is read and the result written again, so comparing strings stands in for comparing
 * records, which define no equality.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/tree.hpp"

namespace quorvan::base::json {
namespace {

enum class Colour : std::uint8_t { red, dark_blue };

// The cases below initialise this by position, so a change in member order must be carried into
// them.
struct Sparse {
  std::int64_t offset = 0;
  std::vector<std::string> tags;
  bool flag = false;
  std::map<std::string, std::uint8_t> counts;
  std::string label;
  std::optional<Colour> colour;
};

// Carries no fields and has no RecordTraits here, so its written form is the tag alone.
struct Unit : UnitVariant {};
struct Sized {
  std::uint32_t size = 0;
};
struct Shape {
  std::variant<Unit, Sized> value;
};

}  // namespace

template <>
struct StringEnumTraits<Colour> {
  static constexpr std::string_view name = "Colour";
  // Matched to the enumerators by position: red is 0 and dark_blue is 1, so a new enumerator needs
  // its name at the same place.
  static constexpr std::array<std::string_view, 2> names = {"red", "dark_blue"};
};

template <>
struct RecordTraits<Sparse> {
  static constexpr std::string_view name = "Sparse";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // A required field is written even at zero, so an all-default record gives {"offset":0}. Each
  // other field has its own condition for leaving out the key.
  static constexpr auto fields = std::tuple{
      required("offset", &Sparse::offset),         omitted_when_empty("tags", &Sparse::tags),
      omitted_when_false("flag", &Sparse::flag),   omitted_when_empty("counts", &Sparse::counts),
      omitted_when_empty("label", &Sparse::label), omitted_when_absent("colour", &Sparse::colour),
  };
};

template <>
struct RecordTraits<Sized> {
  static constexpr std::string_view name = "Sized";
  // The payload's fields share one object with the tag, as in {"kind":"sized","size":7}, rather
  // than being nested under a key.
  static constexpr RecordShape shape = RecordShape::variant_payload;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{required("size", &Sized::size)};
};

template <>
struct InternalTagTraits<Shape> {
  static constexpr std::string_view name = "Shape";
  static constexpr std::string_view tag_key = "kind";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // Entries follow the order of the alternatives in the std::variant. The first string of each
  // pair is the tag value found in the JSON.
  static constexpr std::array<VariantName, 2> variants = {{{"unit", "Unit"}, {"sized", "Sized"}}};
};

namespace {

TEST(WrittenForms, OmissionsSignedIntegersAndTextEnums) {
  struct Case {
    Sparse record;
    const char* text;
  };
  // The lowest 64-bit integer is spelled as a subtraction because 9223372036854775808 does not fit
  // a signed 64-bit literal. In the last case red has the value 0 but is still written, since
  // omission depends on the optional being empty, not on what it holds.
  const Case cases[] = {
      {{}, R"({"offset":0})"},
      {{-9223372036854775807 - 1, {"a"}, true, {{"z", 1}, {"b", 255}}, "l", Colour::dark_blue},
       R"({"offset":-9223372036854775808,"tags":["a"],"flag":true,"counts":{"b":255,"z":1},)"
       R"("label":"l","colour":"dark_blue"})"},
      {{9223372036854775807, {}, false, {}, "", Colour::red},
       R"({"offset":9223372036854775807,"colour":"red"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_json(c.record), c.text);
    auto back = read_json<Sparse>(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(write_json(*back), c.text);
  }
  struct Refusal {
    const char* text;
    const char* message;
  };
  // The column is that of the refused value's last character: ten characters precede the first
  // number and it has nineteen digits, giving 29. The null case shows that a field which may be
  // left out still does not accept null.
  const Refusal refusals[] = {
      {R"({"offset":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 29"},
      {R"({"offset":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 13"},
      {R"({"offset":0,"colour":"blue"})",
       "unknown variant `blue`, expected `red` or `dark_blue` at line 1 column 27"},
      {R"({"offset":0,"flag":null})", "invalid type: null, expected a boolean at line 1 column 23"},
  };
  for (const auto& r : refusals) {
    auto result = read_json<Sparse>(r.text);
    ASSERT_FALSE(result.ok()) << r.text;
    EXPECT_EQ(result.error().text(), r.message);
  }
}

TEST(WrittenForms, InternallyTaggedEnumTagFirstAnyOrderIn) {
  EXPECT_EQ(write_json(Shape{Unit{}}), R"({"kind":"unit"})");
  EXPECT_EQ(write_json(Shape{Sized{7}}), R"({"kind":"sized","size":7})");
  struct Case {
    const char* text;
    const char* result;  // written again, or the refusal
  };
  // The tag may follow the payload on input but is written first. Refusals inside an object give
  // the column of its closing brace, so the unknown variant is reported at 16, the length of the
  // text, and not at the value. A repeated tag is refused even when both values agree.
  const Case cases[] = {
      {R"({"size":3,"kind":"sized"})", R"({"kind":"sized","size":3})"},
      {R"({"kind":"unit"})", R"({"kind":"unit"})"},
      {R"({"kind":"sized"})", "missing field `size` at line 1 column 16"},
      {R"({"size":3})", "missing field `kind` at line 1 column 10"},
      {R"({"kind":"unit","kind":"unit"})", "duplicate field `kind` at line 1 column 29"},
      {R"({"kind":"round"})",
       "unknown variant `round`, expected `unit` or `sized` at line 1 column 16"},
      {R"({"kind":"unit","size":1})", "unknown field `size`, expected `kind` at line 1 column 24"},
      {R"({"kind":1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 10"},
      {R"([1])",
       "invalid type: sequence, expected internally tagged enum Shape at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = read_json<Shape>(c.text);
    EXPECT_EQ(r.ok() ? write_json(*r) : r.error().text(), c.result) << c.text;
  }
}

TEST(WrittenForms, TreeObjectsKeepKeysAscendingAndUnique) {
  Tree t = Tree::object();
  t.insert("b", Tree::of_unsigned(1));
  // Keys are ordered by byte value, so "B" (0x42) comes before "a" (0x61).
  t.insert("B", Tree::of_signed(-2));
  t.insert("a", Tree::array());
  t.insert("b", Tree::of_string("again"));
  EXPECT_EQ(write_json(t), R"({"B":-2,"a":[],"b":"again"})");
  // The repeated key keeps its last value, so the nested object first read under "z" is dropped.
  auto read = read_json<Tree>(R"({"z":{"y":1,"x":[true,null,2.5]},"a":0,"z":3})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(write_json(*read), R"({"a":0,"z":3})");
  // The output string already holds text, which append_json must leave in place.
  std::string out = "[1,";
  append_json(out, Tree::of_bool(false));
  EXPECT_EQ(out, "[1,false");
}

// Keys ascending or descending, a large object reads into the same tree and writes in key order.
TEST(WrittenForms, LargeTreeObjectsInEitherKeyOrder) {
  constexpr int kKeys = 100000;
  // Zero padding makes text order equal number order: 42 becomes "k000042", whereas unpadded "k10"
  // would sort before "k9". The index must have at most six digits, or the unsigned subtraction
  // wraps.
  auto member = [](int i) {
    std::string digits = std::to_string(i);
    return "\"k" + std::string(6 - digits.size(), '0') + digits + "\":" + std::to_string(i);
  };
  std::string ascending = "{";
  std::string descending = "{";
  for (int i = 0; i < kKeys; ++i) {
    // The comma operator puts both appends under the one condition.
    if (i > 0) ascending += ',', descending += ',';
    ascending += member(i);
    descending += member(kKeys - 1 - i);
  }
  ascending += '}';
  descending += '}';
  auto up = read_json<Tree>(ascending);
  auto down = read_json<Tree>(descending);
  ASSERT_TRUE(up.ok());
  ASSERT_TRUE(down.ok());
  // Equality must not depend on the order in which keys arrived.
  EXPECT_TRUE(*up == *down);
  EXPECT_EQ(write_json(*up), ascending);
  EXPECT_EQ(write_json(*down), ascending);
}

}  // namespace
}  // namespace quorvan::base::json
