#pragma once

// A virtual X display of the test's own: Xvfb on a display number no other server on the machine
// holds, named in DISPLAY for the test's scope, ended with the object.

#include <sys/types.h>

#include <string>

#include "testing/machine/scoped_environment.hpp"

namespace quorvan::test {

class XvfbDisplay {
 public:
  XvfbDisplay();
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;
  // ":<n>", empty when the server did not start.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
  testing::ScopedEnvironment environment_;
};

}  // namespace quorvan::test
