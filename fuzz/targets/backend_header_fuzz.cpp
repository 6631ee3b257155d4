// The backend's reply headers the product reads for time: the Date header (the ticket clock's
// server time, and the reference of a dated Retry-After) and a busy reply's Retry-After. A date
// that reads is the one fixed form of the second it names; a busy reading is a wait of 1 s to a
// day, held only at the day's bound, from a busy status only.

#include <cstdint>
#include <ctime>
#include <string>

#include "backend_client/backend_client.hpp"
#include "fuzz_support.hpp"
#include "route_rules/busy_gate.hpp"
#include "v1_data_plane/configuration/ticket_clock.hpp"

namespace {

namespace fz = quorvan::fuzz;
namespace rr = quorvan::route_rules;

// The fixed form of a second, as the C library writes it.
std::string http_date(std::uint64_t seconds) {
  const auto at = static_cast<std::time_t>(seconds);
  std::tm parts{};
  fz::require(::gmtime_r(&at, &parts) != nullptr, "a read date has no calendar day");
  char text[64];
  const auto n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return std::string(text, n);
}

void check_date(std::string_view text) {
  const auto seconds = quorvan::v1_data_plane::parse_date_header(text);
  if (!seconds) return;
  fz::require(text.size() == 29, "a date of another length was read");
  // A leap second (":60") names the second after the minute's last.
  if (text.substr(23, 2) == "60") {
    std::string last(text);
    last.replace(23, 2, "59");
    const auto before = quorvan::v1_data_plane::parse_date_header(last);
    fz::require(before.has_value() && *before + 1 == *seconds,
                "a leap second is not the second after its minute's last", text);
    return;
  }
  fz::require(http_date(*seconds) == text, "a date reads as another second", text);
}

// The input is the status's choice, the Retry-After value, a line feed, then the Date value.
void check_retry_after(std::string_view input) {
  if (input.empty()) return;
  quorvan::backend_client::Response reply;
  static constexpr unsigned kStatuses[] = {429, 503, 500, 200};
  reply.status = kStatuses[static_cast<unsigned char>(input.front()) % 4];
  input.remove_prefix(1);
  const auto cut = input.find('\n');
  reply.headers.push_back({"Retry-After", std::string(input.substr(0, cut))});
  if (cut != std::string_view::npos) {
    reply.headers.push_back({"Date", std::string(input.substr(cut + 1))});
  }
  const auto reading = rr::parse_busy_retry_after(reply);
  if (!reading) {
    fz::require(reply.status != 429, "a 429 reply gave no wait");
    return;
  }
  fz::require(reading->status == reply.status && (reply.status == 429 || reply.status == 503),
              "a reply that is not busy gave a wait");
  fz::require(reading->delay >= std::chrono::seconds(1) && reading->delay <= rr::kMostBusyDelay,
              "a busy wait outside 1 s to a day");
  fz::require(!reading->hold || reading->delay == rr::kMostBusyDelay,
              "a held wait shorter than a day");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fz::AllocationBound bound(size);
  const auto [index, text] = fz::pick(fz::as_text(data, size), 2);
  if (index == 0) {
    check_date(text);
  } else {
    check_retry_after(text);
  }
  return 0;
}
