// The machine-wide filtering engine model: every object in one state file under the machine
// root, rewritten whole by rename under a writer lock; sessions as files each held locked by the
// handle that opened it, so an object of a dynamic session whose holder is gone (closed, or its
// process ended) is no longer seen and is dropped by the next write.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

#include "base/little_endian.hpp"
#include "filter_object_codec.hpp"
#include "machine_engine_share.hpp"
#include "platform/files/file_io.hpp"
#include "platform/model/filter_engine.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/security/system_random.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform::filtering {

namespace fs = std::filesystem;

namespace {

// First word of the state file; `load_state` takes a file that begins with another value for a
// damaged one.
constexpr std::uint32_t kStateMagic = 0x31454651;  // "QFE1"

// An object and the dynamic session that owns it ("" for none).
template <class T>
struct Owned {
  T object;
  // A session id, the same text that names the session's files. `write_state` leaves it empty for
  // a session that is not dynamic, and such an object outlives its session.
  std::string owner;
};

// Everything the state file holds. A load and a store handle it whole, so a field added here must
// be added to `load_state` and `store_state` in the same position.
struct MachineState {
  std::uint64_t next_filter = 1;
  std::uint32_t next_callout = 1;
  std::map<Guid, Owned<Provider>> providers;
  std::map<Guid, Owned<Sublayer>> sublayers;
  std::map<Guid, Owned<Callout>> callouts;
  std::map<Guid, Owned<Filter>> filters;
  // Kept for the driver host's engine, which shares this store; older states have neither.
  std::map<Guid, Owned<ProviderContext>> contexts;
  std::map<Guid, std::vector<std::uint8_t>> security;
};

using codec::Reader;
using codec::Writer;
using codec::read_object;
using codec::write_object;

template <class T>
void write_table(Writer& w, const std::map<Guid, Owned<T>>& table) {
  w.u32(static_cast<std::uint32_t>(table.size()));
  for (const auto& [key, owned] : table) {
    w.text(owned.owner);
    write_object(w, owned.object);
  }
}
template <class T>
void read_table(Reader& r, std::map<Guid, Owned<T>>& table) {
  // The loop stops as soon as the reader fails. What was read by then stays in the table, so the
  // caller must check `r.ok()` before it uses the result.
  for (std::uint32_t n = r.count(codec::kLeastObjectBytes); n > 0 && r.ok(); --n) {
    Owned<T> owned;
    owned.owner = r.text();
    read_object(r, owned.object);
    // The key comes from the object itself; if two entries carry the same key, the later one
    // replaces the earlier.
    table[owned.object.key] = std::move(owned);
  }
}

void write_session(Writer& w, const SessionInfo& s) {
  w.guid(s.key);
  w.text(s.name);
  w.u32(s.flags);
  w.u8(s.kernel_mode ? 1 : 0);
  w.u32(s.process_id);
}
// True only when the fields could be read and nothing follows them. They must be read in the order
// `write_session` writes them, and `s` may be partly filled when the result is false.
bool read_session(std::string_view bytes, SessionInfo& s) {
  Reader r(bytes);
  s.key = r.guid();
  s.name = r.text();
  s.flags = r.u32();
  s.kernel_mode = r.u8() != 0;
  s.process_id = r.u32();
  return r.ok() && r.done();
}

// ---- the engine's folder ----

std::optional<fs::path> engine_dir() {
  auto root = machine_root();
  if (!root.ok()) return std::nullopt;
  fs::path dir = root.value() / "filter-engine";
  std::error_code ignored;
  fs::create_directories(dir / "sessions", ignored);
  fs::create_directories(dir / "registered", ignored);
  return dir;
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so callers
// depend on the parse that follows to tell.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Sixteen random bytes as 32 lowercase hex digits, high half first: the byte 0xA7 becomes "a7".
// The text has no dot, which lets the walks over the sessions tell a finished file from a ".new"
// one by its extension.
std::string random_hex() {
  std::array<std::uint8_t, 16> bytes{};
  (void)fill_system_random(bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// A descriptor closed when it goes out of scope.
struct Fd {
  // -1 means no descriptor. Closing the descriptor also lets go of a `flock` taken on it, so the
  // life of this object is the life of the lock.
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Opens the lock file, making it if needed, but takes no lock: the caller calls `flock` itself and
// checks for -1. Lock files stay in place once made, since removing one would let two holders lock
// different files of the same name.
Fd open_lock(const fs::path& path) {
  return Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
}

// A session lives while the handle that opened it holds its file's lock.
bool session_alive(const fs::path& dir, const std::string& id) {
  // Opened for reading only: the watch in `foreign_changed` listens for the close of a writable
  // descriptor, so a probe does not count there as a session's end.
  Fd fd(::open((dir / "sessions" / id).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return false;
  // A shared lock that is refused means the holder's exclusive lock is still there. Because it is
  // shared, two probes of an ended session do not refuse each other and take it for alive. A lock
  // gained here goes again as `fd` closes.
  return ::flock(fd.fd, LOCK_SH | LOCK_NB) != 0;
}

// The state as a reader sees it: objects of sessions that are gone left out. A damaged file
// reads as nothing.
std::optional<MachineState> load_state(const fs::path& dir) {
  MachineState state;
  std::error_code missing;
  // No file yet means a new engine, not damage: empty tables and both counters at 1.
  if (!fs::exists(dir / "state", missing)) return state;
  const std::string bytes = read_all(dir / "state");
  Reader r(bytes);
  if (r.u32() != kStateMagic) return std::nullopt;
  state.next_filter = r.u64();
  state.next_callout = r.u32();
  read_table(r, state.providers);
  read_table(r, state.sublayers);
  read_table(r, state.callouts);
  read_table(r, state.filters);
  // A file that ends after the filters is the older form and is complete; contexts and descriptors
  // stay empty. Anything left over after the descriptors counts as damage below.
  if (r.ok() && !r.done()) {
    read_table(r, state.contexts);
    for (std::uint32_t n = r.count(codec::kLeastObjectBytes); n > 0 && r.ok(); --n) {
      const Guid key = r.guid();
      state.security[key] = r.bytes();
    }
  }
  if (!r.ok() || !r.done()) return std::nullopt;
  // Each owner is probed once per load. A session that ends halfway through is then judged the
  // same for all its objects, instead of losing some and keeping others.
  std::map<std::string, bool> alive;
  auto gone = [&](const std::string& owner) {
    if (owner.empty()) return false;
    auto [it, fresh] = alive.try_emplace(owner, false);
    if (fresh) it->second = session_alive(dir, owner);
    return !it->second;
  };
  auto prune = [&](auto& table) {
    std::erase_if(table, [&](auto& e) { return gone(e.second.owner); });
  };
  prune(state.providers);
  prune(state.sublayers);
  prune(state.callouts);
  prune(state.filters);
  prune(state.contexts);
  // A descriptor goes with its object.
  std::erase_if(state.security, [&](const auto& entry) {
    const Guid& key = entry.first;
    return !state.providers.contains(key) && !state.sublayers.contains(key) &&
           !state.callouts.contains(key) && !state.filters.contains(key) &&
           !state.contexts.contains(key);
  });
  // A callout reads back registered while a live session's registrations name it.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir / "registered", ignored)) {
    const std::string id = entry.path().filename().string();
    if (gone(id)) continue;
    const std::string keys = read_all(entry.path());
    Reader k(keys);
    for (std::uint32_t n = k.count(16); n > 0 && k.ok(); --n) {
      // A key that matches no callout is passed over, since registrations and state are separate
      // files and one can be newer than the other.
      auto it = state.callouts.find(k.guid());
      if (it != state.callouts.end()) it->second.object.flags |= kCalloutFlagRegistered;
    }
  }
  return state;
}

// Writes the fields in the order `load_state` reads them. The caller holds the writer lock and,
// exclusively, the transaction lock. Loading needs no lock of its own, because the file is
// replaced in one step and a reader finds either the old one or the new one.
std::uint32_t store_state(const fs::path& dir, const MachineState& state) {
  Writer w;
  w.u32(kStateMagic);
  w.u64(state.next_filter);
  w.u32(state.next_callout);
  write_table(w, state.providers);
  write_table(w, state.sublayers);
  write_table(w, state.callouts);
  write_table(w, state.filters);
  write_table(w, state.contexts);
  w.u32(static_cast<std::uint32_t>(state.security.size()));
  for (const auto& [key, descriptor] : state.security) {
    w.guid(key);
    w.bytes(descriptor);
  }
  if (!write_file_atomically(dir / "state", w.take()).ok()) return error::kStoreNotWritten;
  return error::kSuccess;
}

// Drops what ended sessions left: their objects (through `load_state`) and registrations.
void drop_gone_registrations(const fs::path& dir) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir / "registered", ignored)) {
    if (!session_alive(dir, entry.path().filename().string())) fs::remove(entry.path(), ignored);
  }
}

// Removes the files of ended sessions (a killed process leaves its own behind) with their
// registrations, so readers walk only the live ones. A session without a file reads as ended,
// which is what its objects already read as; a file still being made (".new") is left to its
// maker.
void drop_ended_sessions(const fs::path& dir) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir / "sessions", ignored)) {
    if (!entry.path().extension().empty()) continue;
    if (!session_alive(dir, entry.path().filename().string())) fs::remove(entry.path(), ignored);
  }
  drop_gone_registrations(dir);
}

