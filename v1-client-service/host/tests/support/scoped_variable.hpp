#pragma once

// An environment variable of this test process, set for the programs it starts (the service
// manager passes its own environment on to the services it runs), and cleared again.

#include <cstdlib>
#include <string>

namespace quorvan::test {

class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() { ::unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
};

}  // namespace quorvan::test
