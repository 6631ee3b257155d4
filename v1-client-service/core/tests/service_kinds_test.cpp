/*
 * Pins the texts of the service's error kinds and the way errors are found in a chain. Each kind
 * has a display text and some also a debug text, and both are compared word for word. The chain
 * tests wrap errors in causes and contexts, then look them up by type, either near the top with
 * find or through every cause with find_in_chain.
 */
#include "v1_client_service/service_kinds.hpp"

#include <gtest/gtest.h>

namespace quorvan::v1_client_service {
namespace {

TEST(Stage, NamesFollowTheNumbers) {
  // The cases sit at the edges of the named ranges: 18 and 32 have names, 19 and 31 in the gap
  // between them do not, and neither do 0 and 43.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {1, "Arguments"},
      {8, "DeviceOpen"},
      {18, "RecoveryDebt"},
      {19, ""},
      {31, ""},
      {32, "HostInstallation"},
      {36, "HostRuntime"},
      {41, "HostFinalStatus"},
      {42, "HostRun"},
      {43, ""},
      {0, ""},
  };
  for (auto [number, name] : cases) EXPECT_EQ(stage_name(number), name) << number;
}

TEST(HostFailureKind, DisplaysStageKindAndNativeCode) {
  auto source = ServiceError::message("cause");
  // The stage number is shown by name, 36 as HostRuntime. A native code prints as Some(5) and a
  // missing one as None.
  HostFailure with_code(Failure{36, FailureKind::Native, 5}, std::nullopt, std::nullopt, source);
  HostFailure without(Failure{36, FailureKind::Native, std::nullopt}, std::nullopt, std::nullopt,
                      source);
  EXPECT_EQ(with_code.display(),
            "Gen2 service failure stage=HostRuntime kind=Native native=Some(5)");
  EXPECT_EQ(without.display(), "Gen2 service failure stage=HostRuntime kind=Native native=None");
  // This text leaves out the kind, although the failure it wraps carries one.
  StatusPublicationFailure publication(Failure{41, FailureKind::Native, 6}, source);
  EXPECT_EQ(publication.display(),
            "Gen2 status publication failed stage=HostFinalStatus native=Some(6)");
}

TEST(KindDebug, FollowsTheRenderingRule) {
  struct Case {
    std::string debug;
    const char* want;
  };
  // The rows hold finished strings because the error types differ. RunExit quotes its text, while
  // EndpointPermitStatus prints a bare number. The last argument of TicketTimeRefusal, when true,
  // gives ControlPlane as the source.
  const Case cases[] = {
      {Failure{33, FailureKind::Refused, std::nullopt}.debug(),
       "Failure { stage: HostConfiguration, kind: Refused, native_code: None }"},
      {NoSession().debug(), "NoSession"},
      {EndpointPermitStatus(403).debug(), "EndpointPermitStatus(403)"},
      {RunExit("completion_observer_ended").debug(), "RunExit(\"completion_observer_ended\")"},
      {TicketTimeRefusal(TicketTimeRefusal::Variant::Expired, 9, true).debug(),
       "Expired { ago_secs: 9, source: ControlPlane }"},
      {NativeUdpReadFailure(NativeUdpReadError::ReplyShape).debug(), "ReplyShape"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.debug, c.want);
}

TEST(KindDisplay, FixedTexts) {
  struct Case {
    std::string display;
    const char* want;
  };
  // Several arguments do not reach the display text: "Untrusted", "7" and both values of Transient
  // are absent from it. For TicketTimeRefusal the flag picks the clock that is named, true for
  // control-plane time and false for this PC's clock.
  const Case cases[] = {
      {EpochPoisoned().display(), "Gen2 native epoch poisoned; retired (routing off)"},
      {InstallationFailure("Untrusted").display(), "Gen2 installation guard refused"},
      {BarrierPending("7").display(), "previous route of this application is still draining"},
      {FenceBroken().display(), "game executable changed while fenced"},
      {EndpointPermitStatus(409).display(), "endpoint permit HTTP 409"},
      {Transient(5, "x").display(), "authority temporarily unavailable"},
      {UdpPlanOutcomeError(UdpPlanOutcome::NoEligibleExit).display(),
       "no eligible destination exit"},
      {NativeUdpReadFailure(NativeUdpReadError::LiveReadRefused).display(),
       "read_refused_with_live_grant"},
      {NativeUdpReadFailure(NativeUdpReadError::CaptureChannel).display(), "capture_channel"},
      {TicketTimeRefusal(TicketTimeRefusal::Variant::NotYetValid, 12, false).display(),
       "ticket not currently valid: not valid for another 12 s by this PC's clock"},
      {TicketTimeRefusal(TicketTimeRefusal::Variant::Expired, 3, true).display(),
       "ticket not currently valid: expired 3 s ago by control-plane time"},
      {TicketTimeRefusal(TicketTimeRefusal::Variant::Uncertain, 4, true).display(),
       "ticket not currently valid: validity not certain by control-plane time (4 s short); a "
       "new ticket is needed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.display, c.want);
}

TEST(ErrorChain, LookupByTypeStopsAtTheFirstErrorButTheWalkDoesNot) {
  auto inner = ServiceError::of(NoSession());
  // From the outside in, the chain is the context "ctx", the error "outer" and its cause
  // NoSession. find sees the first two only, so NoSession takes find_in_chain. display() gives the
  // outermost text, and causes() lists those beneath it.
  auto outer = ServiceError::of(TextError("outer"), inner).with_context(RunExit("ctx"));
  ASSERT_NE(outer.find<RunExit>(), nullptr);
  EXPECT_EQ(outer.find<RunExit>()->text(), "ctx");
  ASSERT_NE(outer.find<TextError>(), nullptr);
  EXPECT_EQ(outer.find<TextError>()->text(), "outer");
  EXPECT_EQ(outer.find<NoSession>(), nullptr);
  ASSERT_NE(outer.find_in_chain<NoSession>(), nullptr);
  EXPECT_EQ(outer.find_in_chain<NoSession>()->display(), "no live account session for this logon");
  EXPECT_EQ(outer.display(), "ctx");
  EXPECT_EQ(outer.causes(),
            (std::vector<std::string>{"outer", "no live account session for this logon"}));
}

// The system's I/O error rides a chain whole: its kind and text stay beside its Windows code, so
// whatever classifies the failure later sees what the system call left.
TEST(ErrorChain, AnIoErrorIsFoundAgainWhole) {
  const IoError pipe{platform::IoErrorKind::timed_out, "request pipe deadline", 121u};
  // The I/O error sits under a context that is itself the cause of another error, and it must
  // still compare equal in kind, text and code. In causes() it shows the system's message for code
  // 121 and not its own "request pipe deadline".
  auto chain = ServiceError::of(TextError("serving"), ServiceError::of(pipe).context("reading"));
  const IoError* found = chain.find_in_chain<IoError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, pipe);
  EXPECT_EQ(chain.causes(),
            (std::vector<std::string>{"reading",
                                      "The semaphore timeout period has expired. (os error 121)"}));
}

}  // namespace
}  // namespace quorvan::v1_client_service
