#pragma once

// A machine root holding an installed Gen2 folder with its release record and a recovery program
// signed with a timestamp by a test publisher whose root is the configured one; the record's
// fields are text, so a test can put any JSON in any place.

#include <filesystem>
#include <string>
#include <vector>

#include "quorvan_enrollment/enrollment/credential_store.hpp"
#include "testing/fixtures/publisher_signing.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::testing {

inline const std::string kRecoveryProgramBytes = "recovery program bytes\n";

// The digest as a JSON array of `count` integers (repeating past 32).
std::string digest_array(const quorvan_enrollment::Digest32& digest, std::size_t count = 32);
void put_file(const std::filesystem::path& path, const std::string& bytes);

struct RecordFields {
  std::string schema = "2";
  std::vector<std::string> names;
  std::string bytes;
  std::string sha256;
  std::string signer;

  std::string text() const;
};

struct RecoveryRoot {
  RecoveryRoot();

  std::filesystem::path program() const;
  void put_program(const std::string& bytes, const std::string& signature);
  // Writes the record; its digest, which the caller holds.
  quorvan_enrollment::Digest32 write_record() const;

  quorvan::test::TemporaryMachine machine;
  TestPublisher publisher{"Recovery Test Publisher"};
  std::filesystem::path gen2;
  quorvan_enrollment::Digest32 leaf{};
  RecordFields fields;
  bool ready = false;  // false when the root could not be laid out
};

}  // namespace quorvan::testing
