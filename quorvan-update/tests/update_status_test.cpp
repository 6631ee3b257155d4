// "status.json": its exact layout, the one reader's rules, and a replace that never leaves a
// half-written or foreign file behind.

#include "quorvan_update/update_status.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/security/caller_identity.hpp"
#include "platform/files/file_io.hpp"
#include "platform/files/file_security.hpp"
#include "testing/machine/temporary_directory.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;

// Tests status.json in two layers: format_status and parse_status on plain strings, then
// write_status and read_status on a temporary folder. This sample sets every field except message,
// so a test can change one field and compare whole Status values, and a lost field shows up. After
// a write the folder's entries are counted as well, because a replace must leave nothing beside
// status.json, even when it fails halfway.
Status ready_status() {
  Status s;
  s.phase = UpdatePhase::ready;
  s.channel = Channel::beta;
  s.installed = "1.0.11";
  s.available = "1.1.0-beta.1";
  s.notes_url = "https://download.quorvan.com/notes/1.1.0";
  s.received = 1024;
  s.total = 1024;
  s.checked_at = 1'800'000'000;
  s.apply_requested = true;
  return s;
}

// Counts entries of any kind without going into subfolders, so 1 means that status.json is alone.
std::size_t files_in(const fs::path& folder) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(UpdateStatus, WrittenOneFieldALineInDeclaredOrder) {
  // Pinned to the byte: optional fields without a value are written as null rather than left out,
  // and no newline follows the last brace.
  EXPECT_EQ(format_status(ready_status()),
            "{\n"
            "  \"phase\": \"ready\",\n"
            "  \"channel\": \"beta\",\n"
            "  \"installed\": \"1.0.11\",\n"
            "  \"available\": \"1.1.0-beta.1\",\n"
            "  \"notes_url\": \"https://download.quorvan.com/notes/1.1.0\",\n"
            "  \"received\": 1024,\n"
            "  \"total\": 1024,\n"
            "  \"checked_at\": 1800000000,\n"
            "  \"message\": null,\n"
            "  \"apply_requested\": true\n"
            "}");
  Status with_message;
  with_message.installed = "1.0.0";
  // The quotes have to be escaped and the two-byte UTF-8 letter kept whole for the round trip to
  // match.
  with_message.message = "The update installs after you quit Quorvan. \"\xc3\xa9\"";
  auto back = parse_status(format_status(with_message));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back.value(), with_message);
}

TEST(UpdateStatus, TheReadersRules) {
  // The three required fields, without the closing brace, so that each case can add to the object
  // or end it.
  const std::string least = R"({"phase":"idle","channel":"stable","installed":"1.0.0")";
  const struct {
    std::string text;
    std::string expected;  // "ok" or the start of the error
  } cases[] = {
      {least + "}", "ok"},
      {least + R"(,"checked_at":null})", "ok"},
      {least + R"(,"received":null})", "invalid type: null, expected u64"},
      {least + R"(,"future":{"a":[1,2]}})", "ok"},
      {least + R"(,"phase":"idle"})", "duplicate field `phase`"},
      {R"({"phase":"Idle","channel":"stable","installed":"1.0.0"})", "unknown variant `Idle`"},
      {R"({"channel":"stable","installed":"1.0.0"})", "missing field `phase`"},
      {R"({"phase":"idle","installed":"1.0.0"})", "missing field `channel`"},
      {R"({"phase":"idle","channel":"stable"})", "missing field `installed`"},
      {least + "} \r\n\t", "ok"},
      {least + "}x", "trailing characters"},
      {"", "EOF while parsing a value"},
      {R"(["waiting_for_idle","beta","1.0.0"])", "ok"},
      {R"(["ready","beta","1.0.0","1.1.0",null,5,10,null,null,true])", "ok"},
      {R"(["ready","beta"])", "invalid length 2"},
  };
  // Null is accepted for the optional checked_at but not for the number received. Unknown fields
  // are skipped, while a known field given twice is an error. An array is read by position and
  // needs at least the three required values, so two give "invalid length 2".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_status(c.text);
    const std::string got = read.ok() ? "ok" : read.error().message;
    // Only the start of the message is compared; substr shortens itself if the message is shorter,
    // and the full text is printed on a mismatch.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
  }
  const Status defaults = parse_status(least + "}").value();
  EXPECT_EQ(defaults.received, 0u);
  EXPECT_EQ(defaults.total, 0u);
  EXPECT_FALSE(defaults.apply_requested);
  // One check for four optional fields: it fails if any of them has a value.
  EXPECT_FALSE(defaults.available || defaults.notes_url || defaults.checked_at || defaults.message);
  EXPECT_EQ(parse_status(R"(["waiting_for_idle","beta","1.0.0"])").value().phase,
            UpdatePhase::waiting_for_idle);
}

