/*
 * Models in user space the kernel services a driver leans on: interrupt levels, locks, drainable
 * references, device requests, process notifications, time, deferred work and file reads.
 * IoManager builds each request and runs the driver's dispatch routine in the caller's thread; a
 * control request finishes through Request::complete, which may come later if the routine returned
 * pending. Request, dispatch and process callbacks are taken out under a mutex and called after it
 * is released, so they can call back into the same object. Broken locking or completion rules
 * abort the process instead of returning a status. Changes in processes and wfp feed a progress
 * counter that lets Kernel::delay_ms end early by moving the modelled clock forward.
 */
#include "platform/model/kernel_model.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>
#include <utility>

#include "base/little_endian.hpp"

namespace quorvan::platform::kernel {
namespace {

// Kept per thread, so raising the level in one thread leaves the others alone, and a new thread
// starts at passive.
thread_local Irql t_irql = Irql::passive;

[[noreturn]] void kernel_fault(const char* what) {
  std::fprintf(stderr, "kernel model: %s\n", what);
  std::abort();
}

}  // namespace

// ---- IRQL and locks -------------------------------------------------------------------------

Irql current_irql() {
  return t_irql;
}

// Raising to the level already held is accepted. Nested raises must end in reverse order, because
// each one puts back the level it found.
IrqlRaise::IrqlRaise(Irql to) : previous_(t_irql) {
  if (to < previous_) kernel_fault("IRQL lowered by a raise");
  t_irql = to;
}

IrqlRaise::~IrqlRaise() {
  t_irql = previous_;
}

void assert_may_block(const char* what) {
  if (t_irql >= Irql::dispatch) {
    std::fprintf(stderr, "kernel model: %s would block at dispatch level\n", what);
    std::abort();
  }
}

void PushLock::lock() {
  assert_may_block("push lock");
  mutex_.lock();
}

void PushLock::unlock() {
  mutex_.unlock();
}

void SpinLock::lock() {
  const Irql before = t_irql;
  if (before > Irql::dispatch) kernel_fault("spin lock above dispatch level");
  // The level rises before the mutex is taken, so a thread waiting here is already at dispatch.
  // previous_ belongs to the lock, not the thread, so it is written only once the mutex is held;
  // written earlier, it would overwrite the level saved by the current holder.
  t_irql = Irql::dispatch;
  mutex_.lock();
  previous_ = before;
}

void SpinLock::unlock() {
  // Read while the mutex is still held, since the next owner overwrites previous_. Nested spin
  // locks must be released in reverse order: with A taken at passive and B inside it, releasing A
  // first would drop the thread to passive while it still holds B.
  const Irql restore = previous_;
  mutex_.unlock();
  t_irql = restore;
}

// Fails once rundown has begun; references taken before that stay counted until their release.
bool RundownProtection::acquire() {
  std::lock_guard guard(mutex_);
  if (down_) return false;
  ++count_;
  return true;
}

void RundownProtection::release() {
  std::lock_guard guard(mutex_);
  if (count_ == 0) kernel_fault("rundown protection released without a reference");
  if (--count_ == 0) zero_.notify_all();
}

void RundownProtection::wait_for_release() {
  assert_may_block("rundown wait");
  std::unique_lock guard(mutex_);
  // Set before waiting, so no new reference can be taken and the count can only fall.
  down_ = true;
  zero_.wait(guard, [&] { return count_ == 0; });
}

// Never waits, so it needs no level check. If a reference is held it changes nothing, and later
// acquires still succeed.
bool RundownProtection::try_run_down() {
  std::lock_guard guard(mutex_);
  if (count_ != 0) return false;
  down_ = true;
  return true;
}

std::uint32_t RemoveLock::acquire() {
  std::lock_guard guard(mutex_);
  if (removing_) return nt::kDeletePending;
  ++count_;
  return nt::kSuccess;
}

void RemoveLock::release() {
  std::lock_guard guard(mutex_);
  if (count_ == 0) kernel_fault("remove lock released more often than acquired");
  if (--count_ == 0) zero_.notify_all();
}

// The caller must hold a reference, which this call gives up, so it must not call release for it
// afterwards. With a count of 3, it drops to 2 and waits for the two other holders, while new
// acquires get kDeletePending.
void RemoveLock::release_and_wait() {
  assert_may_block("remove lock wait");
  std::unique_lock guard(mutex_);
  removing_ = true;
  if (count_ == 0) kernel_fault("remove lock waited on without the caller's reference");
  --count_;
  zero_.wait(guard, [&] { return count_ == 0; });
}

std::uint32_t RemoveLock::held() const {
  std::lock_guard guard(mutex_);
  return count_;
}

// ---- Requests -------------------------------------------------------------------------------

void Request::complete(std::uint32_t status, std::uint32_t information) {
  // The callback is moved out under the lock and called after it, so it can query this request
  // without deadlock.
  decltype(on_complete_) done;
  {
    std::lock_guard guard(mutex_);
    if (completed_) kernel_fault("request completed twice");
    completed_ = true;
    // Dropped so that a later cancel finds nothing to run and whatever the routine captured is let
    // go.
    cancel_routine_ = nullptr;
    done = std::move(on_complete_);
  }
  // The callback receives a view of the first information bytes of buffer_, so a larger count
  // would reach past its end.
  if (information > buffer_.size()) kernel_fault("request completed with more bytes than buffered");
  if (done) done(status, information, std::span<const std::uint8_t>(buffer_.data(), information));
}

bool Request::completed() const {
  std::lock_guard guard(mutex_);
  return completed_;
}

bool Request::cancel_requested() const {
  std::lock_guard guard(mutex_);
  return cancel_;
}

// One lock covers the check and the store, so a concurrent cancel either finds the routine stored
// or has set the flag seen here. A completed request ignores the routine, and an empty routine
// withdraws the stored one.
void Request::set_cancel_routine(std::function<void()> routine) {
  bool run_now = false;
  {
    std::lock_guard guard(mutex_);
    if (completed_) return;
    if (cancel_) {
      run_now = true;
    } else {
      cancel_routine_ = routine;
    }
  }
  // A cancel that came first still reaches the holder.
  if (run_now && routine) routine();
}

// ---- I/O manager ----------------------------------------------------------------------------

std::uint32_t IoManager::create_device(const std::string& name, bool exclusive,
                                       Dispatch dispatch) {
  std::lock_guard guard(mutex_);
  // An armed failure is used up by one call and comes before the name check, so even a duplicate
  // name gets that status.
  if (fail_create_) {
    const std::uint32_t status = *fail_create_;
    fail_create_.reset();
    return status;
  }
  if (devices_.contains(name)) return nt::kObjectNameCollision;
  devices_[name] = Device{exclusive, std::move(dispatch), {}};
  return nt::kSuccess;
}

void IoManager::delete_device(const std::string& name) {
  std::lock_guard guard(mutex_);
  // Handles still in files_ are left there; requests on them then get kNoSuchDevice from run.
  devices_.erase(name);
}

bool IoManager::device_exists(const std::string& name) const {
  std::lock_guard guard(mutex_);
  return devices_.contains(name);
}

// The target is not checked here. open resolves it each time, so a link may be made before its
// device or outlive it.
std::uint32_t IoManager::create_link(const std::string& link, const std::string& device) {
  std::lock_guard guard(mutex_);
  if (links_.contains(link)) return nt::kObjectNameCollision;
  links_[link] = device;
  return nt::kSuccess;
}

void IoManager::delete_link(const std::string& link) {
  std::lock_guard guard(mutex_);
  links_.erase(link);
}

bool IoManager::link_exists(const std::string& link) const {
  std::lock_guard guard(mutex_);
  return links_.contains(link);
}

void IoManager::fail_next_device_create(std::uint32_t status) {
  std::lock_guard guard(mutex_);
  fail_create_ = status;
}

std::uint32_t IoManager::run(const std::string& device, const std::shared_ptr<Request>& request) {
  Dispatch dispatch;
  {
    std::lock_guard guard(mutex_);
    auto it = devices_.find(device);
    if (it == devices_.end()) return nt::kNoSuchDevice;
    // Copied so that it can run without mutex_. The driver may then create or delete devices from
    // inside its routine, and deleting this device does not destroy the function being executed.
    dispatch = it->second.dispatch;
  }
  // The dispatch routine runs in the caller's thread, at whatever level the caller is.
  return dispatch(*request);
}

IoManager::Opened IoManager::open(const std::string& link, const Caller& caller) {
  std::string device;
  FileId file = 0;
  {
    std::lock_guard guard(mutex_);
    auto named = links_.find(link);
    if (named == links_.end()) return {nt::kNoSuchDevice, 0};
    device = named->second;
    auto it = devices_.find(device);
    if (it == devices_.end()) return {nt::kNoSuchDevice, 0};
    // An exclusive device refuses a second handle before its driver sees the open.
    if (it->second.exclusive && !it->second.open_files.empty()) {
      return {nt::kSharingViolation, 0};
    }
    // The handle is registered before the driver sees the create, so a competing open of an
    // exclusive device is already refused. A failed create takes the registration back below.
    file = next_file_++;
    it->second.open_files.insert(file);
    files_[file] = device;
  }
  auto request = std::make_shared<Request>();
  request->major_ = Major::create;
  request->file_ = file;
  request->requester_ = caller.pid;
  request->user_mode_ = caller.user_mode;
  request->impersonating_ = caller.impersonating;
  std::uint32_t status = run(device, request);
  // open has to return a handle or a failure now, so it relies on the status the dispatch routine
  // returns and cannot wait for a later completion.
  if (status == nt::kPending) kernel_fault("create left pending");
  if (status != nt::kSuccess) {
    std::lock_guard guard(mutex_);
    files_.erase(file);
    // Looked up again because the lock was released during the create and the device may have been
    // deleted meanwhile.
    auto it = devices_.find(device);
    if (it != devices_.end()) it->second.open_files.erase(file);
    return {status, 0};
  }
  return {status, file};
}

// Only notifies the driver. The handle stays in files_, so close can still find it afterwards.
std::uint32_t IoManager::cleanup(FileId file, const Caller& caller) {
  std::string device;
  {
    std::lock_guard guard(mutex_);
    auto it = files_.find(file);
    if (it == files_.end()) return nt::kInvalidDeviceState;
    device = it->second;
  }
  auto request = std::make_shared<Request>();
  request->major_ = Major::cleanup;
  request->file_ = file;
  request->requester_ = caller.pid;
  request->user_mode_ = caller.user_mode;
  return run(device, request);
}

std::uint32_t IoManager::close(FileId file, const Caller& caller) {
  std::string device;
  {
    std::lock_guard guard(mutex_);
    auto it = files_.find(file);
    if (it == files_.end()) return nt::kInvalidDeviceState;
    device = it->second;
  }
  auto request = std::make_shared<Request>();
  request->major_ = Major::close;
  request->file_ = file;
  request->requester_ = caller.pid;
  request->user_mode_ = caller.user_mode;
  const std::uint32_t status = run(device, request);
  std::lock_guard guard(mutex_);
  // The handle goes whatever status the driver gave, and only after its routine returned, so an
  // exclusive device stays taken until then.
  files_.erase(file);
  auto it = devices_.find(device);
  if (it != devices_.end()) it->second.open_files.erase(file);
  return status;
}

std::shared_ptr<Request> IoManager::device_control(FileId file, const Caller& caller,
                                                   std::uint32_t code,
                                                   std::span<const std::uint8_t> input,
                                                   std::uint32_t output_length, Done done) {
  auto request = std::make_shared<Request>();
  request->major_ = Major::device_control;
  request->file_ = file;
  request->requester_ = caller.pid;
  request->user_mode_ = caller.user_mode;
  request->impersonating_ = caller.impersonating;
  request->code_ = code;
  request->input_length_ = static_cast<std::uint32_t>(input.size());
  request->output_length_ = output_length;
  // One buffer serves both directions. With 8 bytes of input and an output length of 32 it holds
  // 32 bytes, the input first and zeros after it; a driver must read its input before writing a
  // reply over it.
  request->buffer_.assign(std::max<std::size_t>(input.size(), output_length), 0);
  std::copy(input.begin(), input.end(), request->buffer_.begin());
  request->on_complete_ = [done = std::move(done), output_length](
                              std::uint32_t status, std::uint32_t information,
                              std::span<const std::uint8_t> bytes) {
    Completion completion{status, information, {}};
    // Only what fits the caller's output buffer goes back.
    const std::size_t back = std::min<std::size_t>(information, output_length);
    completion.output.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(back));
    if (done) done(completion);
  };
  std::string device;
  {
    std::lock_guard guard(mutex_);
    auto it = files_.find(file);
    if (it != files_.end()) device = it->second;
  }
  // An unknown handle is reported through the normal completion, so done still runs, before this
  // function returns.
  if (device.empty()) {
    request->complete(nt::kInvalidDeviceState, 0);
    return request;
  }
  const std::uint32_t status = run(device, request);
  // A dispatch routine that did not pend has completed the request itself.
  if (status != nt::kPending && !request->completed()) kernel_fault("request left uncompleted");
  return request;
}

