/*
 * Checks which of an IoError's code, native status and text its display() and debug() strings are
 * built from, and how an errno value is turned into such an error.
 */
#include "platform/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace quorvan::platform {
namespace {

TEST(IoError, ShowsItsCodeElseItsStatusElseItsText) {
  struct Case {
    const char* what;
    IoError error;
    const char* display;
    const char* debug;
  };
  // Kind and text are set as well, yet neither may show: code 121 alone decides both strings.
  IoError coded_with_text{IoErrorKind::timed_out, "request pipe deadline", 121u};
  // The status case prints one number in two bases: 0xc0000034 in display() is 3221225524 in
  // debug().
  const Case cases[] = {
      {"windows code", IoError::windows(5), "Access is denied. (os error 5)",
       "Os { code: 5, message: \"Access is denied.\" }"},
      {"a code wins over the text", coded_with_text,
       "The semaphore timeout period has expired. (os error 121)",
       "Os { code: 121, message: \"The semaphore timeout period has expired.\" }"},
      {"ntstatus", IoError::native({"NtOpen", 0xC0000034u}),
       "NtOpen failed with NTSTATUS 0xc0000034",
       "Custom { error: NativeStatus { operation: \"NtOpen\", ntstatus: 3221225524 } }"},
      {"text only", IoError::other("deadline has elapsed"), "deadline has elapsed",
       "Custom { error: \"deadline has elapsed\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display) << c.what;
    EXPECT_EQ(c.error.debug(), c.debug) << c.what;
  }
}

TEST(IoError, ASystemCallFailureKeepsItsTextAndTheNearestCode) {
  const IoError error = IoError::from_errno(EACCES);
  EXPECT_EQ(error.kind, IoErrorKind::other);
  // The system's own text is kept in the field, although display() takes its wording from code 5.
  EXPECT_EQ(error.text, std::strerror(EACCES));
  EXPECT_EQ(error.windows_error, std::optional<std::uint32_t>(5u));
  EXPECT_FALSE(error.native_status.has_value());
  EXPECT_EQ(error.display(), "Access is denied. (os error 5)");
}

}  // namespace
}  // namespace quorvan::platform
