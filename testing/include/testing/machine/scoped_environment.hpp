#pragma once

// Sets or clears process environment variables for one scope and puts back, on leaving it,
// what each held before. Tests run one to a process, so what a scope sets is seen by that
// test alone.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvan::testing {

class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  ScopedEnvironment& set(const std::string& name, const std::string& value);
  ScopedEnvironment& unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quorvan::testing