// Asks for cancellation but does not complete the request; that is left to the routine or the
// request's holder. Without a routine the flag stays set, for cancel_requested and for a later
// set_cancel_routine. A second cancel does nothing.
void IoManager::cancel(const std::shared_ptr<Request>& request) {
  std::function<void()> routine;
  {
    std::lock_guard guard(request->mutex_);
    if (request->completed_ || request->cancel_) return;
    request->cancel_ = true;
    routine = std::move(request->cancel_routine_);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly.
    request->cancel_routine_ = nullptr;
  }
  // Runs outside the lock, so the request may be completed just before it; the routine must cope
  // with that.
  if (routine) routine();
}

// ---- Processes ------------------------------------------------------------------------------

void Processes::start(ProcessInfo info) {
  Notify notify;
  // Built before info is moved into the table below.
  ProcessEvent event{info.pid, true, info.image_path};
  {
    std::lock_guard guard(mutex_);
    exited_.erase(info.pid);
    live_[info.pid] = std::move(info);
    notify = notify_;
  }
  // Called after the table is updated and unlocked, so a callback that looks up the pid finds the
  // new process. Progress is reported last, once the callback has returned.
  if (notify) notify(event);
  tell_changed();
}

void Processes::exit(ProcessId pid) {
  Notify notify;
  {
    std::lock_guard guard(mutex_);
    // A pid that is not live causes neither an event nor progress.
    if (live_.erase(pid) == 0) return;
    exited_.insert(pid);
    notify = notify_;
  }
  if (notify) notify(ProcessEvent{pid, false, std::nullopt});
  tell_changed();
}