TEST(UpdateStatus, TheFileIsReadUpTo16384Bytes) {
  testing::TemporaryDirectory updates;
  std::string text = format_status(ready_status());
  // Whitespace after the object is allowed, so padding reaches the limit exactly without changing
  // what is read.
  text.resize(kMostStatusBytes, ' ');
  updates.put("status.json", text);
  auto read = read_status(updates.path());
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read.value(), ready_status());
  // One byte more is refused for its size, although the content would still parse.
  updates.put("status.json", text + " ");
  EXPECT_EQ(read_status(updates.path()).error().message, "updater status too large");
  fs::remove(updates.path() / "status.json");
  // A missing file is an error, not a default status.
  EXPECT_FALSE(read_status(updates.path()).ok());
}

TEST(UpdateStatus, AWriteReplacesTheFileWholeAndSecuresIt) {
  testing::TemporaryDirectory updates;
  ASSERT_TRUE(write_status(updates.path(), ready_status()).ok());
  // A reader holding the file open does not hold up the next replace.
  std::ifstream reader(updates.path() / "status.json");
  Status next = ready_status();
  next.phase = UpdatePhase::installing;
  auto written = write_status(updates.path(), next);
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(read_status(updates.path()).value(), next);
  // Nothing but the new file remains, so no temporary file is left behind.
  EXPECT_EQ(files_in(updates.path()), 1u);

  platform::FileHandle file(::open((updates.path() / "status.json").c_str(), O_RDONLY | O_CLOEXEC));
  auto security = platform::query_file_security(file);
  ASSERT_TRUE(security.ok());
  EXPECT_TRUE(security.value().dacl_protected);
  // Both sides go through the same formatter, so only real differences count. The list gives full
  // access to the system, administrators and the owner, and read access to users; "P" keeps
  // inherited entries out.
  EXPECT_EQ(platform::object_security_to_sddl(security.value()),
            platform::object_security_to_sddl(
                platform::object_security_from_sddl(
                    "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;S-1-3-4)(A;;FR;;;BU)", 1)
                    .value()));
}

TEST(UpdateStatus, AFailedWriteLeavesThePreviousFileAlone) {
  testing::TemporaryDirectory updates;
  ASSERT_TRUE(write_status(updates.path(), ready_status()).ok());
  Status huge = ready_status();
  // The message alone fills the limit, so with the other fields the text is certain to exceed it.
  huge.message = std::string(kMostStatusBytes, 'x');
  EXPECT_EQ(write_status(updates.path(), huge).error().message, "updater status too large");
  for (std::uint64_t step = 1; step <= 3; ++step) {  // the write, the flush, the rename
    SCOPED_TRACE(step);
    platform::arm_file_fault(platform::FileFault{step});
    Status next = ready_status();
    next.phase = UpdatePhase::failed;
    EXPECT_FALSE(write_status(updates.path(), next).ok());
    // Disarmed before the reads below, so that the fault cannot strike them or a later round.
    platform::arm_file_fault(std::nullopt);
    EXPECT_EQ(read_status(updates.path()).value(), ready_status());
    // Holds for the failed rename too: the new file written by then must have been removed.
    EXPECT_EQ(files_in(updates.path()), 1u);
  }
}

}  // namespace
}  // namespace quorvan::quorvan_update
