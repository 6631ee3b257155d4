#include "precommit_run.hpp"

#include <atomic>
#include <charconv>
#include <thread>

#include "base/runtime.hpp"
#include "base/try.hpp"
#include "host_main_loop.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "platform/processes/process_watch.hpp"
#include "platform/files/protected_files.hpp"
#include "platform/model/service_control.hpp"
#include "platform/files/store_file_io.hpp"
#include "platform/win32_error.hpp"
#include "precommit_native_exchange.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/operations/pipe_frame.hpp"
#include "quorvan_migration/operations/precommit_lease.hpp"
#include "quorvan_migration/operations/process_checks.hpp"
#include "service_failure.hpp"
#include "service_main.hpp"
#include "v1_client_service/runtime_pipe.hpp"
#include "v1_client_service/service_kinds.hpp"

namespace quorvan::v1_client_service {

namespace {

using platform::NamedPipeClient;
using Clock = base::Clock;
using Variant = MigrationError::Variant;

constexpr std::string_view kServiceName = "QuorvanGen2RouteService";
constexpr std::string_view kAnchorFileName = "installation.anchor";
constexpr std::uint32_t kPipeReadWrite = 0xC0000000;  // GENERIC_READ | GENERIC_WRITE

MigrationError plain(Variant variant) {
  return MigrationError::plain(variant);
}

base::Result<void, MigrationError> fail_with(Variant variant) {
  return base::fail(plain(variant));
}

// The pipe outcome of a failed read or write: the peer, the pipe or the time was lost.
MigrationError lost() {
  return plain(Variant::PendingOperation);
}

// The run's frames travel as every frame of the install library's pipes do.
base::Result<void, MigrationError> send_frame(NamedPipeClient& pipe,
                                              std::span<const std::uint8_t> body) {
  return migration::send_pipe_frame_within_timeout(pipe, body);
}

// One frame of 1 to `limit` bytes.
base::Result<std::vector<std::uint8_t>, MigrationError> receive_frame(NamedPipeClient& pipe,
                                                                      std::size_t limit,
                                                                      Clock::time_point deadline) {
  return migration::receive_pipe_frame(pipe, limit, deadline);
}

struct OpenedLease {
  platform::ProtectedDirectory directory;
  platform::ProtectedFile file;
  std::vector<std::uint8_t> bytes;
  migration::LeaseData lease;
};

// The lease file as it stands now must be the one read at the start.
base::Result<void, MigrationError> lease_unchanged(const OpenedLease& opened) {
  auto size = opened.file.checked_size();
  QUORVAN_TRY(size);
  if (size.value() != opened.bytes.size()) return fail_with(Variant::Binding);
  auto again = opened.file.read_from_start(kLeaseFileLimit, opened.bytes.size());
  if (!again.ok()) return base::fail(plain(Variant::Binding));
  if (again.value() != opened.bytes) return fail_with(Variant::Binding);
  return {};
}

// The window: between checks that the lease still stands, the installing program's numbered
// sample requests, each answered with what the worker produced.
class PrecommitWindow {
 public:
  PrecommitWindow(NamedPipeClient& pipe, const OpenedLease& lease, const PrecommitArguments& args,
                  const platform::ProcessHandle& parent, SampleQueue& samples,
                  Clock::time_point deadline)
      : pipe_(pipe),
        lease_(lease),
        args_(args),
        parent_(parent),
        samples_(samples),
        deadline_(deadline) {}

