// The install library's records: those the route service reads (the transaction binding, the
// issued identity and its installation binding) and those of the install store, its journal, the
// enrollment files and the install handoff, and the installer's abandon intent and its view of the
// client transaction, and the candidate release manifest an install is handed.

#include <array>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvan::fuzz::AllocationBound bound(size);
  static constexpr std::array<std::string_view, 56> kRecords = {
      "TransactionBinding",
      "Issued",
      "InstallationBinding",
      "StoreEnvelope.Meta",
      "StoreEnvelope.Selector",
      "StoreEnvelope.Ready",
      "StoreEnvelope.Anchor",
      "JournalEnvelope",
      "Journal",
      "Restart",
      "Expected",
      "Binding",
      "RemovalIntent",
      "Retirement",
      "Package",
      "NativeResult",
      "UnloadEvidence",
      "UninstallAttempt",
      "NativeDrainData",
      "PreDriverData",
      "Meta",
      "install.Selector",
      "Parent",
      "DirectoryId",
      "Anchor",
      "Ready",
      "ReservationRecord",
      "public-driver.native",
      "EnrollmentChallenge",
      "install.Issued",
      "RegisteredInstallation",
      "EnrollmentBinding",
      "Registered",
      "Begin",
      "Selection",
      "Sealed",
      "Record",
      "InstallRelease",
      "Member",
      "ClientTransaction",
      "InstallationChallenge",
      "Wire",
      "Bound",
      "Observation",
      "RuntimeCompletionRequest",
      "RuntimeCompletionReply",
      "install.BusyReply",
      "ReclaimRequest",
      "Report",
      "Observed",
      "install.Configuration",
      "install.Authority",
      "install.Envelope",
      "Intent",
      "ReceiptVersions",
      "Release",
  };
  const auto [index, text] =
      quorvan::fuzz::pick(quorvan::fuzz::as_text(data, size), kRecords.size());
  quorvan::fuzz::check_json_record(kRecords[index], text);
  return 0;
}
