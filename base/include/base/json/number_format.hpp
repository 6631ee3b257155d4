#pragma once

#include <string>

namespace quorvan::base::json {

// The shortest decimal text that reads back as the same double: plain notation for moderate
// exponents ("1000.0", "0.001234"), scientific otherwise ("1e-7", "1.8446744073709552e19").
// Only finite values.
std::string format_f64(double value);

// The same for single precision.
std::string format_f32(float value);

}  // namespace quorvan::base::json
