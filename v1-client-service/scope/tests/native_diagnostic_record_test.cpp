#include "v1_client_service/native_diagnostic_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/writer.hpp"

namespace quorvan::v1_client_service {
namespace {

std::vector<std::string> keys_of(const base::json::Tree& tree) {
  std::vector<std::string> keys;
  for (const auto* member : tree.as_object()->in_key_order()) keys.emplace_back(member->key.view());
  return keys;
}

std::string text_of(const base::json::Tree& tree) {
  base::json::Writer writer;
  base::json::write_tree(writer, tree);
  return writer.take();
}

TEST(NativeDiagnosticRecord, EveryFieldUnderItsKeyInByteOrder) {
  const std::vector<std::string> expected = {
      "action_after", "action_before", "callbacks", "callout", "candidate", "capture_sequence",
      "compartment", "detail", "endpoint", "endpoint_sequence", "family", "filter", "flow",
      "flow_sequence", "flows", "generation", "interface_index", "kind", "layer", "local",
      "local_port", "metadata", "native_ms", "observation_flags", "operation", "packet_count",
      "payload_bytes", "pending_work", "physical_exit", "policy", "redirect_port",
      "redirect_remote", "remote", "remote_port", "request", "rights_after", "rights_before",
      "role", "scope", "sequence", "status", "streams", "subinterface_index", "target_flags",
      "target_index", "work_generation"};
  EXPECT_EQ(keys_of(native_diagnostic_record_json({})), expected);
}

TEST(NativeDiagnosticRecord, PageRecordDropsTheWorkCountersAndKeepsTheOrder) {
  NativeDiagnosticRecord record;
  record.pending_work = 7;
  record.callbacks = 8;
  const auto page = native_diagnostic_page_record(record);
  const auto keys = keys_of(page);
  ASSERT_EQ(keys.size(), 42u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
            (std::vector<std::string>{"action_after", "action_before", "callout"}));
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"target_flags", "target_index", "work_generation"}));
  for (const char* gone : {"pending_work", "callbacks", "flows", "streams"}) {
    EXPECT_EQ(page.as_object()->find(gone), nullptr) << gone;
  }
}

TEST(NativeDiagnosticRecord, ValuesAreWrittenExactly) {
  NativeDiagnosticRecord record;
  record.sequence = 18446744073709551615ull;
  record.redirect_port = 65535;
  record.remote[0] = 192;
  record.remote[15] = 255;
  const std::string text = text_of(native_diagnostic_record_json(record));
  EXPECT_NE(text.find("\"sequence\":18446744073709551615"), std::string::npos) << text;
  EXPECT_NE(text.find("\"redirect_port\":65535"), std::string::npos) << text;
  EXPECT_NE(text.find("\"remote\":[192,0,0,0,0,0,0,0,0,0,0,0,0,0,0,255]"), std::string::npos)
      << text;
  // Zero addresses are sixteen zeros, never empty or null.
  EXPECT_NE(text.find("\"local\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]"), std::string::npos) << text;
  EXPECT_EQ(text.find("null"), std::string::npos) << text;
}

}  // namespace
}  // namespace quorvan::v1_client_service