std::optional<std::uint32_t> fault(std::string_view call) {
  return injected_fault(call);
}

}  // namespace

// What an open handle owns. Destroying it closes the descriptors and so gives up the locks, but
// leaves the session's files on disk; `engine_close` removes those. At most one of
// `transaction_lock` and `pending` is in use at a time, and `writer_lock` goes with `pending`.
struct EngineHandle::State {
  fs::path dir;
  std::string session_id;
  bool dynamic = false;
  Fd session_lock;
  Fd transaction_lock;  // held shared while a read-only transaction is open
  // A write transaction: the writer lock, held until it ends, and the state as its own session
  // sees it, stored whole at commit.
  Fd writer_lock;
  std::optional<MachineState> pending;
};

EngineHandle::EngineHandle() = default;
EngineHandle::EngineHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
EngineHandle::EngineHandle(EngineHandle&&) noexcept = default;
// The session held so far is closed first, files included. An empty handle makes `engine_close`
// return an error, which does not matter here. The check for self-assignment keeps a handle from
// closing the session it is to go on holding.
EngineHandle& EngineHandle::operator=(EngineHandle&& other) noexcept {
  if (this != &other) {
    (void)engine_close(*this);
    state_ = std::move(other.state_);
  }
  return *this;
}
std::unique_ptr<EngineHandle::State> EngineHandle::release() {
  return std::move(state_);
}
EngineHandle::~EngineHandle() {
  if (state_ != nullptr) (void)engine_close(*this);
}

