#include <charconv>
#include <cmath>

#include "base/json/number_format.hpp"
#include "base/json/optional_text.hpp"
#include "base/json/writer.hpp"

namespace quorvan::base::json {

void append_json_string_or_null(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Runs of characters that need no escape are copied whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0f]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

std::size_t json_string_size(std::string_view text) {
  std::size_t size = text.size() + 2;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    bool short_form = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' ||
                      c == '\r' || c == '\t';
    size += short_form ? 1 : 5;
  }
  return size;
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) put(',');
    has_items_.back() = true;
  }
}

void Writer::begin_object() {
  before_value();
  put('{');
  has_items_.push_back(false);
}

void Writer::end_object() {
  put('}');
  has_items_.pop_back();
}

void Writer::begin_array() {
  before_value();
  put('[');
  has_items_.push_back(false);
}

void Writer::end_array() {
  put(']');
  has_items_.pop_back();
}

void Writer::key(std::string_view name) {
  before_value();
  if (counting_) {
    counted_ += json_string_size(name) + 1;
  } else {
    append_json_string(out_, name);
    out_.push_back(':');
  }
  after_key_ = true;
}

void Writer::null() {
  before_value();
  put("null");
}

void Writer::boolean(bool value) {
  before_value();
  put(value ? "true" : "false");
}

// Integers go straight into the output: these writers run once per number of a reply.
void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void Writer::signed_integer(std::int64_t value) {
  before_value();
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void Writer::floating(double value) {
  before_value();
  put(std::isfinite(value) ? format_f64(value) : "null");
}

void Writer::floating32(float value) {
  before_value();
  put(std::isfinite(value) ? format_f32(value) : "null");
}

void Writer::string(std::string_view value) {
  before_value();
  if (counting_) {
    counted_ += json_string_size(value);
  } else {
    append_json_string(out_, value);
  }
}

void Writer::value(const Value& v) {
  write_document(*this, v);
}

}  // namespace quorvan::base::json
