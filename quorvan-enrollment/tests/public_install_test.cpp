// The installer engine's command line and report: exactly its command lines are recognised, the
// build gate stops every gated operation of a build without its package digest, "--capabilities"
// answers the driver contract, and an operation's result fills the one report and exit code.

#include <gtest/gtest.h>

#include <fstream>

#include "base/hex.hpp"
#include "quorvan_enrollment/installer/public_cli.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/plan/install_stage.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/machine/temporary_directory.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using Variant = MigrationError::Variant;
using migration::JournalPhase;

// The complete output, newline included, is compared byte for byte. A change in key order or
// spacing fails the tests as surely as a change in a value.
constexpr std::string_view kInvalid =
    R"({"schema":1,"operation":"arguments","status":"invalid","routing_ready":false,)"
    R"("native_mutation_performed":false,"failure":null,"phase":null,)"
    R"("dependencies":["approved_final_production_trust_roles_and_exact_signed_package"]})"
    "\n";

// The fields agree with one another: 4094 has eleven bits set and missing lists eleven names. For
// option B the required and implemented values are both 65535, so its missing list is empty. A
// change to one field usually needs its partner changed too.
constexpr std::string_view kCapabilities =
    R"({"schema":1,"operation":"capabilities","status":"blocked","routing_ready":false,)"
    R"("native_mutation_performed":false,"failure":null,"phase":null,)"
    R"("dependencies":["approved_final_production_trust_roles_and_exact_signed_package"],)"
    R"("driver_contract":{"namespace":"PBR/1 Option B; ABI5 strict-instance and EPN remain )"
    R"(separate","control_build":1,"traffic_candidate_build":12289,"required_automatic":4095,)"
    R"("control_missing":4094,"missing":["multi_instance","instance_direct","persistent_guards",)"
    R"("same_image_verification","tcp4","tcp6","udp4","udp6","mapped_udp",)"
    R"("irreversible_read_stop","qualified_runtime"],"automatic_kernel_implemented":false,)"
    R"("public_build":1040385,"option_b_required":65535,"option_b_implemented":65535,)"
    R"("option_b_missing":[],"source_dependencies":[]}})"
    "\n";

// Puts the program in front as the first argument. The list is taken by value, so the insertion
// does not alter the caller's table of cases.
test::ProgramOutput run(const char* program, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), program);
  return test::run_program_output(std::move(arguments));
}

// The start of every report of `operation` with status "blocked", up to its failure.
std::string blocked_prefix(std::string_view operation, std::string_view mutation) {
  // The mutation is passed as text because the report has three values for it: true, false and
  // null. The prefix ends with a comma, so the caller's text must begin at the next key,
  // "failure".
  return R"({"schema":1,"operation":")" + std::string(operation) +
         R"(","status":"blocked","routing_ready":false,"native_mutation_performed":)" +
         std::string(mutation) + ",";
}

TEST(PublicInstallProgram, CommandLinesThatMatchNoOperationAreInvalid) {
  // Options match exactly, in case and without trailing spaces, and the number of words counts as
  // well. Enrolment takes no authorization pipe, so that combination is as unknown as a misspelt
  // option.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--Install", "C:\\p", "--authorization-pipe"},
      {"--install-x", "C:\\p", "--authorization-pipe"},
      {"--status", "extra"},
      {"--install", "C:\\p"},
      {"--install", "C:\\p", "--authorization-pipe", "more"},
      {"--retire-earlier", "C:\\p", "--authorization-pipe"},
      {"--enroll-installation", "C:\\p", "--authorization-pipe"},
      {"--capabilities "},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.empty() ? std::string("(none)") : arguments[0]);
    const auto ran = run(QUORVAN_PUBLIC_INSTALL, arguments);
    // Exit code 1 is for a command line that was not recognised. An operation that was recognised
    // but stopped ends with 20.
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.output, kInvalid);
  }
}

