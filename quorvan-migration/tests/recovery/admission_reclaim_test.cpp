/*
 * Checks the admission reclaim request and result records byte for byte, then how a result is
 * judged beside the two stop codes that arrive with it. The helper result_of feeds both halves by
 * running an outcome and one fixed observation through the report builder. The table then pairs
 * that text with exit codes, and edits the report or its JSON for results that must be refused.
 * Refusals are told apart by error and by the current failure detail, which is shared state that
 * has to be cleared before each judgement.
 */
#include "quorvan_migration/recovery/admission_reclaim.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;

// The unset second callout flag is written as null between its neighbours, so the list keeps six
// places and a reader can still tell which one was unset.
Observed some_observed() {
  Observed seen;
  seen.provider_flags = 0x11;
  seen.sublayer_weight = 7;
  seen.callout_flags = {0x10000, std::nullopt, 0x10000, 0x10000, 0x10000, 0x10000};
  seen.filters = 6;
  seen.contexts = 1;
  seen.security = {"provider=O:SYD:(A;;GA;;;SY)"};
  return seen;
}

// A status and a refusal both convert to ReclaimOutcome at the call, so finished and refused ends
// take the same path and carry the same seen block.
std::string result_of(const ReclaimOutcome& outcome) {
  return base::json::write_json(build_admission_reclaim_report(outcome, some_observed()));
}

TEST(AdmissionReclaimRecords, TheRequestAndTheResultAreWrittenAsTheServiceReadsThem) {
  ReclaimRequest request;
  request.schema = std::string(kReclaimRequestSchema);
  request.installation[0] = 9;
  request.candidate[31] = 255;
  request.boot[15] = 1;
  const std::string text = encode_admission_reclaim_request(request);
  // A search that may only match at position 0 is a prefix test. It pins the schema as the first
  // key and id bytes as plain decimal numbers.
  EXPECT_EQ(text.rfind(R"({"schema":"quorvan-admission-reclaim-request/1","installation":[9,0,)", 0),
            0u)
      << text;
  EXPECT_EQ(text.find(' '), std::string::npos);
  auto read = parse_record_json<ReclaimRequest>(text);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), request);

  const std::string refused =
      result_of(ReclaimRefusal{"delete", "FwpmFilterDeleteByKey0.admission_reclaim", 5, true});
  // The whole text is compared, so key order counts too: 0x11 appears as 17 and 0x10000 as 65536.
  // The last piece needs the j delimiter because the security string itself contains a parenthesis
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(refused,
            R"({"schema":"quorvan-admission-reclaim-result/1","status":"refused","step":"delete",)"
            R"("operation":"FwpmFilterDeleteByKey0.admission_reclaim","code":5,"changed":true,)"
            R"("seen":{"provider_flags":17,"sublayer_weight":7,)"
            R"("callout_flags":[65536,null,65536,65536,65536,65536],"filters":6,"contexts":1,)"
            R"j("security":["provider=O:SYD:(A;;GA;;;SY)"]}})j");
  // A finished end has no failing step, and the record still holds the key with an empty string.
  auto finished = parse_record_json<Report>(result_of(ReclaimStatus::installation_mismatch));
  ASSERT_TRUE(finished.ok());
  EXPECT_EQ(finished->status, "installation_mismatch");
  EXPECT_EQ(finished->step, "");
  EXPECT_EQ(finished->seen, some_observed());
}

// A case with a status expects success. Without one, the error and detail are compared, and their
// defaults describe a result that is not believed at all.
struct Judged {
  const char* name;
  std::string result;
  std::uint32_t exit_code;
  std::uint32_t service_code;
  std::optional<ReclaimStatus> status;  // else the error below
  MigrationError error = MigrationError::Evidence;
  std::string detail = "successor_admission_reclaim_report";
};

