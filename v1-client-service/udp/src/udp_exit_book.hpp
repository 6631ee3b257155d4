#pragma once

// The scope's relay exits as the capture worker knows them: each exit's provisioning state and
// back-off, the session number it keeps from one of its sessions to the next, and, with a scope
// link, the link's marks of the exit endpoints that failed. At most sixteen exits are known; a
// new one takes the place of one that is idle.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "v1_client_service/udp_capture_worker.hpp"

namespace quorvan::v1_client_service {

struct ExitRecord {
  UdpInstant retry_at{};
  bool in_use = false;  // being provisioned or carried by its session
  std::uint8_t failures = 0;
  std::string name;
};

class UdpExitBook {
 public:
  // `marks`: the link's marks, none without a scope link.
  explicit UdpExitBook(UdpExitEndpointMarks* marks) : marks_(marks) {}

  UdpExitEndpointMarks* marks() const { return marks_; }
  void mark_failed(const std::string& name, UdpInstant now);
  void clear_failed(const std::string& name);
  // `label`, or "failed_exit_endpoint_drop" while the link holds the exit's endpoint as failed.
  std::string_view unless_failed(std::string_view label, const std::string& name) const;
  // Every failure of an exit (provisioning or its session's retirement) sends it back to
  // waiting, 2 s, 5 s and then 10 s, and marks its endpoint failed.
  void back_off(const UdpExitTag& exit, UdpInstant now);

  const std::map<UdpExitTag, ExitRecord>& records() const { return exits_; }
  ExitRecord* find(const UdpExitTag& exit);
  const ExitRecord* find(const UdpExitTag& exit) const;
  // The exit's record, made for `name` when it is new; with sixteen exits known, the first one
  // `busy` does not hold gives way ("relay_exit_evicted"), and none when every one is busy.
  ExitRecord* admit(const UdpExitTag& exit, const std::string& name, UdpInstant now,
                    Gen2Scope& scope, const std::function<bool(const UdpExitTag&)>& busy);
  // The exit's name for the service log: its endpoint's, else its tag in hex.
  std::string log_name(const UdpExitTag& exit) const;

  std::optional<std::uint16_t> number(const UdpExitTag& exit) const;
  void keep_number(const UdpExitTag& exit, std::uint16_t number) { numbers_[exit] = number; }

 private:
  UdpExitEndpointMarks* marks_;
  std::map<UdpExitTag, ExitRecord> exits_;
  std::map<UdpExitTag, std::uint16_t> numbers_;
};

}  // namespace quorvan::v1_client_service
