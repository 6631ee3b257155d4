#pragma once

// The driver host: the driver's own code loaded into a modelled kernel and filtering engine,
// its device served as "\\.\QuorvanWfpV1Gen2" under the machine root, and the engine's classify
// door served for programs started with the preload library. Every real process that opens the
// device or asks the door becomes a modelled process with the token its account maps to.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "driver/driver_entry.hpp"
#include "platform/classify_channel.hpp"
#include "platform/kernel_model.hpp"

namespace quorvan::driver {

struct HostSettings {
  DriverSettings driver;
  // The per-service SID each account's processes run with (a service token: LocalSystem in
  // session 0, the SID enabled and restricted); other accounts get their plain user token.
  std::map<std::uint32_t, std::string> service_accounts;
  // The persistent filtering objects, kept across host restarts.
  std::filesystem::path engine_store;
  // The boot witness value the installing program left for this boot.
  std::optional<std::vector<std::uint8_t>> boot_witness;
};

// The token a process of `uid` is given.
platform::kernel::Token host_token(const HostSettings& settings, std::uint32_t uid);

// A program's connect through the engine: the connect-redirect layer first, then the
// connect-authorization layer with the destination the redirect gave (`values` names the flow
// and its process; its layer is set here).
platform::ConnectVerdict connect_verdict(const platform::filtering::FilterEngine& engine,
                                         platform::filtering::ClassifyValues values,
                                         std::uint32_t family);

class DriverHost {
 public:
  // Loads the driver and starts serving; the failing step's text otherwise.
  static base::Result<std::unique_ptr<DriverHost>> start(HostSettings settings);
  ~DriverHost();
  DriverHost(const DriverHost&) = delete;
  DriverHost& operator=(const DriverHost&) = delete;

  // Serves device opens until the process ends.
  [[noreturn]] void serve();

  struct State;

 private:
  explicit DriverHost(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorvan::driver