namespace {

// One write: writers one at a time, none while a read-only transaction is open; the state is
// loaded (objects of ended sessions dropped), changed by `change` and stored when it succeeded.
template <class Change>
std::uint32_t write_state(const EngineHandle& engine, Change&& change) {
  EngineHandle::State& s = *engine.state();
  // Inside a write transaction the change waits in its view for the commit.
  if (s.pending) return change(*s.pending, s.dynamic ? s.session_id : std::string());
  // Waits for other writers. `flock` tells open descriptors apart, not processes, so a write
  // transaction open on another handle of this process is waited for too.
  Fd writer = open_lock(s.dir / "writer.lock");
  if (writer.fd < 0 || ::flock(writer.fd, LOCK_EX) != 0) return error::kStoreNotWritten;
  Fd transactions = open_lock(s.dir / "transaction.lock");
  if (transactions.fd < 0) return error::kStoreNotWritten;
  // Does not wait: an open read-only transaction refuses the write with `kTimeout`, even when it
  // was begun on this same handle, because the lock is asked for through a different descriptor.
  if (::flock(transactions.fd, LOCK_EX | LOCK_NB) != 0) return error::kTimeout;
  // Loaded only now that both locks are held, so the change is made to the newest state and no
  // other write falls between load and store.
  auto state = load_state(s.dir);
  if (!state) return error::kStoreDamaged;
  const std::uint32_t status = change(*state, s.dynamic ? s.session_id : std::string());
  // A failed change stores nothing. In a transaction's view nothing undoes it, though, so a
  // `change` must finish its checks before it alters the state.
  if (status != error::kSuccess) return status;
  return store_state(s.dir, *state);
}

std::uint32_t ready(const EngineHandle& engine, std::string_view call) {
  if (!engine.valid()) return error::kInvalidHandle;
  if (auto code = fault(call)) return *code;
  return error::kSuccess;
}

// An add may also be made to fail for the one key it adds.
std::uint32_t ready_to_add(const EngineHandle& engine, std::string_view call, const Guid& key) {
  if (const auto status = ready(engine, call); status != error::kSuccess) return status;
  return fault(std::string(call) + "." + key.text()).value_or(error::kSuccess);
}

// The state as this handle sees it: its write transaction's view while one is open.
std::optional<MachineState> view_of(const EngineHandle& engine) {
  // Returns a copy, so the caller may keep it. A read-only transaction has no view of its own: the
  // file is read again for each call, and the shared lock keeps writers from replacing it
  // meanwhile.
  if (engine.state()->pending) return engine.state()->pending;
  return load_state(engine.state()->dir);
}

// Serves the lookups by key; `table` selects the member of the state to search and `not_found` the
// status for a key it lacks. A failure set for the one key is looked up before one for the whole
// call, so the narrower one wins when both are set.
template <class T>
Lookup<T> get_by_key(const EngineHandle& engine, const Guid& key, std::string_view call,
                     std::map<Guid, Owned<T>> MachineState::*table, std::uint32_t not_found) {
  Lookup<T> result;
  if (!engine.valid()) {
    result.status = error::kInvalidHandle;
    return result;
  }
  if (auto code = fault(std::string(call) + "." + key.text())) {
    result.status = *code;
    return result;
  }
  if (auto code = fault(call)) {
    result.status = *code;
    return result;
  }
  auto state = view_of(engine);
  if (!state) {
    result.status = error::kStoreDamaged;
    return result;
  }
  auto it = ((*state).*table).find(key);
  if (it == ((*state).*table).end()) {
    result.status = not_found;
  } else {
    result.object = it->second.object;
  }
  return result;
}

bool names_provider(const std::optional<Guid>& provider, const Guid& key) {
  return provider && *provider == key;
}

// Builds a call name from a kind. The names must stay in the order of `ObjectKind`, whose value is
// the index: 3 with the suffix "Enum0" gives "FwpmFilterEnum0".
std::string kind_call(ObjectKind kind, std::string_view suffix) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "Provider", "SubLayer", "Callout", "Filter", "Session", "ProviderContext"};
  return "Fwpm" + std::string(kNames[static_cast<std::size_t>(kind)]) + std::string(suffix);
}

}  // namespace

