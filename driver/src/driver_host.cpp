#include "driver/driver_host.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "driver/native_codes.hpp"
#include "platform/caller_identity.hpp"
#include "platform/classify_channel.hpp"
#include "platform/device_channel.hpp"
#include "platform/process_watch.hpp"

namespace quorvan::driver {

namespace kernel = platform::kernel;
namespace filtering = platform::filtering;

platform::kernel::Token host_token(const HostSettings& settings, std::uint32_t uid) {
  if (auto found = settings.service_accounts.find(uid); found != settings.service_accounts.end()) {
    return {kernel::kLocalSystemSid, 0, {{found->second, 0x4}}, {found->second}};
  }
  kernel::Token token;
  token.user_sid = platform::sid_to_string(platform::account_sid_for_uid(uid));
  token.session = uid == 0 ? 0 : 1;
  return token;
}

namespace {

// The application id the engine matches: the image path as UTF-16LE with a zero character.
std::vector<std::uint8_t> application_id(const std::string& path) {
  std::vector<std::uint8_t> out;
  for (unsigned char c : path) {
    out.push_back(c);
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

bool loopback(std::uint32_t family, const filtering::IpAddress& address) {
  if (family == 4) return address[0] == 127;
  filtering::IpAddress one{};
  one[15] = 1;
  return address == one;
}

}  // namespace

platform::ConnectVerdict connect_verdict(const filtering::FilterEngine& engine,
                                         filtering::ClassifyValues values, std::uint32_t family) {
  const bool v4 = family == 4;
  values.layer = v4 ? filtering::Layer::connect_redirect_v4 : filtering::Layer::connect_redirect_v6;
  const auto redirect = engine.classify(values);
  platform::ConnectVerdict verdict;
  if (!redirect.permitted) {
    verdict.kind = platform::ConnectVerdict::Kind::block;
    return verdict;
  }
  if (redirect.redirect) {
    // The authorization sees the redirected connect with what the redirect recorded.
    values.original_remote = values.remote;
    values.original_port = values.remote_port;
    values.remote = redirect.redirect->address;
    values.remote_port = redirect.redirect->port;
    // A socket not bound to an address gets its source from the route to the new destination:
    // for the service's loopback listener that is the listener's own loopback address.
    if (values.local == filtering::IpAddress{} && loopback(family, values.remote)) {
      values.local = values.remote;
    }
    values.redirect_pid = redirect.redirect->target_pid;
    values.flags |= filtering::kConditionFlagIsConnectionRedirected;
    values.redirected_by = filtering::ClassifyValues::RedirectedBy::self;
  }
  values.layer = v4 ? filtering::Layer::auth_connect_v4 : filtering::Layer::auth_connect_v6;
  if (!engine.classify(values).permitted) {
    verdict.kind = platform::ConnectVerdict::Kind::block;
  } else if (redirect.redirect) {
    verdict.kind = platform::ConnectVerdict::Kind::redirect;
    verdict.address = redirect.redirect->address;
    verdict.port = redirect.redirect->port;
  }
  return verdict;
}

struct DriverHost::State {
  HostSettings settings;
  kernel::Kernel kernel;
  std::unique_ptr<Driver> driver;
  std::optional<platform::DeviceListener> listener;
  std::unique_ptr<platform::ProcessWatch> watch;
  std::unique_ptr<platform::ClassifyServer> classify;
  std::mutex mutex;  // guards `known`
  std::set<std::uint32_t> known;
  // Every classified connect is a new socket to the engine: its own ALE endpoint id, which the
  // callouts key their receipts and journal on.
  std::atomic<std::uint64_t> next_endpoint{0x10000};
  std::thread connection;

  // The kernel learns of a process the first time it shows itself; its creation is over
  // (image hash included) before its first request, as on a real machine.
  void know(std::uint32_t pid, std::uint32_t uid) {
    {
      std::lock_guard guard(mutex);
      if (!known.insert(pid).second) return;
    }
    kernel.processes.start({pid, platform::process_image_path(pid).value_or(std::string()),
                            host_token(settings, uid)});
    kernel.work.wait_idle();
    watch->watch(pid);
  }
  void exited(std::uint32_t pid) {
    {
      std::lock_guard guard(mutex);
      if (known.erase(pid) == 0) return;
    }
    kernel.processes.exit(pid);
  }

  platform::ConnectVerdict decide(const platform::ConnectQuery& query) {
    know(query.pid, query.uid);
    filtering::ClassifyValues values;
    values.protocol = query.protocol;
    values.local = query.local;
    values.local_port = query.local_port;
    values.remote = query.remote;
    values.remote_port = query.remote_port;
    values.process_id = query.pid;
    values.endpoint_id = ++next_endpoint;
    if (auto process = kernel.processes.find(query.pid)) {
      values.app_id = application_id(process->image_path);
      if (auto user = platform::sid_from_string(process->token.user_sid)) values.sids.push_back(*user);
      for (const auto& group : process->token.groups) {
        if ((group.attributes & 0x4) == 0 || (group.attributes & 0x10) != 0) continue;
        if (auto sid = platform::sid_from_string(group.sid)) values.sids.push_back(*sid);
      }
    }
    return connect_verdict(kernel.wfp, std::move(values), query.family);
  }

  // One opener's requests until it closes its handle.
  void serve_connection(platform::DeviceConnection link, kernel::FileId file, std::uint32_t pid) {
    struct Shared {
      std::mutex mutex;  // one completion on the socket at a time
      platform::DeviceConnection link;
      bool open = true;
      std::map<std::uint64_t, std::shared_ptr<kernel::Request>> running;
      explicit Shared(platform::DeviceConnection l) : link(std::move(l)) {}
    };
    auto shared = std::make_shared<Shared>(std::move(link));
    const kernel::Caller caller{pid};
    for (;;) {
      auto message = shared->link.next(std::chrono::steady_clock::time_point::max());
      if (!message || std::holds_alternative<platform::DeviceClosed>(*message)) break;
      if (auto* cancel = std::get_if<platform::DeviceCancel>(&*message)) {
        std::shared_ptr<kernel::Request> running;
        {
          std::lock_guard guard(shared->mutex);
          if (auto found = shared->running.find(cancel->id); found != shared->running.end()) {
            running = found->second;
          }
        }
        if (running) kernel.io.cancel(running);
        continue;
      }
      auto& request = std::get<platform::DeviceRequest>(*message);
      const std::uint64_t id = request.id;
      auto irp = kernel.io.device_control(
          file, caller, request.code, request.input, request.output_capacity,
          [shared, id](const kernel::Completion& done) {
            std::lock_guard guard(shared->mutex);
            shared->running.erase(id);
            if (shared->open) {
              shared->link.complete(id, done.status, done.output, done.information);
            }
          });
      std::lock_guard guard(shared->mutex);
      if (irp && !irp->completed()) shared->running[id] = irp;
    }
    kernel.io.cleanup(file, caller);
    kernel.io.close(file, caller);
    std::lock_guard guard(shared->mutex);
    shared->open = false;
  }
};

DriverHost::DriverHost(std::unique_ptr<State> state) : state_(std::move(state)) {}

DriverHost::~DriverHost() {
  if (state_->connection.joinable()) state_->connection.join();
  state_->classify.reset();
  state_->watch.reset();
  state_->driver.reset();
}

base::Result<std::unique_ptr<DriverHost>> DriverHost::start(HostSettings settings) {
  auto state = std::make_unique<State>();
  State& s = *state;
  s.settings = std::move(settings);
  s.kernel.boot_witness = s.settings.boot_witness;
  if (const auto status = s.kernel.wfp.attach_store(s.settings.engine_store);
      status != filtering::error::kSuccess) {
    return base::fail("filtering engine store refused with " + std::to_string(status));
  }
  s.watch = std::make_unique<platform::ProcessWatch>([raw = &s](std::uint32_t pid) {
    raw->exited(pid);
  });
  if (const auto status = Driver::load(s.kernel, s.settings.driver, s.driver);
      status != status::STATUS_SUCCESS) {
    char text[64];
    std::snprintf(text, sizeof text, "driver start refused with NTSTATUS 0x%08X", status);
    return base::fail(std::string(text));
  }
  auto listener = platform::DeviceListener::listen(kDeviceName);
  if (!listener) return base::fail("device name refused with " + std::to_string(listener.error()));
  s.listener.emplace(std::move(listener).value());
  auto classify = platform::ClassifyServer::serve(
      [raw = &s](const platform::ConnectQuery& query) { return raw->decide(query); });
  if (!classify) {
    return base::fail("classify door refused with " + std::to_string(classify.error()));
  }
  s.classify = std::move(classify).value();
  return std::unique_ptr<DriverHost>(new DriverHost(std::move(state)));
}

void DriverHost::serve() {
  State& s = *state_;
  for (;;) {
    auto pending = s.listener->next_open(std::chrono::steady_clock::time_point::max());
    if (!pending) continue;
    const auto pid = static_cast<std::uint32_t>(pending->open.pid);
    s.know(pid, pending->open.uid);
    const auto opened = s.kernel.io.open(std::string(kDeviceLinkName), {pid});
    if (opened.status != status::STATUS_SUCCESS) {
      platform::DeviceListener::refuse(*pending, platform::win32_error_from_ntstatus(opened.status));
      continue;
    }
    // The device is exclusive: the previous opener's connection has ended by now.
    if (s.connection.joinable()) s.connection.join();
    s.connection = std::thread(
        [raw = &s, link = platform::DeviceListener::accept(*pending), file = opened.file,
         pid]() mutable { raw->serve_connection(std::move(link), file, pid); });
  }
}

}  // namespace quorvan::driver