TEST(AdmissionReclaimResult, OnlyAResultThatAgreesWithTheStopCodesIsBelieved) {
  const std::string reclaimed = result_of(ReclaimStatus::reclaimed);
  // Finished results need codes 0 and 0, refusals need 1066 and 1. A believed refusal becomes a
  // native error if it names a known call with a code, else an error chosen by its step.
  const std::vector<Judged> cases = {
      {"reclaimed", reclaimed, 0, 0, ReclaimStatus::reclaimed},
      {"absent", result_of(ReclaimStatus::already_absent), 0, 0, ReclaimStatus::already_absent},
      {"mismatch", result_of(ReclaimStatus::installation_mismatch), 0, 0,
       ReclaimStatus::installation_mismatch},
      {"reclaimed but stopped as refused", reclaimed, 1066, 1, std::nullopt},
      {"not written", reclaimed, 1066, 2, std::nullopt},
      {"other exit", reclaimed, 5, 0, std::nullopt},
      {"refused but stopped clean", result_of(ReclaimRefusal{"driver", "", 0, false}), 0, 0,
       std::nullopt},
      {"finished with a commit flag", [] {
         // Only a refusal may say that something was changed, so a finished report with the flag
         // set contradicts itself.
         auto report = build_admission_reclaim_report(ReclaimStatus::reclaimed, {});
         report.changed = true;
         return base::json::write_json(report);
       }(),
       0, 0, std::nullopt},
      {"call failed", result_of(ReclaimRefusal{"delete", "FwpmFilterDeleteByKey0.admission_reclaim",
                                               0x80320003, true}),
       1066, 1, std::nullopt,
       MigrationError::native("FwpmFilterDeleteByKey0.admission_reclaim", 0x80320003),
       "successor_admission_reclaim_delete"},
      {"check failed", result_of(ReclaimRefusal{"modules", "ignored", 0, false}), 1066, 1,
       std::nullopt, MigrationError::plain(Variant::UnsupportedOrigin),
       "successor_admission_reclaim_modules"},
      {"driver busy", result_of(ReclaimRefusal{"driver", "", 0, false}), 1066, 1, std::nullopt,
       MigrationError::plain(Variant::PendingOperation), "successor_admission_reclaim_driver"},
      {"unknown call with a code",
       result_of(ReclaimRefusal{"delete", "DeleteFileW.admission_reclaim", 5, false}), 1066, 1,
       std::nullopt},
      {"unknown step", result_of(ReclaimRefusal{"later", "", 0, false}), 1066, 1, std::nullopt},
      {"another schema", [] {
         auto report = build_admission_reclaim_report(ReclaimStatus::reclaimed, {});
         report.schema = "quorvan-admission-reclaim-result/2";
         return base::json::write_json(report);
       }(),
       0, 0, std::nullopt},
      {"extra key", reclaimed.substr(0, reclaimed.size() - 1) + R"(,"more":1})", 0, 0,
       std::nullopt},
      {"not a record", "reclaimed", 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The detail outlives a call, so without this a refused case would leave its text for the next
    // one to find.
    set_current_failure_detail({});
    auto judged = interpret_admission_reclaim_result(c.result, c.exit_code, c.service_code);
    if (c.status) {
      ASSERT_TRUE(judged.ok()) << judged.error().debug();
      EXPECT_EQ(judged.value(), *c.status);
      EXPECT_EQ(current_failure_detail(), "");
    } else {
      ASSERT_FALSE(judged.ok());
      EXPECT_EQ(judged.error(), c.error) << judged.error().debug();
      EXPECT_EQ(current_failure_detail(), c.detail);
    }
  }
}

TEST(AdmissionReclaimResult, TheResultIsShownOnStandardErrorAsText) {
  testing::internal::CaptureStderr();
  (void)interpret_admission_reclaim_result("a\"\xff", 0, 0);
  // The quote is escaped, and the byte 0xFF, which is not valid UTF-8, comes out as U+FFFD, so the
  // line stays valid JSON whatever the service wrote.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "{\"admission_reclaim\":\"a\\\"\xEF\xBF\xBD\"}\n");
}

}  // namespace
}  // namespace quorvan::migration