base::Result<EngineHandle, std::uint32_t> engine_open(const SessionInfo* session) {
  if (auto code = fault("FwpmEngineOpen0")) return base::fail(*code);
  if (fault("FwpmEngineOpen0.null")) return EngineHandle();
  auto dir = engine_dir();
  if (!dir) return base::fail(win32::kPathNotFound);
  SessionInfo info = session ? *session : SessionInfo{};
  // A key the caller chose is kept; a nil one is made from 16 random bytes. Bytes 0 to 3 give
  // `data1`, least significant first, so 01 02 03 04 becomes 0x04030201; bytes 4 and 5 give
  // `data2`, 6 and 7 `data3`, and 8 to 15 `data4`.
  if (info.key.is_nil()) {
    std::array<std::uint8_t, 16> random{};
    (void)fill_system_random(random);
    info.key.data1 = base::load_le<std::uint32_t>(random.data());
    info.key.data2 = base::load_le<std::uint16_t>(random.data() + 4);
    info.key.data3 = base::load_le<std::uint16_t>(random.data() + 6);
    std::copy(random.begin() + 8, random.end(), info.key.data4.begin());
  }
  info.process_id = current_process_id();
  auto state = std::make_unique<EngineHandle::State>();
  state->dir = *dir;
  state->session_id = random_hex();
  state->dynamic = (info.flags & kSessionFlagDynamic) != 0;
  // Locked before it gets its name, so no reader ever takes a new session for an ended one.
  const fs::path final_path = *dir / "sessions" / state->session_id;
  const fs::path made = final_path.string() + ".new";
  // `O_EXCL` ensures that this call made the file. The lock belongs to the open file and not to
  // its name, so it stays in force through the rename.
  state->session_lock = Fd(::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (state->session_lock.fd < 0 || ::flock(state->session_lock.fd, LOCK_EX) != 0) {
    return base::fail(win32::kAccessDenied);
  }
  Writer w;
  write_session(w, info);
  const std::string bytes = w.take();
  // The session's details are written in full before the rename, so whoever finds the file under
  // its final name can read it whole. A short write counts as a failure.
  if (::write(state->session_lock.fd, bytes.data(), bytes.size()) !=
          static_cast<ssize_t>(bytes.size()) ||
      ::rename(made.c_str(), final_path.c_str()) != 0) {
    ::unlink(made.c_str());
    return base::fail(win32::kAccessDenied);
  }
  // Each new session sweeps away what ended ones left: a program that is killed and started
  // again, over and over, leaves no trail.
  drop_ended_sessions(*dir);
  return EngineHandle(std::move(state));
}

// The handle is empty afterwards even when an injected failure is returned, since that is looked
// up only at the end. A write transaction still open is dropped without being stored.
std::uint32_t engine_close(EngineHandle& engine) {
  const std::unique_ptr<EngineHandle::State> state = engine.release();
  if (state == nullptr) return error::kInvalidHandle;
  // The session ends with its file and its lock: a dynamic session's objects are unseen from
  // now on, and the next write drops them.
  std::error_code ignored;
  // The files go while the locks are still held; `state` releases those on return. A probe in
  // between finds no file and already reads the session as ended.
  fs::remove(state->dir / "sessions" / state->session_id, ignored);
  fs::remove(state->dir / "registered" / state->session_id, ignored);
  return fault("FwpmEngineClose0").value_or(error::kSuccess);
}

std::uint32_t transaction_begin(EngineHandle& engine, std::uint32_t flags) {
  if (auto status = ready(engine, "FwpmTransactionBegin0"); status != error::kSuccess) {
    return status;
  }
  EngineHandle::State& s = *engine.state();
  if (s.transaction_lock.fd >= 0 || s.pending) return error::kTransactionInProgress;
  if ((flags & kTransactionReadOnly) == 0) {
    Fd writer = open_lock(s.dir / "writer.lock");
    // Taken now and kept until commit or abort, so no other writer can change the state this view
    // was loaded from. The handle's fields are set last: a failure before that leaves it with no
    // transaction. Read-only transactions can still begin in the meantime.
    if (writer.fd < 0 || ::flock(writer.fd, LOCK_EX) != 0) return error::kStoreNotWritten;
    auto state = load_state(s.dir);
    if (!state) return error::kStoreDamaged;
    s.writer_lock = std::move(writer);
    s.pending = std::move(*state);
    return error::kSuccess;
  }
  Fd lock = open_lock(s.dir / "transaction.lock");
  if (lock.fd < 0 || ::flock(lock.fd, LOCK_SH) != 0) return error::kStoreDamaged;
  s.transaction_lock = std::move(lock);
  return error::kSuccess;
}

namespace {
std::uint32_t end_transaction(EngineHandle& engine, std::string_view call, bool commit) {
  if (!engine.valid()) return error::kInvalidHandle;
  EngineHandle::State& s = *engine.state();
  if (s.pending) {
    // The transaction ends whatever the status; only a commit that succeeds stores its view.
    std::optional<MachineState> view = std::exchange(s.pending, std::nullopt);
    // Moved into a local, so the lock is released on every way out, and only after the store on
    // the way that makes one.
    const Fd writer = std::move(s.writer_lock);
    if (auto code = fault(call)) return *code;
    if (!commit) return error::kSuccess;
    Fd transactions = open_lock(s.dir / "transaction.lock");
    if (transactions.fd < 0) return error::kStoreNotWritten;
    // A read-only transaction open at this moment makes the commit fail. The view has already left
    // the handle, so the caller must begin again and repeat its changes.
    if (::flock(transactions.fd, LOCK_EX | LOCK_NB) != 0) return error::kTimeout;
    return store_state(s.dir, *view);
  }
  if (s.transaction_lock.fd < 0) return error::kNoTransaction;
  // Nothing was written, so commit and abort do the same here. The lock is released before the
  // injected failure is looked up, and the transaction is over whichever status comes back.
  s.transaction_lock.reset();
  return fault(call).value_or(error::kSuccess);
}
}  // namespace

std::uint32_t transaction_commit(EngineHandle& engine) {
  return end_transaction(engine, "FwpmTransactionCommit0", true);
}
std::uint32_t transaction_abort(EngineHandle& engine) {
  return end_transaction(engine, "FwpmTransactionAbort0", false);
}

Lookup<Provider> provider_get_by_key(const EngineHandle& engine, const Guid& key) {
  return get_by_key(engine, key, "FwpmProviderGetByKey0", &MachineState::providers,
                    error::kProviderNotFound);
}
Lookup<Sublayer> sublayer_get_by_key(const EngineHandle& engine, const Guid& key) {
  return get_by_key(engine, key, "FwpmSubLayerGetByKey0", &MachineState::sublayers,
                    error::kSublayerNotFound);
}
Lookup<Callout> callout_get_by_key(const EngineHandle& engine, const Guid& key) {
  return get_by_key(engine, key, "FwpmCalloutGetByKey0", &MachineState::callouts,
                    error::kCalloutNotFound);
}
Lookup<Filter> filter_get_by_key(const EngineHandle& engine, const Guid& key) {
  return get_by_key(engine, key, "FwpmFilterGetByKey0", &MachineState::filters,
                    error::kFilterNotFound);
}

std::uint32_t provider_add(EngineHandle& engine, const Provider& provider) {
  if (auto status = ready_to_add(engine, "FwpmProviderAdd0", provider.key);
      status != error::kSuccess) {
    return status;
  }
  return write_state(engine, [&](MachineState& state, const std::string& owner) {
    if (provider.key.is_nil()) return error::kInvalidParameter;
    if (state.providers.contains(provider.key)) return error::kAlreadyExists;
    state.providers[provider.key] = {provider, owner};
    return error::kSuccess;
  });
}

std::uint32_t sublayer_add(EngineHandle& engine, const Sublayer& sublayer) {
  if (auto status = ready_to_add(engine, "FwpmSubLayerAdd0", sublayer.key);
      status != error::kSuccess) {
    return status;
  }
  return write_state(engine, [&](MachineState& state, const std::string& owner) {
    if (sublayer.key.is_nil()) return error::kInvalidParameter;
    if (state.sublayers.contains(sublayer.key)) return error::kAlreadyExists;
    // Naming a provider is optional, but one that is named must be there already, so providers are
    // added before what refers to them.
    if (sublayer.provider && !state.providers.contains(*sublayer.provider)) {
      return error::kProviderNotFound;
    }
    state.sublayers[sublayer.key] = {sublayer, owner};
    return error::kSuccess;
  });
}

std::uint32_t provider_context_add(EngineHandle& engine, const ProviderContext& context) {
  if (auto status = ready(engine, "FwpmProviderContextAdd0"); status != error::kSuccess) {
    return status;
  }
  return write_state(engine, [&](MachineState& state, const std::string& owner) {
    if (context.key.is_nil()) return error::kInvalidParameter;
    if (state.contexts.contains(context.key)) return error::kAlreadyExists;
    if (context.provider && !state.providers.contains(*context.provider)) {
      return error::kProviderNotFound;
    }
    state.contexts[context.key] = {context, owner};
    return error::kSuccess;
  });
}

std::uint32_t callout_add(EngineHandle& engine, const Callout& callout, std::uint32_t* id) {
  if (auto status = ready_to_add(engine, "FwpmCalloutAdd0", callout.key);
      status != error::kSuccess) {
    return status;
  }
  return write_state(engine, [&](MachineState& state, const std::string& owner) {
    if (callout.key.is_nil()) return error::kInvalidParameter;
    if (state.callouts.contains(callout.key)) return error::kAlreadyExists;
    if (callout.provider && !state.providers.contains(*callout.provider)) {
      return error::kProviderNotFound;
    }
    Callout added = callout;
    // An id the caller put in the callout is replaced by the next free one. `id` is filled in
    // before the state is stored, so it counts only when the call returns success.
    added.callout_id = state.next_callout++;
    if (id != nullptr) *id = added.callout_id;
    state.callouts[added.key] = {added, owner};
    return error::kSuccess;
  });
}

std::uint32_t filter_add(EngineHandle& engine, const Filter& filter, std::uint64_t* id) {
  if (auto status = ready_to_add(engine, "FwpmFilterAdd0", filter.key); status != error::kSuccess) {
    return status;
  }
  return write_state(engine, [&](MachineState& state, const std::string& owner) {
    if (filter.key.is_nil() || filter.sublayer.is_nil()) return error::kInvalidParameter;
    if (state.filters.contains(filter.key)) return error::kAlreadyExists;
    if (filter.provider && !state.providers.contains(*filter.provider)) {
      return error::kProviderNotFound;
    }
    if (!state.sublayers.contains(filter.sublayer)) return error::kSublayerNotFound;
    // Only an action that calls out needs its callout present; for the others the `callout` field
    // is not looked at.
    const bool calls_out = filter.action == ActionType::callout_terminating ||
                           filter.action == ActionType::callout_inspection ||
                           filter.action == ActionType::callout_unknown;
    if (calls_out && !state.callouts.contains(filter.callout)) return error::kCalloutNotFound;
    Filter added = filter;
    // The counter is part of the view, so an aborted transaction gives its numbers back: with the
    // counter at 7, a filter added gets 7, and after an abort the next filter added gets 7 again.
    added.filter_id = state.next_filter++;
    if (id != nullptr) *id = added.filter_id;
    state.filters[added.key] = {added, owner};
    return error::kSuccess;
  });
}

std::uint32_t provider_delete_by_key(EngineHandle& engine, const Guid& key) {
  if (auto status = ready(engine, "FwpmProviderDeleteByKey0"); status != error::kSuccess) {
    return status;
  }
  return write_state(engine, [&](MachineState& state, const std::string&) {
    if (!state.providers.contains(key)) return error::kProviderNotFound;
    const auto names = [&](const auto& table) {
      return std::any_of(table.begin(), table.end(), [&](const auto& e) {
        return names_provider(e.second.object.provider, key);
      });
    };
    // The references of all live sessions count, not just the caller's own, so another program's
    // filter can keep a provider in place.
    if (names(state.sublayers) || names(state.callouts) || names(state.filters)) {
      return error::kInUse;
    }
    state.providers.erase(key);
    return error::kSuccess;
  });
}

std::uint32_t provider_context_delete_by_key(EngineHandle& engine, const Guid& key) {
  if (auto status = ready(engine, "FwpmProviderContextDeleteByKey0"); status != error::kSuccess) {
    return status;
  }
  return write_state(engine, [&](MachineState& state, const std::string&) {
    // `erase` tells how many entries went, so lookup and removal are one step. A descriptor stored
    // for the key is left in `security`; `load_state` drops it once no table has the key.
    if (state.contexts.erase(key) == 0) return error::kProviderContextNotFound;
    return error::kSuccess;
  });
}

Lookup<std::vector<std::uint8_t>> security_info_by_key(const EngineHandle& engine,
                                                       ObjectKind kind, const Guid& key) {
  Lookup<std::vector<std::uint8_t>> result;
  std::uint32_t not_found = error::kProviderNotFound;
  if (kind == ObjectKind::sublayer) not_found = error::kSublayerNotFound;
  if (kind == ObjectKind::callout) not_found = error::kCalloutNotFound;
  if (kind == ObjectKind::filter) not_found = error::kFilterNotFound;
  if (kind == ObjectKind::provider_context) not_found = error::kProviderContextNotFound;
  // Sessions are not in the state's tables and have no descriptor there, so they are refused
  // before the handle is even checked.
  if (kind == ObjectKind::session) {
    result.status = error::kInvalidParameter;
    return result;
  }
  if (result.status = ready(engine, kind_call(kind, "GetSecurityInfoByKey0"));
      result.status != error::kSuccess) {
    return result;
  }
  auto state = view_of(engine);
  if (!state) {
    result.status = error::kStoreDamaged;
    return result;
  }
  const bool present = (kind == ObjectKind::provider && state->providers.contains(key)) ||
                       (kind == ObjectKind::sublayer && state->sublayers.contains(key)) ||
                       (kind == ObjectKind::callout && state->callouts.contains(key)) ||
                       (kind == ObjectKind::filter && state->filters.contains(key)) ||
                       (kind == ObjectKind::provider_context && state->contexts.contains(key));
  if (!present) {
    result.status = not_found;
    return result;
  }
  const auto set = state->security.find(key);
  result.object = set != state->security.end() ? set->second : default_object_security();
  return result;
}

std::uint32_t sublayer_delete_by_key(EngineHandle& engine, const Guid& key) {
  if (auto status = ready(engine, "FwpmSubLayerDeleteByKey0"); status != error::kSuccess) {
    return status;
  }
  return write_state(engine, [&](MachineState& state, const std::string&) {
    if (!state.sublayers.contains(key)) return error::kSublayerNotFound;
    for (const auto& [k, f] : state.filters) {
      if (f.object.sublayer == key) return error::kInUse;
    }
    state.sublayers.erase(key);
    return error::kSuccess;
  });
}

std::uint32_t callout_delete_by_key(EngineHandle& engine, const Guid& key) {
  if (auto status = ready(engine, "FwpmCalloutDeleteByKey0"); status != error::kSuccess) {
    return status;
  }
  return write_state(engine, [&](MachineState& state, const std::string&) {
    if (!state.callouts.contains(key)) return error::kCalloutNotFound;
    for (const auto& [k, f] : state.filters) {
      // Block and permit filters are passed over because `filter_add` does not check their
      // `callout`: a leftover key there does not keep the callout in place.
      if (f.object.action != ActionType::block && f.object.action != ActionType::permit &&
          f.object.callout == key) {
        return error::kInUse;
      }
    }
    state.callouts.erase(key);
    return error::kSuccess;
  });
}

std::uint32_t filter_delete_by_key(EngineHandle& engine, const Guid& key) {
  if (auto status = ready(engine, "FwpmFilterDeleteByKey0"); status != error::kSuccess) {
    return status;
  }
  return write_state(engine, [&](MachineState& state, const std::string&) {
    if (state.filters.erase(key) == 0) return error::kFilterNotFound;
    return error::kSuccess;
  });
}

// ---- enumeration ----

struct EnumHandle::View {
  ObjectKind kind = ObjectKind::provider;
  // Copies made when the handle was created: later adds and deletes do not change an enumeration
  // already under way, and no lock is held for it.
  std::variant<std::vector<Provider>, std::vector<Sublayer>, std::vector<Callout>,
               std::vector<Filter>, std::vector<SessionInfo>, std::vector<ProviderContext>>
      entries;
  std::size_t next = 0;
};

EnumHandle::EnumHandle(std::unique_ptr<View> view) : view_(std::move(view)) {}
EnumHandle::EnumHandle(EnumHandle&&) noexcept = default;
EnumHandle& EnumHandle::operator=(EnumHandle&&) noexcept = default;
EnumHandle::~EnumHandle() = default;

namespace {

// An object that names no provider is left out as soon as a provider is asked for. With none asked
// for, the whole table is returned, in key order.
template <class T>
std::vector<T> of_provider(const std::map<Guid, Owned<T>>& table,
                           const std::optional<Guid>& provider) {
  std::vector<T> out;
  for (const auto& [key, owned] : table) {
    if constexpr (std::is_same_v<T, Provider>) {
      if (provider && owned.object.key != *provider) continue;
    } else {
      if (provider && !names_provider(owned.object.provider, *provider)) continue;
    }
    out.push_back(owned.object);
  }
  return out;
}

std::vector<SessionInfo> live_sessions(const fs::path& dir) {
  std::vector<SessionInfo> out;
  std::set<fs::path> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir / "sessions", ignored)) {
    if (entry.path().extension().empty()) names.insert(entry.path());
  }
  for (const auto& path : names) {
    SessionInfo info;
    if (!session_alive(dir, path.filename().string())) continue;
    // A session may end between the probe and this read; a file that does not parse whole is left
    // out rather than reported.
    if (read_session(read_all(path), info)) out.push_back(std::move(info));
  }
  return out;
}

