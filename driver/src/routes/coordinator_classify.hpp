#pragma once

// Classify: the callouts of the coordinator's filters decide each TCP event of the game and of
// the route service. A game's connect of a published scope is redirected to the scope's
// listener with a nonce from the ring and a receipt in the store; the service's accepts, proxy
// connects and relay connects are matched to their scope; flows are associated with their flow
// slots and stream leases; closures and releases reach the endpoint journal. The journal and the
// nonce ring are this part's state; nothing here waits.

#include <cstdint>
#include <mutex>
#include <optional>

#include "coordinator_journal.hpp"
#include "coordinator_nonces.hpp"
#include "platform/model/filter_engine.hpp"
#include "route_store.hpp"

namespace quorvan::driver {

class RouteCoordinator;

class CoordinatorClassify {
 public:
  CoordinatorClassify(RouteCoordinator& coordinator, std::mutex& table_lock)
      : c_(coordinator), journal_(table_lock) {}

  EndpointJournal& journal() { return journal_; }
  const EndpointJournal& journal() const { return journal_; }
  NonceRing& nonces() { return nonces_; }
  const NonceRing& nonces() const { return nonces_; }

  // The callout of every coordinator filter: its decision for one classify.
  filtering::CalloutDecision gc_classify(const filtering::ClassifyValues& values,
                                         const filtering::Filter& filter);
  // The route query the admission coordinator asks of a selected application's connect: route
  // proof when this coordinator redirected it for `scope` and still holds its receipt.
  std::uint32_t gc_admission_query(std::uint64_t scope, const filtering::ClassifyValues& values) {
    return redirects_.gc_admission_query(scope, values);
  }
  // Whether management finds the endpoint as the route service's own TCP socket with this
  // local side, and the journal has it open (noting it alive).
  bool gc_endpoint_query(std::uint64_t endpoint, const NativeTuple& tuple) {
    return redirects_.gc_endpoint_query(endpoint, tuple);
  }

 private:
  filtering::CalloutDecision gc_classify_decide(const filtering::ClassifyValues& values,
                                                const filtering::Filter& filter);
  // One classify's facts and decision, carried through its steps.
  struct ClassifyCase;
  // Reports a classify's outcome once per endpoint (or filter), outcome and role.
  void gc_diag_callback(const filtering::ClassifyValues& values, const filtering::Filter& filter,
                        const filtering::CalloutDecision& decision);
  struct RedirectOutcome {
    enum class Kind { redirected, continued, blocked } kind = Kind::blocked;
    std::uint32_t code = 0;  // the refusal code left for the caller
    filtering::Redirect redirect;
    // A redirected connect's receipt key and its tuple, the local side as the request gave it.
    std::uint64_t receipt = 0;
    NativeTuple tuple;
  };

  // The redirect of a game's connect and the receipts it leaves: whether a connect may be
  // redirected, the redirect with its nonce and receipt, the receipts' closing, the scope an
  // endpoint's receipts name, and the queries admission and management ask of them.
  class Redirects {
   public:
    Redirects(RouteCoordinator& coordinator, NonceRing& nonces)
        : c_(coordinator), nonces_(nonces) {}
    std::uint32_t gc_admission_query(std::uint64_t scope, const filtering::ClassifyValues& values);
    bool gc_endpoint_query(std::uint64_t endpoint, const NativeTuple& tuple);
    // Whether a connect may be redirected at all: a TCP connect at the redirect layer, not yet
    // redirected by anyone, to a non-public address, from an endpoint no receipt holds yet.
    bool gc_redirect_ready(const filtering::ClassifyValues& values, bool mapped_allowed);
    // Redirects a game's connect to the scope's listener, with a nonce and a receipt.
    RedirectOutcome gc_redirect(const StoreRead& read, NativeTuple tuple,
                                const filtering::ClassifyValues& values);
    // Closes the scope's receipts that name the endpoint in any of their words.
    void gc_redirect_close(std::uint64_t scope, std::uint64_t endpoint);
    // The one scope whose receipts name the endpoint, or for an accepted connection no receipt
    // names yet, its listener's scope (0: none, or more than one).
    std::uint64_t gc_endpoint_scope(std::uint64_t endpoint);
    // The event of a redirected connect (kind 28): where it was going and where it now goes.
    void gc_diag_redirect(std::uint64_t scope, const filtering::ClassifyValues& values,
                          const filtering::Filter& filter,
                          const filtering::CalloutDecision& decision,
                          const RedirectOutcome& outcome);

   private:
    RouteCoordinator& c_;
    NonceRing& nonces_;
  };

  // The steps of one classify, in the order gc_classify_decide takes them; a step giving no
  // decision leaves it to the next. First what every role checks: the flow's association, the
  // application the role expects, a closing endpoint and the tuple read for the role.
  class EntrySteps {
   public:
    EntrySteps(RouteCoordinator& coordinator, Redirects& redirects)
        : c_(coordinator), redirects_(redirects) {}
    bool gc_classify_associate_flow(ClassifyCase& c);
    void gc_classify_undo_association(const ClassifyCase& c);
    std::optional<filtering::CalloutDecision> gc_classify_expected_app(ClassifyCase& c);
    filtering::CalloutDecision gc_classify_closing(ClassifyCase& c);
    std::optional<filtering::CalloutDecision> gc_classify_read_tuple(ClassifyCase& c);

   private:
    RouteCoordinator& c_;
    Redirects& redirects_;
  };

  // Then each role's own step: the redirect, the listener, the flow, the service's scope and
  // the store's authorization.
  class RouteSteps {
   public:
    RouteSteps(RouteCoordinator& coordinator, Redirects& redirects, EntrySteps& entry)
        : c_(coordinator), redirects_(redirects), entry_steps_(entry) {}
    filtering::CalloutDecision gc_classify_redirect(ClassifyCase& c);
    filtering::CalloutDecision gc_classify_listener(ClassifyCase& c);
    filtering::CalloutDecision gc_classify_flow(ClassifyCase& c);
    std::optional<filtering::CalloutDecision> gc_classify_service_scope(ClassifyCase& c);
    filtering::CalloutDecision gc_classify_authorize(ClassifyCase& c);

   private:
    RouteCoordinator& c_;
    Redirects& redirects_;
    EntrySteps& entry_steps_;
  };

  RouteCoordinator& c_;
  EndpointJournal journal_;
  NonceRing nonces_;
  Redirects redirects_{c_, nonces_};
  EntrySteps entry_steps_{c_, redirects_};
  RouteSteps route_steps_{c_, redirects_, entry_steps_};
};

}  // namespace quorvan::driver