  base::Result<void, MigrationError> run() {
    std::uint32_t expected = 1;
    for (;;) {
      if (auto checked = cycle_checks(); !checked.ok()) return checked;
      auto frame = receive_frame(pipe_, 4, deadline_);
      QUORVAN_TRY(frame);
      const std::vector<std::uint8_t>& body = frame.value();
      if (body.size() != 4) return fail_with(Variant::Binding);
      std::uint32_t number =
          static_cast<std::uint32_t>(body[0]) | (static_cast<std::uint32_t>(body[1]) << 8) |
          (static_cast<std::uint32_t>(body[2]) << 16) | (static_cast<std::uint32_t>(body[3]) << 24);
      if (number == 0) return {};
      if (expected > kMostSamples || number != expected) return fail_with(Variant::Binding);
      ++expected;
      if (!parent_.running()) return base::fail(lost());
      auto reply = request_sample();
      QUORVAN_TRY(reply);
      if (!parent_.running()) return base::fail(lost());
      if (auto sent = send_frame(pipe_, reply.value()); !sent.ok()) return sent;
    }
  }

 private:
  base::Result<void, MigrationError> cycle_checks() {
    if (!parent_.running()) return base::fail(lost());
    if (auto held = check_precommit_lease_held(args_.token); !held.ok()) return held;
    if (auto dir = lease_.directory.revalidate(); !dir.ok()) return dir;
    if (Clock::now() >= deadline_) return fail_with(Variant::Binding);
    return lease_unchanged(lease_);
  }

  base::Result<std::vector<std::uint8_t>, MigrationError> request_sample() {
    auto slot = std::make_shared<SampleSlot>();
    if (!samples_.push(slot)) return base::fail(lost());
    auto answer = slot->wait(Clock::now() + kPrecommitStepTimeout);
    if (!answer) {
      slot->abandon();
      return base::fail(lost());
    }
    return std::move(*answer);
  }

  NamedPipeClient& pipe_;
  const OpenedLease& lease_;
  const PrecommitArguments& args_;
  // The installing program by its handle: a process that took its id after it ended never passes.
  const platform::ProcessHandle& parent_;
  SampleQueue& samples_;
  Clock::time_point deadline_;
};

// Everything up to the connected, proven pipe, and the window with its worker.
class PrecommitRun {
 public:
  explicit PrecommitRun(PrecommitRunInputs& inputs) : in_(inputs) {}

  base::Result<void, MigrationError> run() {
    auto args = parse_precommit_arguments(in_.arguments);
    QUORVAN_TRY(args);
    args_ = args.value();
    auto& env = *in_.environment;

    // A process without an image of its own (a kernel thread) is no installing program.
    auto parent = migration::open_checked_process(args_.parent_pid);
    if (!parent.ok() || !parent.value().running() ||
        !platform::process_image_name(parent.value()).ok()) {
      return fail_with(Variant::Untrusted);
    }
    parent_.emplace(std::move(parent).value());
    if (auto elevated = env.require_elevated_live_process(args_.parent_pid); !elevated.ok()) {
      return elevated;
    }
    auto opened = open_lease();
    QUORVAN_TRY(opened);
    lease_.emplace(std::move(opened.value()));
    if (auto checked = check_lease(); !checked.ok()) return checked;
    if (auto own = env.verify_own_service_process(); !own.ok()) return own;
    if (auto held = check_precommit_lease_held(args_.token); !held.ok()) return held;

    // One attempt. The deadline bounds only the server's answer to the open: an instance that
    // is not waiting for a client is busy, which the open reports when the deadline passes.
    auto pipe = NamedPipeClient::open(migration::precommit_pipe_name(args_.token), kPipeReadWrite,
                                      Clock::now() + kPrecommitStepTimeout);
    if (!pipe.ok()) return fail_with(Variant::Untrusted);
    if (pipe.value().server_process_id() != args_.parent_pid) {
      return fail_with(Variant::Untrusted);
    }
    pipe_.emplace(std::move(pipe.value()));

    auto frame = receive_frame(*pipe_, kLeaseFileLimit, Clock::now() + kPrecommitStepTimeout);
    QUORVAN_TRY(frame);
    if (frame.value() != lease_->bytes) return fail_with(Variant::Binding);
    auto digest = platform::sha256(std::span<const std::uint8_t>(lease_->bytes));
    if (auto sent = send_frame(*pipe_, digest); !sent.ok()) return sent;
    namespace svc = platform::service;
    if (!in_.report(svc::kRunning, 0x1C1, 0, std::chrono::milliseconds(0)).ok()) {
      return fail_with(Variant::Evidence);
    }
    return run_window();
  }

