// The Install Resume service's stop codes by how its run ended, and the words a starter reads
// back out of them.

#include "quorvan_migration/recovery/install_resume_codes.hpp"

#include <gtest/gtest.h>

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;
using Outcome = base::Result<std::uint8_t, MigrationError>;

TEST(InstallResumeStopCode, EachEndHasItsCode) {
  const CurrentFailure none{};
  // The code 0x10020 is wider than 16 bits, so the table shows that only its low half, 0x0020, is
  // kept.
  const CurrentFailure stage5{1, 5, 0x10020};
  const CurrentFailure stage0{1, 0, 7};
  const MigrationError pending = MigrationError::plain(Variant::PendingOperation);
  const MigrationError absent = MigrationError::contract_absent("x");
  const MigrationError native = MigrationError::native("OpenServiceW", 0x12345);
  // A failed run gives 0x20 plus the error's index in the top byte. PendingOperation is index 4,
  // so stage 5 with 0x10020 gives 0x24050020; stage 0 adds nothing, and Binding ignores the stage.
  // For Native the next byte is the folded tag, followed by the low 16 bits of the code. A refused
  // authorization outranks all of this and gives 21.
  const struct {
    std::string_view what;
    Outcome outcome;
    bool refused;
    CurrentFailure failure;
    ResumeStopCode code;
  } cases[] = {
      {"committed", std::uint8_t{8}, false, none, {0, 0}},
      {"restart", std::uint8_t{2}, false, none, {0, 0}},
      {"nothing to do", std::uint8_t{255}, false, none, {0, 0}},
      {"short", std::uint8_t{5}, false, none, {1066, 20}},
      {"authorization refused wins", base::fail(pending), true, stage5, {1066, 21}},
      {"pending at a stage", base::fail(pending), false, stage5, {1066, 0x24050020}},
      {"pending at stage 0", base::fail(pending), false, stage0, {1066, 0x24000000}},
      {"pending without a record", base::fail(pending), false, none, {1066, 0x24000000}},
      {"binding", base::fail(MigrationError::Binding), false, stage5, {1066, 0x26000000}},
      {"transport",
       base::fail(MigrationError::plain(Variant::Transport)),
       false,
       none,
       {1066, 0x30000000}},
      {"contract absent",
       base::fail(absent),
       false,
       none,
       {1066, 0x31000000u | (std::uint32_t{fold_tag("x")} << 16)}},
      {"native",
       base::fail(native),
       false,
       none,
       {1066, 0x32000000u | (std::uint32_t{fold_tag("OpenServiceW")} << 16) | 0x2345u}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install_resume_stop_code(c.outcome, c.refused, c.failure), c.code) << c.what;
  }
}

// Folding joins the four hash bytes by exclusive or, so different names can share a tag. It hints
// at the call and does not identify it.
TEST(InstallResumeStopCode, TheTagFoldIsFnv1aOverItsFourBytes) {
  // FNV-1a of "" is the offset basis 0x811C9DC5: 0x81 ^ 0x1C ^ 0x9D ^ 0xC5.
  EXPECT_EQ(fold_tag(""), 0x81 ^ 0x1C ^ 0x9D ^ 0xC5);
  // FNV-1a of "a" is 0xE40C292C.
  EXPECT_EQ(fold_tag("a"), 0xE4 ^ 0x0C ^ 0x29 ^ 0x2C);
}

TEST(InstallResumeExitDetail, NamesTheKindOrThePrecommitStage) {
  // Reading back starts from the top byte: 0x2F is index 15 and 0x32 is index 18, the last kind,
  // so 0x33 has no words. A stage without a name falls back to the kind. The small codes 20 and 21
  // and a clean 0 lie outside the range and give nothing.
  const struct {
    std::uint32_t code;
    std::optional<std::string> detail;
  } cases[] = {
      {0x2F000000, "host_refused_Authorization"},
      {0x24050020, "route_precommit_observer_enrollment"},
      {0x24000000, "host_refused_PendingOperation"},
      {0x240C0001, "host_refused_PendingOperation"},  // stage 12 has no name
      {0x20000000, "host_refused_UnsupportedOrigin"},
      {0x32AB0005, "host_refused_Native"},
      {0x33000000, std::nullopt},  // index 19
      {0x40000000, std::nullopt},
      {20, std::nullopt},
      {21, std::nullopt},
      {0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install_resume_exit_detail(c.code), c.detail) << std::hex << c.code;
  }
}

}  // namespace
}  // namespace quorvan::migration