template <class T>
std::uint32_t page_of(EnumHandle& handle, ObjectKind kind, std::uint32_t requested,
                      std::vector<T>& page) {
  page.clear();
  EnumHandle::View& view = handle.view();
  if (auto code = fault(kind_call(view.kind, "Enum0"))) return *code;
  auto* entries = std::get_if<std::vector<T>>(&view.entries);
  if (view.kind != kind || entries == nullptr) return error::kInvalidParameter;
  // The end is an empty page with success, not an error: 5 entries asked for 2 at a time come as
  // 2, 2, 1 and then 0. `next` never passes the size, so the subtraction cannot wrap.
  const std::size_t count = std::min<std::size_t>(requested, entries->size() - view.next);
  page.assign(entries->begin() + static_cast<std::ptrdiff_t>(view.next),
              entries->begin() + static_cast<std::ptrdiff_t>(view.next + count));
  view.next += count;
  return error::kSuccess;
}

}  // namespace

base::Result<EnumHandle, std::uint32_t> create_enum_handle(const EngineHandle& engine,
                                                           ObjectKind kind,
                                                           const EnumTemplate& filter) {
  if (auto status = ready(engine, kind_call(kind, "CreateEnumHandle0"));
      status != error::kSuccess) {
    return base::fail(status);
  }
  const fs::path& dir = engine.state()->dir;
  auto view = std::make_unique<EnumHandle::View>();
  view->kind = kind;
  // Sessions come from their own files and not from the state, so they can be listed even when the
  // state is damaged. The provider in `filter` does not apply to them.
  if (kind == ObjectKind::session) {
    view->entries = live_sessions(dir);
    return EnumHandle(std::move(view));
  }
  auto state = view_of(engine);
  if (!state) return base::fail(error::kStoreDamaged);
  switch (kind) {
    case ObjectKind::provider:
      view->entries = of_provider(state->providers, filter.provider);
      break;
    case ObjectKind::sublayer:
      view->entries = of_provider(state->sublayers, filter.provider);
      break;
    case ObjectKind::callout:
      view->entries = of_provider(state->callouts, filter.provider);
      break;
    case ObjectKind::filter:
      view->entries = of_provider(state->filters, filter.provider);
      break;
    case ObjectKind::provider_context:
      view->entries = of_provider(state->contexts, filter.provider);
      break;
    case ObjectKind::session:
      break;
  }
  return EnumHandle(std::move(view));
}