TEST(PublicInstallProgram, CapabilitiesAnswerTheDriverContract) {
  // Both builds give the same answer, so this operation does not pass through the package digest
  // gate. Its status is "blocked" and its exit code 20 even though the question was answered.
  for (const char* program : {QUORVAN_PUBLIC_INSTALL, QUORVAN_PUBLIC_INSTALL_SIGNED}) {
    const auto ran = run(program, {"--capabilities"});
    EXPECT_EQ(ran.status, 20);
    EXPECT_EQ(ran.output, kCapabilities);
  }
}

TEST(PublicInstallProgram, BuildWithoutPackageDigestBlocksGatedOperationsUntouched) {
  const std::string blocked_tail =
      R"("failure":null,"phase":null,)"
      R"("dependencies":["approved_final_production_trust_roles_and_exact_signed_package"]})"
      "\n";
  // The second case has a meaningless third word and still counts as an install. Matching looks at
  // the option and the number of words, and the word itself is judged only behind the gate, as the
  // signed build shows below.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--install", "C:\\p", "--authorization-pipe"}, "install"},
      {{"--install", "C:\\p", "--auth"}, "install"},
      {{"--status"}, "status"},
      {{"--verify-installed"}, "verify_installed"},
      {{"--resume-install", "C:\\p", "--existing-credentials"}, "resume_install"},
      {{"--enroll-installation", "C:\\p", "--authorization-stdin"}, "enroll_installation"},
  };
  for (const auto& [arguments, operation] : cases) {
    SCOPED_TRACE(operation);
    const auto ran = run(QUORVAN_PUBLIC_INSTALL, arguments);
    EXPECT_EQ(ran.status, 20);
    // The mutation is false and the failure null: the gate stops the operation before it begins,
    // so nothing was changed and no step has failed.
    EXPECT_EQ(ran.output, blocked_prefix(operation, "false") + blocked_tail);
  }
}

TEST(PublicInstallProgram, SignedBuildReportsWhyGatedOperationsStop) {
  // This build passes the gate, so the report now names a reason. The failure holds the bare
  // reason, while the error wraps the same text in its kind, with the inner quotes escaped.
  const auto status = run(QUORVAN_PUBLIC_INSTALL_SIGNED, {"--status"});
  EXPECT_EQ(status.status, 20);
  EXPECT_EQ(status.output,
            blocked_prefix("status", "false") +
                R"("failure":"public_status_observation_unavailable","phase":null,)"
                R"("dependencies":["approved_final_production_trust_roles_and_exact_signed_package"],)"
                R"x("error":"ContractAbsent(\"public_status_observation_unavailable\")"})x"
                "\n");

  // The word that the other build stopped at the gate is refused here for what it says. The
  // mutation is null, not false, so this refusal makes no claim about whether anything changed.
  const auto install = run(QUORVAN_PUBLIC_INSTALL_SIGNED, {"--install", "C:\\p", "--auth"});
  EXPECT_EQ(install.status, 20);
  EXPECT_EQ(
      install.output,
      blocked_prefix("install", "null") +
          R"("failure":"install_requires_authorization_pipe_or_existing_bound_credentials",)"
          R"("phase":null,)"
          R"("dependencies":["approved_final_production_trust_roles_and_exact_signed_package"],)"
          R"x("error":"ContractAbsent(\"install_requires_authorization_pipe_or_existing_bound_)x"
          R"x(credentials\")"})x"
          "\n");
}