 private:
  base::Result<OpenedLease, MigrationError> open_lease() {
    auto directory = migration::open_protected_store_directory();
    QUORVAN_TRY(directory);
    auto read = directory.value().read_file(migration::precommit_lease_file_name(args_.token),
                                            kLeaseFileLimit);
    QUORVAN_TRY(read);
    if (read.value().bytes.size() > kLeaseFileLimit) return base::fail(plain(Variant::Evidence));
    std::string_view text(reinterpret_cast<const char*>(read.value().bytes.data()),
                          read.value().bytes.size());
    auto lease = migration::parse_lease_data(text);
    if (!lease.ok()) return base::fail(plain(Variant::Evidence));
    return OpenedLease{std::move(directory.value()), std::move(read.value().file),
                       std::move(read.value().bytes), lease.value()};
  }

  base::Result<void, MigrationError> check_lease() {
    const auto& lease = lease_->lease;
    if (lease.schema != 1 || lease.nonce != args_.token || lease.parent_pid != args_.parent_pid) {
      return fail_with(Variant::Binding);
    }
    auto created = in_.environment->live_process_creation_time(args_.parent_pid);
    QUORVAN_TRY(created);
    if (created.value() != lease.parent_created) return fail_with(Variant::Binding);
    if (migration::is_zero(lease.installation) || migration::is_zero(lease.binding.transaction) ||
        migration::is_zero(lease.binding.boot) || migration::is_zero(lease.binding.candidate) ||
        migration::is_zero(lease.anchor)) {
      return fail_with(Variant::Binding);
    }
    return {};
  }

  base::Result<void, MigrationError> run_window() {
    namespace svc = platform::service;
    SampleQueue samples;
    PrecommitWorkerInputs worker_inputs;
    worker_inputs.detail = in_.detail;
    worker_inputs.parent_created = lease_->lease.parent_created;
    worker_inputs.token = args_.token;
    worker_inputs.candidate = lease_->lease.binding.candidate;
    worker_inputs.installation = lease_->lease.installation;
    worker_inputs.parent_pid = args_.parent_pid;
    worker_inputs.samples = &samples;

    // The worker and the stop watch each hold a blocking thread; the run joins both, each
    // through its one-shot end (a job the pool dropped unrun closes its end unsent).
    using WorkerEnd = base::OneShot<base::Result<void, MigrationError>>;
    auto [worker_done, worker_end] = WorkerEnd::make();
    auto [watch_done, watch_end] = base::OneShot<bool>::make();
    auto* environment = in_.environment;
    bool started = in_.runtime->spawn_blocking(
        [done = std::make_shared<WorkerEnd::Sender>(std::move(worker_done)), &samples, environment,
         worker_inputs] {
          auto outcome = environment->run_worker(worker_inputs);
          samples.close();
          done->send(std::move(outcome));
        });
    if (!started) samples.close();
    const auto deadline = Clock::now() + kPrecommitWindow;

    // The stop branch: a stop seen before the window ends cuts the window's pipe I/O short.
    auto waker = std::make_shared<base::Waker>();
    in_.stop.add_waker(waker);
    std::atomic<bool> window_over{false};
    std::atomic<bool> stopped{false};
    auto& pipe = *pipe_;
    auto& stop = in_.stop;
    bool watching = in_.runtime->spawn_blocking(
        [&, done = std::make_shared<base::OneShot<bool>::Sender>(std::move(watch_done))] {
          while (!window_over.load() && !base::stop_seen(stop)) {
            waker->wait_until(base::kNoDeadline);
          }
          if (!window_over.load()) {
            stopped.store(true);
            pipe.cancel_io();
          }
          done->send(true);
        });
    (void)watching;  // unstarted, its end is closed already

    base::Result<void, MigrationError> race{};
    if (base::stop_seen(stop)) {
      race = fail_with(Variant::PendingOperation);
    } else {
      PrecommitWindow window(pipe, *lease_, args_, *parent_, samples, deadline);
      race = window.run();
    }
    window_over.store(true);
    waker->notify();
    samples.close();
    if (stopped.load()) race = fail_with(Variant::PendingOperation);

    std::optional<MigrationError> report_failure;
    if (!in_.report(svc::kStopPending, 0x1, 1, std::chrono::seconds(30)).ok()) {
      report_failure = plain(Variant::Evidence);
    }
    std::optional<base::Result<void, MigrationError>> worker;
    (void)worker_end.wait_until(base::kNoDeadline, worker);
    std::optional<bool> watched;
    (void)watch_end.wait_until(base::kNoDeadline, watched);
    if (!worker) return base::fail(MigrationError::native("RoutePrecommit.WorkerJoin", 0));
    if (!worker->ok()) return base::fail(worker->error());
    if (!race.ok()) return race;
    if (report_failure) return base::fail(*report_failure);
    const std::array<std::uint8_t, 1> done{0};
    return send_frame(pipe, done);
  }

