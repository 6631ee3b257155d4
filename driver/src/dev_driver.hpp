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

#include "api_types/status/service_diagnostics.hpp"
#include "platform/model/filter_engine.hpp"
#include "platform/model/kernel_model.hpp"

namespace quorvan::driver {

// The device's state, under its one lock: the route service's registration, the selection and
// its arm, the records waiting for a read and the reads waiting for a record, the counters.
struct DevDriverState {
  using Request = platform::kernel::Request;
  explicit DevDriverState(platform::kernel::Kernel& kernel) : kernel_(kernel) {}

  // Under the lock: whether traffic of `values`, which the service's filters handed over,
  // belongs to an armed selection with `flag`, counting the bypasses on the way; a datagram's
  // destination must be public too.
  bool selected(const platform::filtering::ClassifyValues& values, std::uint32_t flag,
                std::deque<std::shared_ptr<Request>>& ended);
  // Under the lock: the selection ends once its process has been seen and has exited; its
  // waiting reads move to `ended`, which the caller completes as cancelled after unlocking.
  void note_process_exit(std::deque<std::shared_ptr<Request>>& ended);
  static void end_reads(std::deque<std::shared_ptr<Request>>& reads);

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

// The service's records: a captured datagram read, a reply injected into the game's receive
// path.
class DevDriverRecords {
 public:
  using Request = platform::kernel::Request;
  explicit DevDriverRecords(DevDriverState& state) : t_(state) {}
  std::uint32_t read_record(Request& request);
  std::uint32_t inject(Request& request);

 private:
  DevDriverState& t_;
};

// The device's requests: registration, selection, arm, version and statistics, each record
// request handed to the records, and the opener's clean-up.
class DevDriverControl {
 public:
  using Request = platform::kernel::Request;
  DevDriverControl(DevDriverState& state, DevDriverRecords& records)
      : t_(state), records_(records) {}
  std::uint32_t dispatch(Request& request);

 private:
  std::uint32_t registration(Request& request);
  std::uint32_t select(Request& request);
  std::uint32_t arm(Request& request);
  std::uint32_t version(Request& request);
  std::uint32_t statistics(Request& request);
  // The opener closed its handle: its registration, selection and arm end, its reads complete.
  void clean_up();

  DevDriverState& t_;
  DevDriverRecords& records_;
};

// The callouts: a selected process's TCP connect redirected, its UDP datagram captured.
class DevDriverCallouts {
 public:
  using Request = platform::kernel::Request;
  explicit DevDriverCallouts(DevDriverState& state) : t_(state) {}
  platform::filtering::CalloutDecision redirect(const platform::filtering::ClassifyValues& values);
  platform::filtering::CalloutDecision capture(const platform::filtering::ClassifyValues& values);

 private:
  DevDriverState& t_;
};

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
  void undo();

  DevDriverState t_;
  DevDriverRecords records_{t_};
  DevDriverControl control_{t_, records_};
  DevDriverCallouts callouts_{t_};
};

}  // namespace quorvan::driver