TEST(PublicInstallProgram, CredentialFromAFileIsRefused) {
  testing::TemporaryDirectory dir;
  const std::string input = (dir.path() / "frame").string();
  {
    // A well-formed frame: only where it comes from is wrong.
    std::ofstream file(input, std::ios::binary);
    // The frame is a four-byte length, lowest byte first, and then the body. Here the size is 2,
    // so the file holds 02 00 00 00 followed by "{}". The enclosing block closes the file before a
    // program reads it.
    const std::string body = "{}";
    file << static_cast<char>(body.size()) << '\0' << '\0' << '\0' << body;
  }
  // All three operations that take a credential must refuse it alike. Only fragments are compared
  // because the operation name differs from one report to the next.
  for (const char* mode : {"--enroll-installation", "--install", "--resume-install"}) {
    SCOPED_TRACE(mode);
    const auto ran = test::run_program_output_with_input(
        {QUORVAN_PUBLIC_INSTALL_SIGNED, mode, "C:\\p", "--authorization-stdin"}, input);
    EXPECT_EQ(ran.status, 20);
    EXPECT_NE(ran.output.find(R"("native_mutation_performed":null,)"
                              R"("failure":"authorization_refused")"),
              std::string::npos)
        << ran.output;
    // The closing brace is part of the search, so the error must also be the last key: no stage,
    // detail or driver step follows it.
    EXPECT_NE(ran.output.find(R"("error":"Authorization"})"), std::string::npos) << ran.output;
  }
}

// Handed to report_operation_outcome as its source for the driver step. It always has an answer,
// so an empty driver_step in a report means that the outcome did not call for one.
std::optional<std::string> found_step() { return "g2a-0105-C0000022-p3"; }

TEST(PublicInstallReport, SuccessPhasesGiveTheirStatusAndExitCode) {
  struct Case {
    JournalPhase phase;
    const char* status;
    const char* name;
    int exit_code;
  };
  // Only a committed phase gives exit code 0. Waiting for a restart gives 3010, the usual Windows
  // installer code for success that needs a restart. The other phases count as unfinished and give
  // 20, even "removed".
  for (const Case& c : {Case{JournalPhase::await_restart, "restart_required", "await_restart", 3010},
                        Case{JournalPhase::committed, "verified", "committed", 0},
                        Case{JournalPhase::verify_pair, "incomplete", "verify_pair", 20},
                        Case{JournalPhase::quiesce, "incomplete", "quiesce", 20},
                        Case{JournalPhase::removed, "incomplete", "removed", 20}}) {
    PublicInstallReport report;
    EXPECT_EQ(report_operation_outcome(report, c.phase, found_step), c.exit_code);
    EXPECT_EQ(report.status, c.status);
    EXPECT_EQ(report.phase, c.name);
    // No error means no driver step either, although the lookup would have supplied one.
    EXPECT_FALSE(report.error || report.failure || report.driver_step);
  }
}

