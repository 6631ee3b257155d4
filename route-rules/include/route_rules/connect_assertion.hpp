#pragma once

// The sign-in's connect assertion: three parts separated by ".", the tag "v1e1", a payload and a
// third part that is not read here. The payload is unpadded base64url of a JSON object whose
// "sub" names the account the sign-in belongs to. The client reads it to bind its installation
// answer to that account; the route service reads it to know whose session it opens.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvan::route_rules {

// The payload's "sub", unchecked: "installation assertion shape" when the text is not three parts
// with "v1e1" first, "installation assertion refused" when the payload is not unpadded base64url
// of one JSON object with a plain "sub" string. The decoded payload is wiped before it is freed.
base::Result<std::string> read_assertion_subject(std::string_view assertion);

}  // namespace quorvan::route_rules