  PrecommitRunInputs& in_;
  PrecommitArguments args_;
  std::optional<platform::ProcessHandle> parent_;
  std::optional<OpenedLease> lease_;
  std::optional<NamedPipeClient> pipe_;
};

class ServiceEnvironment final : public PrecommitEnvironment {
 public:
  base::Result<void, MigrationError> require_elevated_live_process(std::uint32_t pid) override {
    auto process = migration::open_checked_process(pid);
    QUORVAN_TRY(process);
    return migration::require_elevated_live_process(process.value());
  }
  base::Result<std::uint64_t, MigrationError> live_process_creation_time(
      std::uint32_t pid) override {
    auto process = migration::open_checked_process(pid);
    QUORVAN_TRY(process);
    return migration::live_process_creation_time(process.value());
  }
  base::Result<void, MigrationError> verify_own_service_process() override {
    return require_route_service_identity();
  }
  base::Result<void, MigrationError> run_worker(const PrecommitWorkerInputs& inputs) override {
    return run_precommit_native_exchange(*this, inputs);
  }
};

}  // namespace

base::Result<PrecommitArguments, MigrationError> parse_precommit_arguments(
    const std::vector<std::string>& arguments) {
  auto untrusted = base::fail(plain(Variant::Untrusted));
  if (arguments.size() != 4 || arguments[0] != kServiceName ||
      arguments[1] != "--public-precommit") {
    return untrusted;
  }
  auto token = parse_hex128(arguments[2]);
  if (!token) return untrusted;
  const std::string& pid_text = arguments[3];
  std::uint32_t pid = 0;
  auto [end, error] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (pid_text.empty() || error != std::errc() || end != pid_text.data() + pid_text.size()) {
    return untrusted;
  }
  return PrecommitArguments{*token, pid};
}

bool SampleSlot::answer(Reply reply) { return answering_.send(std::move(reply)); }

std::optional<SampleSlot::Reply> SampleSlot::wait(base::Clock::time_point until) {
  std::optional<Reply> reply;
  if (waiting_) (void)waiting_->wait_until(until, reply);
  return reply;
}

void SampleSlot::abandon() { waiting_.reset(); }

void SampleSlot::drop() { answering_ = base::OneShot<Reply>::Sender(nullptr); }

bool SampleQueue::push(std::shared_ptr<SampleSlot> slot) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  items_.push_back(std::move(slot));
  changed_.notify_all();
  return true;
}

SampleQueue::Next SampleQueue::next(base::Clock::time_point until,
                                    std::shared_ptr<SampleSlot>& slot) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, until, [&] { return !items_.empty() || closed_; });
  if (!items_.empty()) {
    slot = std::move(items_.front());
    items_.pop_front();
    return Next::request;
  }
  return closed_ ? Next::closed : Next::idle;
}