TEST(PublicInstallReport, FailuresFillTheReportByKindStageAndDetail) {
  struct Case {
    const char* name;
    MigrationError error;
    // Stage and detail reach the outcome through shared cells, not through the error. Here nullptr
    // means that the cell is left alone.
    const char* stage;   // nullptr: none set
    const char* detail;  // nullptr: none set
    // The value expected after the call. Each report starts with it unset, so false can only have
    // been written by the outcome.
    std::optional<bool> mutation;
    const char* failure;
    std::optional<std::string> enrollment_code;
    bool native_error;
    bool driver_step;
  };
  // In the first case 0x12345 keeps its low 16 bits, 0x2345, which is 9029. The second has no
  // enrolment detail and so gets no code. The two stages that expect false come before any change.
  // The host_refused pair differs only in the final underscore, and that alone decides whether the
  // driver step is fetched.
  const std::vector<Case> cases = {
      {"native enrollment code is the low 16 bits", MigrationError::native("Connect.route", 0x12345),
       "enroll", "route_precommit_observer_enrollment", std::nullopt, "native_operation_failed",
       "9029", true, true},
      {"native without the enrollment detail", MigrationError::native("Connect.route", 5), "enroll",
       nullptr, std::nullopt, "native_operation_failed", std::nullopt, true, true},
      {"contract absent named native failed", MigrationError::contract_absent("native_operation_failed"),
       nullptr, nullptr, std::nullopt, "native_operation_failed", std::nullopt, false, true},
      {"a decoded stop code asks for the driver", MigrationError::Evidence, "resume",
       "host_refused_", std::nullopt, "installation_evidence_refused", std::nullopt, false, true},
      {"a bare host_refused does not", MigrationError::Evidence, "resume", "host_refused",
       std::nullopt, "installation_evidence_refused", std::nullopt, false, false},
      {"reserve_inventory changed nothing", MigrationError::Untrusted, "reserve_inventory", nullptr,
       false, "installation_evidence_refused", std::nullopt, false, false},
      {"prepare_preflight changed nothing",
       MigrationError::plain(Variant::UnsupportedPair), "prepare_preflight", nullptr, false,
       "public_native_pair_or_policy_contract_unavailable", std::nullopt, false, false},
      {"authorization", MigrationError::plain(Variant::Authorization), "bind_store", nullptr,
       std::nullopt, "authorization_refused", std::nullopt, false, false},
      {"pending", MigrationError::plain(Variant::PendingOperation), nullptr, nullptr, std::nullopt,
       "native_outcome_or_drain_uncertain", std::nullopt, false, false},
      {"restart", MigrationError::plain(Variant::RestartNotObserved), nullptr, nullptr,
       std::nullopt, "matching_authorized_restart_not_observed", std::nullopt, false, false},
      {"windows", MigrationError::plain(Variant::UnsupportedWindows), nullptr, nullptr,
       std::nullopt, "qualified_native_observation_unavailable", std::nullopt, false, false},
      {"contract absent reason", MigrationError::contract_absent("terminal_requires_owning"),
       nullptr, nullptr, std::nullopt, "terminal_requires_owning", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set only where the case asks for it. This relies on the previous report having emptied the
    // cells, which the end of this loop checks, so a stage cannot leak from one case into the
    // next.
    if (c.stage != nullptr) migration::set_install_stage(c.stage);
    if (c.detail != nullptr) migration::set_current_failure_detail(c.detail);
    PublicInstallReport report;
    report.operation = "install";
    // Unset means unknown. It stays unknown unless the stage proves that nothing had been changed
    // yet.
    report.native_mutation_performed = std::nullopt;
    EXPECT_EQ(report_operation_outcome(report, base::fail(c.error), found_step), 20);
    EXPECT_EQ(report.status, "blocked");
    EXPECT_FALSE(report.phase);
    EXPECT_EQ(report.error, c.error.display());
    EXPECT_EQ(report.failure, c.failure);
    EXPECT_EQ(report.native_mutation_performed, c.mutation);
    EXPECT_EQ(report.stage, c.stage ? std::optional<std::string>(c.stage) : std::nullopt);
    EXPECT_EQ(report.detail, c.detail ? std::optional<std::string>(c.detail) : std::nullopt);
    EXPECT_EQ(report.enrollment_code, c.enrollment_code);
    EXPECT_EQ(report.native_error.has_value(), c.native_error);
    if (report.native_error) {
      EXPECT_EQ(report.native_error->operation, c.error.text());
      // The native error keeps the whole code. For the first case that is 0x12345, although the
      // enrolment code beside it holds only 9029.
      EXPECT_EQ(report.native_error->code, c.error.code());
    }
    EXPECT_EQ(report.driver_step.has_value(), c.driver_step);
    // The cells belong to this report only.
    EXPECT_FALSE(migration::current_install_stage());
    EXPECT_EQ(migration::current_failure_detail(), "");
  }
}

TEST(PublicInstallReport, OptionalKeysFollowTheirOrderAndAbsentOnesAreLeftOut) {
  PublicInstallReport report;
  report.operation = "verify_installed";
  report.status = "verified";
  report.native_mutation_performed = std::nullopt;
  report.phase = "committed";
  // The largest 32-bit value checks that codes are written as unsigned: a signed conversion would
  // print -1.
  report.native_error = NativeErrorField{"Open.x", 4294967295u};
  report.enrollment_code = "65535";
  report.error = "Native";
  report.stage = "s";
  // A quote and a line feed must leave as the escapes \" and \n. A raw line feed would break both
  // the JSON and the rule of one report per line.
  report.detail = "d\"\n";
  // False still has to be written. A key is left out when its value is unset, not when the value
  // is false.
  report.start_menu_entry = false;
  report.driver_step = "g2i-0001-00000000-s7";
  report.upgrade_from = std::vector<std::string>{"ab", "cd"};
  EXPECT_EQ(write_public_install_report(report),
            R"({"schema":1,"operation":"verify_installed","status":"verified",)"
            R"("routing_ready":false,"native_mutation_performed":null,"failure":null,)"
            R"("phase":"committed",)"
            R"("dependencies":["approved_final_production_trust_roles_and_exact_signed_package"],)"
            R"("native_error":{"operation":"Open.x","code":4294967295},"enrollment_code":"65535",)"
            R"("error":"Native","stage":"s","detail":"d\"\n","start_menu_entry":false,)"
            R"("driver_step":"g2i-0001-00000000-s7","upgrade_from":["ab","cd"]})"
            "\n");
}