std::uint32_t enum_page(EnumHandle& handle, std::uint32_t requested, std::vector<Provider>& page) {
  return page_of(handle, ObjectKind::provider, requested, page);
}
std::uint32_t enum_page(EnumHandle& handle, std::uint32_t requested, std::vector<Sublayer>& page) {
  return page_of(handle, ObjectKind::sublayer, requested, page);
}
std::uint32_t enum_page(EnumHandle& handle, std::uint32_t requested, std::vector<Callout>& page) {
  return page_of(handle, ObjectKind::callout, requested, page);
}
std::uint32_t enum_page(EnumHandle& handle, std::uint32_t requested, std::vector<Filter>& page) {
  return page_of(handle, ObjectKind::filter, requested, page);
}
std::uint32_t enum_page(EnumHandle& handle, std::uint32_t requested,
                        std::vector<SessionInfo>& page) {
  return page_of(handle, ObjectKind::session, requested, page);
}
std::uint32_t enum_page(EnumHandle& handle, std::uint32_t requested,
                        std::vector<ProviderContext>& page) {
  return page_of(handle, ObjectKind::provider_context, requested, page);
}

std::uint32_t destroy_enum_handle(EnumHandle handle) {
  return fault(kind_call(handle.view().kind, "DestroyEnumHandle0")).value_or(error::kSuccess);
}