std::optional<ProcessInfo> Processes::find(ProcessId pid) const {
  std::lock_guard guard(mutex_);
  auto it = live_.find(pid);
  if (it == live_.end()) return std::nullopt;
  return it->second;
}

bool Processes::has_exited(ProcessId pid) const {
  std::lock_guard guard(mutex_);
  return !live_.contains(pid);
}

std::uint32_t Processes::set_notify(Notify notify) {
  {
    std::lock_guard guard(mutex_);
    // There is one callback slot; a second registration is refused until remove_notify has emptied
    // it.
    if (notify_) return nt::kObjectNameCollision;
    notify_ = std::move(notify);
  }
  tell_changed();
  return nt::kSuccess;
}

std::uint32_t Processes::remove_notify() {
  std::uint32_t status = nt::kSuccess;
  {
    std::lock_guard guard(mutex_);
    // After fail_notify_removals(2), the first two calls fail and keep the callback, and the third
    // removes it. Refusals report a change too, so a caller that retries with delay_ms is not held
    // for the full delay.
    if (failing_removals_ > 0) {
      // The system refuses for a while; each refusal brings the removal nearer.
      --failing_removals_;
      status = nt::kInsufficientResources;
    } else {
      notify_ = nullptr;
    }
  }
  tell_changed();
  return status;
}

