/*
 * Maps the reason that keeps routing from working to a sentence for the user. The service blocker
 * is split further by the state of the service, and the other kinds map directly. Only texts that
 * end in "Retrying" tell the user to expect another attempt.
 */
#include "client_core/routing/gen2_blockers.hpp"

namespace quorvan::client_core {

std::string gen2_blocker_text(const Gen2RoutingBlocker& blocker) {
  using Kind = Gen2RoutingBlocker::Kind;
  switch (blocker.kind) {
    case Kind::SignInEnded: return "Your sign-in has ended. Sign out, then sign in again.";
    case Kind::InUseOnAnotherPc: return "Quorvan is in use on another PC.";
    case Kind::AccountRefused:
      return "Quorvan can't route games for this account. Contact Quorvan support.";
    case Kind::ServersAskedToWait:
      return "Quorvan's servers asked it to wait. Quit and reopen Quorvan later.";
    case Kind::Busy: return "Quorvan is busy. Retrying\u2026";
    case Kind::Unreachable: return "Can't reach Quorvan. Retrying\u2026";
    case Kind::RouteService:
      // There is no default case, so a compiler that warns about unhandled enumerators can point
      // out a new state. Any value that is not returned here falls to the shared text below.
      switch (blocker.route_service) {
        case ServiceStateCode::not_installed:
          return "Quorvan isn't fully installed. Run Quorvan setup again to repair it.";
        case ServiceStateCode::stopped:
        case ServiceStateCode::stop_pending:
          return "Game routing is off \u2014 your games connect directly. Retrying\u2026";
        case ServiceStateCode::start_pending: return "Quorvan is starting. Retrying\u2026";
        case ServiceStateCode::running:
        case ServiceStateCode::unknown:
          break;
      }
      // A running service that cannot be reached and one whose state is unknown read alike.
      return "Quorvan couldn't reach its game routing \u2014 your games connect directly. "
             "Retrying\u2026";
    case Kind::SetupIncomplete:
      return "Quorvan couldn't finish setting up on this PC. Retrying\u2026";
    case Kind::SetupInOtherWindowsAccount:
      return "Quorvan needs to finish setting up in the Windows account that installed it. Open "
             "Quorvan there and sign in once. Retrying\u2026";
  }
  // Reached only by a kind outside the enumerators, and worded like Unreachable so that the user
  // still gets a sentence.
  return "Can't reach Quorvan. Retrying\u2026";
}

}  // namespace quorvan::client_core