// ---- the driver host's engine, shared ----

namespace machine_share {

// Takes no lock, as the state file is replaced whole. A machine root that cannot be found also
// gives `std::nullopt`, while a state file that is not there yet gives empty lists and counters at
// 1.
std::optional<Objects> load_persistent() {
  auto dir = engine_dir();
  if (!dir) return std::nullopt;
  auto state = load_state(*dir);
  if (!state) return std::nullopt;
  Objects out;
  out.next_filter = state->next_filter;
  out.next_callout = state->next_callout;
  for (const auto& [key, owned] : state->providers) {
    if (owned.owner.empty()) out.providers.push_back(owned.object);
  }
  for (const auto& [key, owned] : state->sublayers) {
    if (owned.owner.empty()) out.sublayers.push_back(owned.object);
  }
  for (const auto& [key, owned] : state->callouts) {
    if (!owned.owner.empty()) continue;
    // Registration is a runtime fact of a live driver, never part of what is kept.
    Callout c = owned.object;
    c.flags &= ~kCalloutFlagRegistered;
    out.callouts.push_back(std::move(c));
  }
  for (const auto& [key, owned] : state->filters) {
    if (owned.owner.empty()) out.filters.push_back(owned.object);
  }
  for (const auto& [key, owned] : state->contexts) {
    if (owned.owner.empty()) out.contexts.push_back(owned.object);
  }
  out.security = state->security;
  return out;
}

Foreign::~Foreign() {
  if (watch >= 0) ::close(watch);
}

namespace {

// Whether anything a refresh looks at may have changed since the last call: the state file
// replaced, or a session's file removed or let go by its holder (a close or the holder's end).
// The first call, and every call without a watch, says yes.
bool foreign_changed(const fs::path& dir, Foreign& foreign) {
  if (foreign.unwatched) return true;
  if (foreign.watch < 0) {
    foreign.watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // A new state arrives by rename, hence `IN_MOVED_TO`. A session's holder keeps its file open
    // for writing, so the close at its end, which the kernel does for a killed process, shows as
    // `IN_CLOSE_WRITE`.
    if (foreign.watch < 0 || ::inotify_add_watch(foreign.watch, dir.c_str(), IN_MOVED_TO) < 0 ||
        ::inotify_add_watch(foreign.watch, (dir / "sessions").c_str(), IN_DELETE | IN_CLOSE_WRITE) <
            0) {
      if (foreign.watch >= 0) ::close(foreign.watch);
      foreign.watch = -1;
      foreign.unwatched = true;
    }
    return true;
  }
  bool changed = false;
  // What the events say is not looked into; that one came is enough. The loop empties the queue,
  // so old events do not count next time, and it ends because the descriptor is non-blocking.
  alignas(inotify_event) char events[4096];
  while (::read(foreign.watch, events, sizeof events) > 0) changed = true;
  return changed;
}

}  // namespace

void refresh_foreign(const EngineHandle& own, Foreign& foreign) {
  if (!own.valid()) return;
  const EngineHandle::State& s = *own.state();
  // Told first, read after: a change while reading is told again.
  if (!foreign_changed(s.dir, foreign)) return;
  // Without a state file the mark stays all zeros, which equals the mark of a `Foreign` that was
  // never refreshed, so the short way below serves that case too.
  struct stat file {};
  std::array<std::int64_t, 4> mark{};
  if (::stat((s.dir / "state").c_str(), &file) == 0) {
    mark = {static_cast<std::int64_t>(file.st_ino), static_cast<std::int64_t>(file.st_size),
            static_cast<std::int64_t>(file.st_mtim.tv_sec),
            static_cast<std::int64_t>(file.st_mtim.tv_nsec)};
  }
  if (mark == foreign.mark) {
    // Unchanged, but a session may have ended without anyone writing since.
    std::erase_if(foreign.sessions,
                  [&](const auto& held) { return !session_alive(s.dir, held.first); });
    return;
  }
  // The mark was taken before the load: if the state is replaced between the two, the older mark
  // is kept and the next look reads again. It is kept for a damaged state too, which is then not
  // read again until the file changes.
  foreign.mark = mark;
  foreign.sessions.clear();
  auto state = load_state(s.dir);
  if (!state) return;
  std::map<std::string, bool> user_mode;
  auto taken = [&](const std::string& owner) {
    // Persistent objects and the engine's own are left out. So is a session whose file cannot be
    // read, because its entry starts as false and stays so.
    if (owner.empty() || owner == s.session_id) return false;
    auto [it, fresh] = user_mode.try_emplace(owner, false);
    SessionInfo info;
    if (fresh) {
      it->second = read_session(read_all(s.dir / "sessions" / owner), info) && !info.kernel_mode;
    }
    return it->second;
  };
  for (const auto& [key, owned] : state->providers) {
    if (taken(owned.owner)) foreign.sessions[owned.owner].providers.push_back(owned.object);
  }
  for (const auto& [key, owned] : state->sublayers) {
    if (taken(owned.owner)) foreign.sessions[owned.owner].sublayers.push_back(owned.object);
  }
  for (const auto& [key, owned] : state->callouts) {
    if (taken(owned.owner)) foreign.sessions[owned.owner].callouts.push_back(owned.object);
  }
  for (const auto& [key, owned] : state->filters) {
    if (taken(owned.owner)) foreign.sessions[owned.owner].filters.push_back(owned.object);
  }
  // Filters in the order they were added, as the engine weighs equal ones.
  for (auto& [owner, objects] : foreign.sessions) {
    // The table gives filters in key order, so ids may come as 9, 4, 6; sorted they are 4, 6, 9.
    // Ids count up as filters are added, which makes them stand for the order of adding.
    std::sort(objects.filters.begin(), objects.filters.end(),
              [](const Filter& a, const Filter& b) { return a.filter_id < b.filter_id; });
  }
}

std::uint32_t publish(const EngineHandle& session, const std::set<Guid>& previous,
                      const Objects& objects) {
  // The session must have no transaction of its own open: its lock would be held through another
  // descriptor of the same handle, and the waits below would last until that transaction ended.
  if (!session.valid()) return error::kInvalidHandle;
  const EngineHandle::State& s = *session.state();
  Fd writer = open_lock(s.dir / "writer.lock");
  if (writer.fd < 0 || ::flock(writer.fd, LOCK_EX) != 0) return error::kStoreNotWritten;
  // The driver's changes have already happened: a reader's view is only held off until its
  // transaction ends.
  Fd transactions = open_lock(s.dir / "transaction.lock");
  if (transactions.fd < 0 || ::flock(transactions.fd, LOCK_EX) != 0) {
    return error::kStoreNotWritten;
  }
  auto state = load_state(s.dir);
  if (!state) return error::kStoreDamaged;
  drop_ended_sessions(s.dir);
  // Removing the old set first is what makes a deletion in the driver's engine show here: a key in
  // `previous` but not in `objects` does not come back. The keys do not tell their kind, so each
  // table is tried.
  for (const Guid& key : previous) {
    state->providers.erase(key);
    state->sublayers.erase(key);
    state->callouts.erase(key);
    state->filters.erase(key);
    state->contexts.erase(key);
    state->security.erase(key);
  }
  // Goes by the object and not by the session's own dynamic flag: an object whose key is not in
  // `objects.dynamic` is stored without an owner and outlives the session.
  auto owner = [&](const Guid& key) {
    return objects.dynamic.contains(key) ? s.session_id : std::string();
  };
  for (const auto& p : objects.providers) state->providers[p.key] = {p, owner(p.key)};
  for (const auto& sub : objects.sublayers) state->sublayers[sub.key] = {sub, owner(sub.key)};
  for (const auto& c : objects.callouts) {
    Callout kept = c;
    // Taken off the stored copy only; `load_state` sets the flag again from the keys written below
    // for as long as the session lives.
    kept.flags &= ~kCalloutFlagRegistered;
    state->callouts[c.key] = {kept, owner(c.key)};
  }
  for (const auto& f : objects.filters) state->filters[f.key] = {f, owner(f.key)};
  for (const auto& c : objects.contexts) state->contexts[c.key] = {c, owner(c.key)};
  for (const auto& [key, descriptor] : objects.security) state->security[key] = descriptor;
  // Neither counter goes back: with 12 in the file and 9 from the driver's engine it stays 12, so
  // a later `filter_add` does not give out an id the file has already passed.
  state->next_filter = std::max(state->next_filter, objects.next_filter);
  state->next_callout = std::max(state->next_callout, objects.next_callout);
  Writer keys;
  keys.u32(static_cast<std::uint32_t>(objects.registered.size()));
  for (const Guid& key : objects.registered) keys.guid(key);
  // Replaces the keys of the last call, even when there are none now. It is written before the
  // state, so if the store below fails the new registrations stand beside the old state, where
  // `load_state` ignores keys without a callout.
  if (!write_file_atomically(s.dir / "registered" / s.session_id, keys.take()).ok()) {
    return error::kStoreNotWritten;
  }
  return store_state(s.dir, *state);
}

}  // namespace machine_share

}  // namespace quorvan::platform::filtering