void Processes::fail_notify_removals(std::uint32_t times) {
  std::lock_guard guard(mutex_);
  failing_removals_ = times;
}

// ---- Kernel ---------------------------------------------------------------------------------

Kernel::Kernel() {
  // Both callbacks capture this, so the Kernel must stay at its address while they can be called.
  processes.on_change([this] { note_progress(); });
  wfp.on_change([this] { note_progress(); });
}

std::uint32_t Kernel::create_uuid(std::array<std::uint8_t, 16>& out) {
  if (fail_next_uuid) {
    const std::uint32_t status = *fail_next_uuid;
    fail_next_uuid.reset();
    return status;
  }
  std::random_device source;
  for (std::size_t i = 0; i < out.size(); i += 4) {
    const std::uint32_t word = source();
    // Each random word fills four bytes, low byte first: 0x11223344 is stored as 44 33 22 11.
    for (std::size_t j = 0; j < 4; ++j) out[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  // These two steps overwrite only the marker bits and keep the rest random: 0xAB in byte 6
  // becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0F) | 0x40);  // version 4
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);  // variant
  return nt::kSuccess;
}

// The real steady clock plus the time skipped by delay_ms and advance_ms, so modelled time also
// passes by itself.
std::uint64_t Kernel::interrupt_time_ms() const {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  return static_cast<std::uint64_t>(ms) + delayed_ms_.load();
}

void Kernel::delay_ms(std::uint32_t ms) {
  assert_may_block("kernel delay");
  std::unique_lock guard(clock_mutex_);
  const std::uint64_t end = interrupt_time_ms() + ms;
  // A thread's first delay has seen nothing yet: it waits for what changes from now on.
  const auto seen = progress_seen_.try_emplace(std::this_thread::get_id(), progress_).first;
  for (;;) {
    const std::uint64_t now = interrupt_time_ms();
    if (now >= end) break;
    if (progress_ != seen->second) {
      // What the caller retries may hold now: its pause is over, in the model's time.
      delayed_ms_ += end - now;
      clock_changed_.notify_all();
      break;
    }
    // Woken early by a change or by the clock moving on; otherwise the delay's own end.
    clock_changed_.wait_for(guard, std::chrono::milliseconds(end - now));
  }
  // Stored after a full delay as well, so the same change cannot shorten this thread's next delay.
  seen->second = progress_;
}

void Kernel::advance_ms(std::uint64_t ms) {
  {
    std::lock_guard guard(clock_mutex_);
    // Changed under the mutex so that a sleeper cannot miss the wake-up between reading the clock
    // and starting to wait.
    delayed_ms_ += ms;
  }
  clock_changed_.notify_all();
}

void Kernel::note_progress() {
  {
    std::lock_guard guard(clock_mutex_);
    ++progress_;
  }
  clock_changed_.notify_all();
}

void Kernel::debug_print(std::string line) {
  {
    std::lock_guard guard(debug_mutex_);
    debug_lines_.push_back(std::move(line));
  }
  debug_printed_.notify_all();
}

// Counts lines that contain the text, not occurrences, and includes lines printed before the call.
// Returns false if the deadline passes first; a count of 0 succeeds at once.
bool Kernel::await_debug_lines(std::string_view text, std::size_t count,
                               std::chrono::steady_clock::time_point until) const {
  std::unique_lock guard(debug_mutex_);
  std::size_t looked = 0;
  std::size_t found = 0;
  // Each wake-up looks only at the lines printed since the last.
  return debug_printed_.wait_until(guard, until, [&] {
    for (; looked < debug_lines_.size() && found < count; ++looked) {
      if (debug_lines_[looked].find(text) != std::string::npos) ++found;
    }
    return found >= count;
  });
}

std::vector<std::uint8_t> error_log_packet(std::uint32_t error_code, std::uint32_t unique_value,
                                           std::uint32_t final_status, std::uint32_t sequence,
                                           std::span<const std::uint32_t> dump) {
  // The 16-bit field at offset 2 holds the dump size in bytes: two dump words give 8. It can
  // describe at most 16383 words, or 65532 bytes. Bytes not written below stay zero.
  std::vector<std::uint8_t> packet(kErrorLogDumpAt + 4 * dump.size(), 0);
  base::store_le<std::uint16_t>(packet.data() + 2, static_cast<std::uint16_t>(4 * dump.size()));
  base::store_le<std::uint32_t>(packet.data() + kErrorLogCodeAt, error_code);
  base::store_le<std::uint32_t>(packet.data() + 16, unique_value);
  base::store_le<std::uint32_t>(packet.data() + 20, final_status);
  base::store_le<std::uint32_t>(packet.data() + 24, sequence);
  for (std::size_t i = 0; i < dump.size(); ++i) {
    base::store_le<std::uint32_t>(packet.data() + kErrorLogDumpAt + 4 * i, dump[i]);
  }
  return packet;
}

void Kernel::write_error_log_entry(std::string_view service, std::vector<std::uint8_t> packet) {
  // Under the lock, so the log receives the entries in the order kept here.
  std::lock_guard guard(debug_mutex_);
  // The writer runs with debug_mutex_ held, so it must not call debug_print or the other functions
  // here that take this mutex.
  if (error_log_writer) error_log_writer(service, packet);
  error_log_.push_back(std::move(packet));
}

std::vector<std::vector<std::uint8_t>> Kernel::error_log_entries() const {
  std::lock_guard guard(debug_mutex_);
  return error_log_;
}

std::vector<std::string> Kernel::debug_lines() const {
  std::lock_guard guard(debug_mutex_);
  return debug_lines_;
}

// ---- Work queue -----------------------------------------------------------------------------

WorkQueue::~WorkQueue() {
  {
    std::lock_guard guard(mutex_);
    // Refuses new items but drops none: the worker returns only when the list is empty, so the
    // join waits for all queued work. An item must not destroy its own queue, as the worker would
    // then join itself.
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool WorkQueue::queue(std::function<void()> item) {
  std::lock_guard guard(mutex_);
  if (fail_next_) {
    fail_next_ = false;
    return false;
  }
  if (stopping_) return false;
  items_.push_back(std::move(item));
  // The thread starts with the first accepted item, so an unused queue has nothing to join. It
  // cannot take the item until this function releases mutex_.
  if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  changed_.notify_all();
  return true;
}

void WorkQueue::wait_idle() {
  std::unique_lock guard(mutex_);
  // Both tests are needed, because an item leaves the list before it runs. An item must not call
  // this itself: running_item_ would stay true and the wait would never end.
  changed_.wait(guard, [&] { return items_.empty() && !running_item_; });
}

void WorkQueue::run() {
  std::unique_lock guard(mutex_);
  for (;;) {
    changed_.wait(guard, [&] { return stopping_ || !items_.empty(); });
    if (items_.empty()) return;  // stopping, nothing left
    auto item = std::move(items_.front());
    items_.erase(items_.begin());
    running_item_ = true;
    // Unlocked so that the item can queue more work. The item object is destroyed at the end of
    // the turn with the lock held again, so destructors of its captures must not call into this
    // queue.
    guard.unlock();
    item();
    guard.lock();
    running_item_ = false;
    changed_.notify_all();
  }
}

std::optional<KernelFile> Kernel::open_file(const std::string& path) const {
  // O_NOFOLLOW refuses a symbolic link only as the last path component; links in parent
  // directories are still followed. Other file types may open, and query reports whether the file
  // is regular.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return KernelFile(fd);
}

// The source is left with -1, so only one object closes the descriptor.
KernelFile::KernelFile(KernelFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

KernelFile& KernelFile::operator=(KernelFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

KernelFile::~KernelFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Asks the open descriptor, not the path, so the answer concerns the opened file even if the path
// now names another. volume and file_id identify it only together.
std::optional<FileSnapshot> KernelFile::query() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  FileSnapshot out;
  out.volume = static_cast<std::uint64_t>(st.st_dev);
  out.file_id = static_cast<std::uint64_t>(st.st_ino);
  out.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds are widened before scaling: 2 s and 5 ns give 2000000005.
  out.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.regular = S_ISREG(st.st_mode);
  return out;
}

std::optional<std::size_t> KernelFile::read(std::uint64_t offset,
                                            std::span<std::uint8_t> into) const {
  for (;;) {
    // pread leaves the file position alone, so reads do not disturb each other. It may return
    // fewer bytes than asked for, and 0 at the end of the file, so callers must check the count;
    // an interrupted call is repeated.
    const ssize_t got = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    return static_cast<std::size_t>(got);
  }
}

}  // namespace quorvan::platform::kernel
