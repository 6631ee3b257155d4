#include "quorvan_enrollment/enrollment/binding.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvan::quorvan_enrollment {
namespace {

api_types::InstallationBinding good() {
  api_types::InstallationBinding binding;
  binding.account = "acct_" + std::string(31, 'a') + "9";
  binding.device = std::string(63, 'f') + "0";
  binding.registered_device = "01234567-89ab-cdef-0123-456789abcdef";
  binding.installation[15] = 1;
  binding.generation = 1;
  return binding;
}

TEST(ValidateEnrollmentBinding, EachRule) {
  using Edit = std::function<void(api_types::InstallationBinding&)>;
  struct Case {
    const char* what;
    Edit edit;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"good", [](auto&) {}, true},
      {"account upper hex", [](auto& b) { b.account = "acct_" + std::string(32, 'A'); }, false},
      {"account short", [](auto& b) { b.account = "acct_" + std::string(31, 'a'); }, false},
      {"account long", [](auto& b) { b.account = "acct_" + std::string(33, 'a'); }, false},
      {"account prefix", [](auto& b) { b.account = "acct-" + std::string(32, 'a'); }, false},
      {"account non-hex", [](auto& b) { b.account = "acct_" + std::string(31, 'a') + "g"; }, false},
      {"device upper", [](auto& b) { b.device = std::string(64, 'A'); }, false},
      {"device 63", [](auto& b) { b.device = std::string(63, 'a'); }, false},
      {"device 65", [](auto& b) { b.device = std::string(65, 'a'); }, false},
      {"uuid nil", [](auto& b) { b.registered_device = "00000000-0000-0000-0000-000000000000"; },
       false},
      {"uuid one digit",
       [](auto& b) { b.registered_device = "00000000-0000-0000-0000-000000000001"; }, true},
      {"uuid upper", [](auto& b) { b.registered_device = "01234567-89AB-cdef-0123-456789abcdef"; },
       false},
      {"uuid hyphen moved",
       [](auto& b) { b.registered_device = "0123456-789ab-cdef-0123-456789abcdef"; }, false},
      {"uuid no hyphens", [](auto& b) { b.registered_device = std::string(36, 'a'); }, false},
      {"uuid braces", [](auto& b) { b.registered_device = "{1234567-89ab-cdef-0123-456789abcde}"; },
       false},
      {"installation zero", [](auto& b) { b.installation = {}; }, false},
      {"installation first byte",
       [](auto& b) {
         b.installation = {};
         b.installation[0] = 0x80;
       },
       true},
      {"generation zero", [](auto& b) { b.generation = 0; }, false},
      {"generation signed max", [](auto& b) { b.generation = 9'223'372'036'854'775'807u; }, true},
      {"generation above signed", [](auto& b) { b.generation = 9'223'372'036'854'775'808u; },
       false},
  };
  for (const Case& c : cases) {
    api_types::InstallationBinding binding = good();
    c.edit(binding);
    base::Status status = validate_enrollment_binding(binding);
    EXPECT_EQ(status.ok(), c.ok) << c.what;
    if (!status.ok()) {
      EXPECT_EQ(status.error().message, "enrollment binding") << c.what;
    }
  }
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
