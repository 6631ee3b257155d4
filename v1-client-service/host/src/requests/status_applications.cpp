/*
 * Turns a list of game names and the registered scopes into one status entry per distinct game,
 * and keeps beside each ready entry a sample whose time left can be read later. The first step
 * uses only what the scopes have already published, so its samples know the grant and nothing of
 * children, routes or metrics. The awaited second step asks the port for the native families and
 * puts fuller samples in their place, pairing samples and chosen scopes by index, so it must run
 * on the result of the first. Both kinds of sample share the port and ask it again at each
 * deadline read, so they never hand out a remembered remainder.
 */
#include "status_applications.hpp"

#include <algorithm>
#include <mutex>

#include "acknowledgement_assembly.hpp"
#include "v1_client_service/scope_port.hpp"
#include "v1_client_service/scope_record.hpp"

namespace quorvan::v1_client_service {

namespace at = api_types;

namespace {

// A family's native status tree: its deadline, children and published UDP status are read again
// when the acknowledgement is finished.
class ScopeTreeSample final : public ScopeSampleView {
 public:
  ScopeTreeSample(ScopeNativeSample tree, std::shared_ptr<ScopePort> port)
      : tree_(std::move(tree)), port_(std::move(port)) {}
  Bytes32 application() const override { return tree_.application; }
  std::optional<std::chrono::nanoseconds> sample_deadline() const override {
    // An error from the port and a deadline that cannot be told look the same to the caller: both
    // come back as nullopt.
    auto left = port_->sample_deadline(tree_);
    if (!left) return std::nullopt;
    return left.value();
  }
  bool udp_guard_mode() const override { return tree_.udp_guard; }
  // True for a tree without children, since all_of over an empty range holds; one child that is no
  // longer current makes the whole answer false.
  bool children_sampled() const override {
    return std::all_of(
        tree_.children.begin(), tree_.children.end(),
        [this](const ScopeNativeSample& child) { return port_->sample_current(child); });
  }
  // The most recent of the fresh entries: the notice carries one destination per game.
  std::optional<at::V1Gen2MapDestination> fresh_routes() const override {
    auto routes = port_->fresh_udp_routes(tree_);
    if (routes.empty()) return std::nullopt;
    return map_destination(routes.front());
  }
  // Quality and the time it was measured are published as separate optionals, so a pair is given
  // only when both are there.
  std::optional<Metrics> relay_metrics() const override {
    if (!tree_.udp.quality || !tree_.udp.measured) return std::nullopt;
    return Metrics{*tree_.udp.quality, *tree_.udp.measured};
  }

 private:
  ScopeNativeSample tree_;
  std::shared_ptr<ScopePort> port_;
};

// A scope as the status saw it: the grant the driver last gave it stands for its native sample,
// whose deadline is read again when the acknowledgement is finished.
class ScopeGrantSample final : public ScopeSampleView {
 public:
  ScopeGrantSample(ScopeNativeSample sample, std::shared_ptr<ScopePort> port)
      : sample_(std::move(sample)), port_(std::move(port)) {}
  Bytes32 application() const override { return sample_.application; }
  std::optional<std::chrono::nanoseconds> sample_deadline() const override {
    auto left = port_->sample_deadline(sample_);
    if (!left) return std::nullopt;
    return left.value();
  }
  // No guard is known without a driver sample of the scope's UDP side.
  bool udp_guard_mode() const override { return false; }
  // Deliberately unlike a tree with no children, which answers true: a grant alone says nothing
  // about the rest of the family.
  bool children_sampled() const override { return false; }
  std::optional<at::V1Gen2MapDestination> fresh_routes() const override { return std::nullopt; }
  std::optional<Metrics> relay_metrics() const override { return std::nullopt; }

