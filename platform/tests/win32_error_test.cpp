#include "platform/win32_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace quorvan::platform {
namespace {

TEST(Win32Error, DisplaysSystemTextWithCode) {
  struct Case {
    std::uint32_t code;
    const char* display;
  };
  const Case cases[] = {
      {1063, "The service process could not connect to the service controller. (os error 1063)"},
      {5, "Access is denied. (os error 5)"},
      {1066, "The service has returned a service-specific error code. (os error 1066)"},
      {120, "This function is not supported on this system. (os error 120)"},
      {1502, "The event log file is full. (os error 1502)"},
      {231, "All pipe instances are busy. (os error 231)"},
      {1368,
       "Unable to impersonate using a named pipe until data has been read from that pipe. (os "
       "error 1368)"},
      {206, "The filename or extension is too long. (os error 206)"},
      {4242, "Unknown error (os error 4242)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Win32Error{c.code}.display(), c.display) << c.code;
}

TEST(Win32Error, MapsErrnoToNearestCode) {
  const std::pair<int, std::uint32_t> cases[] = {{ENOENT, 2},   {EACCES, 5},          {ENOSPC, 112},
                                                 {EEXIST, 183}, {ECONNREFUSED, 1722}, {EIO, 31}};
  for (auto [error, code] : cases) EXPECT_EQ(win32_from_errno(error), code) << error;
}

}  // namespace
}  // namespace quorvan::platform