void SampleQueue::close() {
  std::deque<std::shared_ptr<SampleSlot>> left;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    left.swap(items_);
    changed_.notify_all();
  }
  for (auto& slot : left) slot->drop();
}

std::unique_ptr<PrecommitEnvironment> make_precommit_environment() {
  return std::make_unique<ServiceEnvironment>();
}

base::Result<std::string, MigrationError> write_precommit_sample_record(
    std::span<const std::uint8_t> sample, std::span<const std::uint8_t> policy) {
  if (sample.size() != kPrecommitSampleBytes || policy.size() != kPrecommitPolicyBytes) {
    return base::fail(plain(Variant::Evidence));
  }
  std::string text;
  text.reserve(128);
  auto bytes = [&text](std::span<const std::uint8_t> values) {
    text += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i != 0) text += ',';
      text += std::to_string(values[i]);
    }
    text += ']';
  };
  text += "{\"schema\":1,\"sample\":";
  bytes(sample);
  text += ",\"policy\":";
  bytes(policy);
  text += '}';
  return text;
}

base::Result<void, MigrationError> read_installation_anchor(
    const std::array<std::uint8_t, 16>& installation) {
  auto directory = migration::open_protected_store_directory();
  QUORVAN_TRY(directory);
  auto file = directory.value().open_file(std::string(kAnchorFileName), false);
  QUORVAN_TRY(file);
  auto anchor = migration::load_verified_anchor(directory.value(), file.value());
  QUORVAN_TRY(anchor);
  if (anchor.value().installation != installation) return fail_with(Variant::Binding);
  return {};
}

base::Result<void, MigrationError> check_precommit_lease_held(const PrecommitToken& token) {
  auto directory = migration::open_protected_store_directory();
  if (!directory.ok()) return base::fail(plain(Variant::Binding));
  for (std::string name :
       {std::string(kAnchorFileName), migration::precommit_lease_file_name(token)}) {
    auto file = directory.value().open_file(name, false);
    if (!file.ok()) return fail_with(Variant::Binding);
    // A shared lock the holder's exclusive one refuses is the sharing violation looked for; a
    // lock that fails for any other reason proves nobody holds the file.
    auto locked = platform::lock_file(file.value(), false);
    if (locked.ok() || locked.error() != platform::win32::kSharingViolation) {
      return fail_with(Variant::Binding);
    }
  }
  return {};
}

base::Result<void, MigrationError> run_route_precommit_stages(PrecommitRunInputs inputs) {
  PrecommitRun run(inputs);
  auto result = run.run();
  if (!result.ok()) return base::fail(normalize_precommit_failure(result.error()));
  return {};
}

base::Result<void, ServiceError> run_route_precommit(PrecommitRunInputs inputs) {
  auto* detail = inputs.detail;
  auto result = run_route_precommit_stages(std::move(inputs));
  if (result.ok()) return {};
  std::optional<ServiceError> cause;
  // The run has joined its worker, the slot's only writer.
  if (detail) cause = std::exchange(detail->detail, std::nullopt);
  return base::fail(precommit_service_failure(result.error(), std::move(cause)));
}

base::Result<void, ServiceError> run_precommit_service(
    base::Runtime& runtime, StopFlag::Receiver stop, const std::vector<std::string>& arguments,
    const platform::ServiceStatusHandle& status) {
  auto environment = make_precommit_environment();
  PrecommitDetailSlot detail;
  PrecommitRunInputs inputs;
  inputs.arguments = arguments;
  inputs.report = [&status](std::uint32_t state, std::uint32_t controls, std::uint32_t checkpoint,
                            std::chrono::milliseconds hint) {
    return report_service_status(status, state, controls, {}, checkpoint, hint);
  };
  inputs.stop = std::move(stop);
  inputs.detail = &detail;
  inputs.environment = environment.get();
  inputs.runtime = &runtime;
  return run_route_precommit(std::move(inputs));
}

}  // namespace quorvan::v1_client_service