 private:
  ScopeNativeSample sample_;
  std::shared_ptr<ScopePort> port_;
};

// Whether a scope may speak for its game. The null test has to come first because the later ones
// dereference the scope. A retirement sender that is gone counts as retired, so an entry whose
// owner vanished without a signal is not reported as ready.
bool live(const RegisteredScope& entry) {
  return entry.scope && !scope_stopping(*entry.scope) && !entry.retired.borrow() &&
         !entry.retired.sender_gone() && scope_grant_valid(*entry.scope);
}

// Builds a sample from the scope's published grant, without asking the driver. Returns null while
// no deadline has been published, which the caller treats like a grant that has run out.
std::shared_ptr<const ScopeSampleView> grant_sample(const std::shared_ptr<Gen2Scope>& held,
                                                    std::shared_ptr<ScopePort> port) {
  Gen2Scope& scope = *held;
  ScopeNativeSample sample;
  const auto deadline = scope.grant_deadline.borrow();
  if (!deadline) return nullptr;
  sample.status.deadline = *deadline;
  sample.status.scope_token = scope.number;
  sample.status.sequence = scope.grant_sequence.borrow();
  sample.application = scope.application_digest;
  sample.session = scope.account_session;
  // Its deadline fails once the scope stops.
  sample.scope = held;
  return std::make_shared<const ScopeGrantSample>(std::move(sample), std::move(port));
}

}  // namespace

// Walks the games in order and, for each, all scopes until an ambiguity is met. The chosen pointer
// refers into `scopes`, which is not changed here, so it stays valid through the loop.
StatusApplications status_applications(const std::vector<std::string>& games,
                                       const std::vector<RegisteredScope>& scopes,
                                       std::shared_ptr<ScopePort> port) {
  StatusApplications out;
  for (const auto& game : games) {
    // A repeated name is dropped at its second appearance, so games a, b, a yield the two entries
    // a, b.
    const bool listed = std::any_of(out.applications.begin(), out.applications.end(),
                                    [&](const auto& app) { return app.slug == game; });
    if (listed) continue;
    at::V1Gen2ApplicationStatus app;
    app.slug = game;
    // Unavailable is the starting value, and only an unambiguous live scope replaces it below;
    // every path that finds none can simply fall through.
    app.status.value = at::V1Gen2Unavailable{};
    const RegisteredScope* chosen = nullptr;
    std::shared_ptr<const ScopeSampleView> sample;
    bool repeated = false;
    for (const auto& entry : scopes) {
      if (!entry.game || entry.game->game != game || !live(entry)) continue;
      auto taken = grant_sample(entry.scope, port);
      // A sample due now, or whose deadline already failed, is left out.
      auto left = taken ? taken->sample_deadline() : std::nullopt;
      // A grant with a fraction of a millisecond left counts as zero here and is passed over, so
      // another scope of the same game may still be chosen.
      if (!left || whole_ms_capped(*left) == 0) continue;
      // The first usable scope supplies all the figures; later ones of the same application are
      // only compared with it and never replace it.
      if (!chosen) {
        chosen = &entry;
        sample = std::move(taken);
        continue;
      }
      // Both families of one application are one scope tree; a game named by two trees is
      // ambiguous, so neither speaks for it.
      if (entry.scope->application_digest != chosen->scope->application_digest) {
        // With scopes of applications X, X, Y for one game, the second X is accepted silently and
        // Y ends the search, leaving the game unavailable even though X was usable.
        repeated = true;
        break;
      }
    }
    if (chosen && !repeated) {
      at::V1Gen2TcpReadyRestartRequired ready;
      ready.scope = chosen->scope->number;
      ready.policy_generation = chosen->game->policy_generation;
      ready.grant_sequence = chosen->scope->grant_sequence.borrow();
      app.status.value = ready;
      app.application = chosen->scope->application_digest;
      // Sample and scope are appended together, so equal indexes belong together;
      // sample_status_families relies on that pairing. An unavailable game adds to neither list,
      // so these indexes are not those of `applications`.
      out.samples.push_back(std::move(sample));
      out.chosen.push_back(chosen->scope);
    }
    out.applications.push_back(std::move(app));
  }
  return out;
}

at::V1Gen2MapDestination map_destination(const UdpRemoteSummary& entry) {
  at::V1Gen2MapDestination destination;
  destination.destination = entry.id;
  destination.direct_icmp_ms = entry.ping_ms;
  destination.relays = entry.hops;
  destination.relay_metrics = udp_path_quality_of_word(entry.path_quality);
  return destination;
}

// Replaces the grant samples by native ones. `status` and `enrollment` are held by reference
// across the await, so the caller must keep both alive until the coroutine has finished.
boost::asio::awaitable<void> sample_status_families(StatusApplications& status,
                                                    ApplicationEnrollment& enrollment,
                                                    std::shared_ptr<LockedAccountSession> owner,
                                                    ScopeStatusReader reader,
                                                    std::shared_ptr<ScopePort> port) {
  auto sampling = port->sample_families(enrollment, std::move(owner), std::move(reader));
  auto joined = co_await std::move(sampling);
  std::vector<std::shared_ptr<const ScopeSampleView>> samples;
  for (std::size_t i = 0; i < status.samples.size() && i < status.chosen.size(); ++i) {
    const auto& chosen = status.chosen[i];
    auto found = std::find_if(joined.begin(), joined.end(), [&](const auto& entry) {
      return entry.digest == chosen->application_digest;
    });
    // A family that is absent or has no status is skipped without failing the others; its
    // application entry stays in the list as it was.
    if (found == joined.end() || !found->status) continue;
    auto family = std::move(*found->status);
    // The scope the status names is the tree; the family's others are its children.
    auto named =
        std::find_if(family.others.begin(), family.others.end(),
                     [&](const ScopeNativeSample& other) { return other.scope == chosen; });
    // For first A, others [B] and chosen scope B, the swap gives first B, others [A], so no member
    // is lost. If the chosen scope is already first, it is not found among the others and the
    // order stays.
    if (named != family.others.end()) std::swap(family.first, *named);
    ScopeNativeSample tree = std::move(family.first);
    // The children are attached before the tree is wrapped, because the sample is const from then
    // on and its children_sampled walks this list.
    tree.children = std::move(family.others);
    samples.push_back(std::make_shared<const ScopeTreeSample>(std::move(tree), port));
  }
  // The old samples are exchanged in one step after the loop, since the loop still uses their
  // count as a bound.
  status.samples = std::move(samples);
}

boost::asio::awaitable<void> sample_status_families(StatusApplications& status,
                                                    ApplicationEnrollment& enrollment,
                                                    std::shared_ptr<LockedAccountSession> owner,
                                                    ScopeStatusReader reader) {
  auto sampled = sample_status_families(status, enrollment, std::move(owner), std::move(reader),
                                        scope_wing_port());
  co_await std::move(sampled);
}

// Wraps the caller's blocking runner in an otherwise default reader and goes on through the
// overload that supplies the scope wing's port.
boost::asio::awaitable<void> sample_status_families(
    StatusApplications& status, ApplicationEnrollment& enrollment,
    std::shared_ptr<LockedAccountSession> owner,
    std::function<bool(std::function<void()>)> blocking) {
  ScopeStatusReader reader;
  reader.blocking = std::move(blocking);
  auto sampled = sample_status_families(status, enrollment, std::move(owner), std::move(reader));
  co_await std::move(sampled);
}

}  // namespace quorvan::v1_client_service
