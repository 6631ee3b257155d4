#include <string>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "api_types/pipe/gen2_diagnostic_page.hpp"

namespace quorvan::api_types {

using base::json::append_json;

void write_v1_gen2_diagnostic_page_json(const V1Gen2DiagnosticPage& page, std::string& out) {
  append_json(out, page);
}

void write_v1_gen2_service_diagnostic_page_json(const V1Gen2ServiceDiagnosticPage& page,
                                                std::string& out) {
  append_json(out, page);
}

void write_v1_gen2_service_diagnostic_event_json(const V1Gen2ServiceDiagnosticEvent& event,
                                                 std::string& out) {
  append_json(out, event);
}

void write_v1_gen2_acknowledgement_json(const V1Gen2Acknowledgement& ack, std::string& out) {
  append_json(out, ack);
}

base::Result<std::string> encode_v1_gen2_acknowledgement_reply(const V1Gen2Acknowledgement& ack) {
  std::string text;
  text.reserve(128);
  write_v1_gen2_acknowledgement_json(ack, text);
  if (text.size() > kGen2AcknowledgementLimit) {
    return base::fail("acknowledgement of " + std::to_string(text.size()) +
                      " bytes exceeds the pipe limit of " +
                      std::to_string(kGen2AcknowledgementLimit));
  }
  return text;
}

base::Result<V1Gen2Acknowledgement, base::json::ReadError> read_v1_gen2_acknowledgement_json(
    std::string_view text) {
  return base::json::read_json<V1Gen2Acknowledgement>(text);
}

}  // namespace quorvan::api_types
