#pragma once

// The development driver as a model on the modelled kernel and filtering engine: one exclusive
// device, one registered route service with its redirect port, one selected process. While it is
// armed and its lease runs, the selected process's TCP connects to public destinations are
// redirected to the service's loopback listener with a "QVGP" context naming where they were
// going, and its outbound UDP datagrams to public destinations are taken as records the service
// reads; the service's replies are injected into the game's receive path.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "api_types/service_diagnostics.hpp"
#include "platform/filter_engine.hpp"
#include "platform/kernel_model.hpp"

namespace quorvan::driver {

class DevDriver {
 public:
  explicit DevDriver(platform::kernel::Kernel& kernel);
  ~DevDriver();
  DevDriver(const DevDriver&) = delete;
  DevDriver& operator=(const DevDriver&) = delete;

  // Creates the device and its link and registers the callouts that the service's filters name
  // (the service adds the filtering objects themselves); the failing status otherwise
  // (everything undone).
  std::uint32_t start();

 private:
  using Request = platform::kernel::Request;
  std::uint32_t dispatch(Request& request);
  std::uint32_t registration(Request& request);
  std::uint32_t select(Request& request);
  std::uint32_t arm(Request& request);
  std::uint32_t read_record(Request& request);
  std::uint32_t inject(Request& request);
  std::uint32_t version(Request& request);
  std::uint32_t statistics(Request& request);
  // The opener closed its handle: its registration, selection and arm end, its reads complete.
  void clean_up();

  platform::filtering::CalloutDecision redirect(const platform::filtering::ClassifyValues& values);
  platform::filtering::CalloutDecision capture(const platform::filtering::ClassifyValues& values);
  // Under the lock: whether traffic of `values`, which the service's filters handed over,
  // belongs to an armed selection with `flag`, counting the bypasses on the way; a datagram's
  // destination must be public too.
  bool selected(const platform::filtering::ClassifyValues& values, std::uint32_t flag,
                std::deque<std::shared_ptr<Request>>& ended);
  // Under the lock: the selection ends once its process has been seen and has exited; its
  // waiting reads move to `ended`, which the caller completes as cancelled after unlocking.
  void note_process_exit(std::deque<std::shared_ptr<Request>>& ended);
  static void end_reads(std::deque<std::shared_ptr<Request>>& reads);
  void undo();

  platform::kernel::Kernel& kernel_;
  std::mutex mutex_;
  bool device_created_ = false;
  bool link_created_ = false;
  std::vector<platform::filtering::Guid> registered_callouts_;
  std::uint64_t injection_handle_ = 0;

  std::uint32_t service_pid_ = 0;
  std::uint16_t redirect_port_ = 0;
  std::uint32_t selected_pid_ = 0;
  bool selected_seen_ = false;
  std::uint64_t session_value_ = 0;
  std::uint32_t arm_flags_ = 0;
  std::uint64_t lease_until_ms_ = 0;  // interrupt time; 0: disarmed
  std::deque<std::vector<std::uint8_t>> records_;
  std::deque<std::shared_ptr<Request>> reads_;
  api_types::V1DriverDiagnostics counters_;
};

}  // namespace quorvan::driver
