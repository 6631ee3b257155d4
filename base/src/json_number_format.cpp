#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "base/json/number_format.hpp"

namespace quorvan::base::json {
namespace {

// Lays out shortest digits the way the writer prints floats. `limit` is the largest decimal
// point position still printed in plain notation (16 for doubles, 13 for floats).
template <class F>
std::string format_shortest(F value, int limit, int small_limit) {
  std::string out;
  if (value < 0 || (value == 0 && std::signbit(value))) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0) return out + "0.0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  int length = static_cast<int>(digits.size());
  int k = exponent - (length - 1);
  int kk = length + k;  // position of the decimal point
  if (k >= 0 && kk <= limit) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= limit) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > small_limit && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string format_f64(double value) {
  return format_shortest(value, 16, -5);
}

std::string format_f32(float value) {
  return format_shortest(value, 13, -6);
}

}  // namespace quorvan::base::json
