#pragma once

// The precommit run: an installing program starts the route service for one handoff with the
// start arguments "--public-precommit", a 128-bit token and its own process id. The service
// proves the lease it was handed, answers the installing program's numbered sample requests on
// the precommit pipe with what its worker produces, and ends; the exit status names the stage
// that failed.
//
// What the run needs of the machine's process and token model, and the worker's native stages,
// come through `PrecommitEnvironment`. The production environment fails its unbuilt pieces with
// clear errors (see make_precommit_environment).

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/operations/precommit_lease.hpp"
#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_client_service {

using migration::MigrationError;
using PrecommitToken = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kLeaseFileLimit = 4096;
inline constexpr std::uint32_t kMostSamples = 32;
inline constexpr std::chrono::seconds kPrecommitWindow{120};
inline constexpr std::chrono::seconds kPrecommitStepTimeout{10};

// Exactly 32 lower-case hexadecimal digits, not all zero; byte 0 is the first two digits: the
// installer's reading of the same token.
using migration::parse_hex128;

struct PrecommitArguments {
  PrecommitToken token{};
  std::uint32_t parent_pid = 0;
};
// The four start arguments the service sees: its name, "--public-precommit", the token and the
// parent process id in decimal. Untrusted otherwise.
base::Result<PrecommitArguments, MigrationError> parse_precommit_arguments(
    const std::vector<std::string>& arguments);

// One optional error the worker may leave for the run's failure record. Written only by the
// worker and read only once the run has joined it, so the join orders the two.
struct PrecommitDetailSlot {
  std::optional<ServiceError> detail;
};

// A sample request the window hands the worker: answered once with the sample bytes or a
// failure. The window gives up on it after its step timeout. The worker touches only the
// answering end and the window only the waiting end.
class SampleSlot {
 public:
  using Reply = base::Result<std::vector<std::uint8_t>, MigrationError>;
  SampleSlot() : SampleSlot(base::OneShot<Reply>::make()) {}
  // False when the requester has gone.
  bool answer(Reply reply);
  // The answer, or none when it did not come by `until` or the worker dropped the slot.
  std::optional<Reply> wait(base::Clock::time_point until);
  void abandon();
  void drop();  // the worker lets go without answering

 private:
  explicit SampleSlot(std::pair<base::OneShot<Reply>::Sender, base::OneShot<Reply>::Receiver> ends)
      : answering_(std::move(ends.first)), waiting_(std::move(ends.second)) {}
  base::OneShot<Reply>::Sender answering_;
  std::optional<base::OneShot<Reply>::Receiver> waiting_;
};

// The window's sample requests to the worker. Closed by the worker when it ends, and by the
// window when it ends.
class SampleQueue {
 public:
  enum class Next : std::uint8_t { request, idle, closed };
  // False when the queue is closed.
  bool push(std::shared_ptr<SampleSlot> slot);
  // Waits for a request until `until`.
  Next next(base::Clock::time_point until, std::shared_ptr<SampleSlot>& slot);
  void close();

 private:
  // Kept: `next` is a blocking wait with a deadline on the precommit run's own synchronous
  // thread, which cannot take a message; its window's thread and the worker's blocking thread
  // both close the queue.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<SampleSlot>> items_;
  bool closed_ = false;
};

// What the worker is given: the values of the lease it works for and the window's requests.
struct PrecommitWorkerInputs {
  PrecommitDetailSlot* detail = nullptr;
  std::uint64_t parent_created = 0;
  PrecommitToken token{};
  std::array<std::uint8_t, 32> candidate{};
  std::array<std::uint8_t, 16> installation{};
  std::uint32_t parent_pid = 0;
  SampleQueue* samples = nullptr;
};

class PrecommitEnvironment {
 public:
  virtual ~PrecommitEnvironment() = default;
  // The installing program's token is elevated and the process still runs: Untrusted when not
  // elevated or unreadable, PendingOperation when it has ended.
  virtual base::Result<void, MigrationError> require_elevated_live_process(std::uint32_t pid) = 0;
  // Its creation time in 100-ns units since 1601.
  virtual base::Result<std::uint64_t, MigrationError> live_process_creation_time(
      std::uint32_t pid) = 0;
  // This process runs in session 0 as the local system account with the service's SID.
  virtual base::Result<void, MigrationError> verify_own_service_process() = 0;
  // The worker's native stages, run on a blocking thread; it serves `samples` until the window
  // closes them or its own window ends, and closes them when it returns.
  virtual base::Result<void, MigrationError> run_worker(const PrecommitWorkerInputs& inputs) = 0;
};

// The route service's own environment: the installing process's elevation and creation time
// and this process's service identity are asked of their process handles; the worker runs the
// native exchange with the driver (precommit_native_exchange.hpp).
std::unique_ptr<PrecommitEnvironment> make_precommit_environment();

// The service status reports the run makes (state, controls accepted, checkpoint, wait hint).
using PrecommitStatusReport = std::function<base::Result<void, ServiceError>(
    std::uint32_t state, std::uint32_t controls, std::uint32_t checkpoint,
    std::chrono::milliseconds wait_hint)>;

struct PrecommitRunInputs {
  std::vector<std::string> arguments;
  PrecommitStatusReport report;
  base::StopFlag::Receiver stop;
  PrecommitDetailSlot* detail = nullptr;
  PrecommitEnvironment* environment = nullptr;
  base::Runtime* runtime = nullptr;  // its blocking pool runs the worker and the stop watch
};

// The whole run; its failure already normalised to a stage failure.
base::Result<void, MigrationError> run_route_precommit_stages(PrecommitRunInputs inputs);

// The run as the service main sees it: success, or a service failure of origin 32 carrying the
// stage failure (with the worker's detail as its cause when it is the same failure).
base::Result<void, ServiceError> run_route_precommit(PrecommitRunInputs inputs);

inline constexpr std::size_t kPrecommitSampleBytes = 384;
inline constexpr std::size_t kPrecommitPolicyBytes = 288;
// {"schema":1,"sample":[...],"policy":[...]}: the answer to one sample request; Evidence when
// the sample is not 384 bytes or the policy not 288.
base::Result<std::string, MigrationError> write_precommit_sample_record(
    std::span<const std::uint8_t> sample, std::span<const std::uint8_t> policy);

// The installation anchor of the protected install store still reads and names `installation`:
// the store's own errors, Binding for another installation.
base::Result<void, MigrationError> read_installation_anchor(
    const std::array<std::uint8_t, 16>& installation);

// The check that the installing program still holds the installation anchor and the lease file
// open without sharing: Binding when either can be opened for shared reading or is missing.
base::Result<void, MigrationError> check_precommit_lease_held(const PrecommitToken& token);

}  // namespace quorvan::v1_client_service