TEST(PublicInstallReport, DriverContractIsFixed) {
  const DriverContract contract = driver_contract_record();
  EXPECT_EQ(contract, driver_contract_record());
  // Eleven names, the same as in the capabilities text above. control_engine must not be among
  // them, since that part is not reported as missing.
  EXPECT_EQ(contract.missing.size(), 11u);
  EXPECT_EQ(std::count(contract.missing.begin(), contract.missing.end(), "control_engine"), 0);
  EXPECT_EQ(control_feature_names(0), std::vector<std::string>{});
  // 0x8001 has two bits set, the lowest and the highest of sixteen, so exactly two names come
  // back, while a mask of 0 gives none.
  EXPECT_EQ(option_b_feature_names(0x8001),
            (std::vector<std::string>{"application_security_scope", "standalone_public_recovery"}));
}

TEST(PublicInstallGate, ExpectedDigestNeedsSixtyFourLowerCaseHexDigitsNotAllZero) {
  const std::string good(64, 'a');
  ASSERT_TRUE(migration::decode_payload_manifest_digest(good).ok());
  // Two digits make one byte, so "aa" decodes to 0xAA and sixty-four digits fill the 32 bytes.
  EXPECT_EQ(migration::decode_payload_manifest_digest(good).value()[0], 0xAA);
  // The bad values sit next to the good one: upper case, one digit short, one digit long, and the
  // right length ending in "g", which is not a hex digit. Each gives Untrusted, with no trimming
  // or case folding.
  for (const std::string& bad :
       {std::string(64, '0'), std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
        std::string(63, 'a') + "g", std::string()}) {
    auto decoded = migration::decode_payload_manifest_digest(bad);
    ASSERT_FALSE(decoded.ok()) << bad;
    EXPECT_EQ(decoded.error(), MigrationError::Untrusted);
  }
}

TEST(PublicInstallGate, TrustedOverrideStandsForTheBuiltDigest) {
  migration::register_built_payload_manifest_digest(std::string(64, '0'));
  const std::vector<std::string> status = {"--status"};
  // No failure is named, which marks the gate as the place where the command stopped. The same
  // command names a reason further down, once the override has let it through.
  EXPECT_FALSE(dispatch_public_command(status).report.failure);
  migration::Digest32 trusted{};
  trusted.fill(7);
  migration::trusted_digest_override() = trusted;
  const PublicCommandOutcome outcome = dispatch_public_command(status);
  // The override is shared by the whole process. It is cleared before the checks, so neither a
  // failed expectation nor a later test finds it still set.
  migration::trusted_digest_override().reset();
  EXPECT_EQ(outcome.exit_code, 20);
  EXPECT_EQ(outcome.report.failure, "public_status_observation_unavailable");
}

TEST(PublicInstallGate, DispatchClearsCellsAnEarlierRunLeft) {
  migration::set_install_stage("reserve_inventory");
  migration::set_current_failure_detail("games_running");
  // An empty command line matches no operation and ends with exit code 1. The cells must be
  // cleared even then, so the clearing cannot depend on an operation being recognised.
  const std::vector<std::string> none;
  const PublicCommandOutcome outcome = dispatch_public_command(none);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_FALSE(migration::current_install_stage());
  EXPECT_EQ(migration::current_failure_detail(), "");
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
