#pragma once

// The UDP module's parts, each one concern over the module's tables: a scope's publication and
// its ending, the flow table, the connect callout, the capture of a flow's datagrams, the route
// service's requests (taken, carried out, finished), the reply's injection and the worker's
// reaping. The module owns one of each; they reach one another by reference.

#include <cstdint>
#include <optional>

#include "udp_tables.hpp"

namespace quorvan::driver {

class UdpScopeEnding {
 public:
  explicit UdpScopeEnding(UdpTables& tables) : t_(tables) {}
  // G2UFence: scope 0 fences everything; an id never published is kept fenced.
  void fence(std::uint64_t scope);
  // G2URetire: G2_OK, G2B_DRAIN_PENDING or G2_NOT_VERIFIED.
  std::uint32_t retire(std::uint64_t scope);
  // G2UDrainState: all zero for an unknown scope.
  UdpDrainState drain_state(std::uint64_t scope) const;

 private:
  UdpTables& t_;
};

class UdpScopePublication {
 public:
  UdpScopePublication(UdpTables& tables, UdpScopeEnding& ending) : t_(tables), ending_(ending) {}
  // G2UPublish: G2_OK, G2_NOT_VERIFIED, G2_LIMIT or G2_CONFLICT.
  std::uint32_t publish(std::uint64_t scope);
  // G2UStatus: G2_OK or G2_NOT_VERIFIED.
  std::uint32_t status(std::uint64_t scope);
  std::array<std::uint64_t, 4> scope_filters(std::uint64_t scope) const;
  bool fenced(std::uint64_t scope) const;
  // A scope's own filter is accepted on add; its deletion fences it.
  bool scope_notify(filtering::NotifyType type, const filtering::Filter& filter);

 private:
  std::uint32_t publish_slot(std::uint64_t scope);

  UdpTables& t_;
  UdpScopeEnding& ending_;
};

class UdpFlowTable {
 public:
  explicit UdpFlowTable(UdpTables& tables) : t_(tables) {}
  // The flow's context left the datagram layer: the flow ends.
  void gu_delete(filtering::Layer layer, std::uint32_t callout, std::uint64_t context);
  bool gu_associate(std::size_t slot, const UdpTuple& tuple, std::uint64_t endpoint,
                    std::uint64_t flow, bool create, std::size_t& out, std::uint32_t& reason);

 private:
  // The scope's record of a socket's endpoint, taken from a free one when `create` allows;
  // none when absent or no record is free. Under lock_.
  UdpEndpointRecord* gu_endpoint_locked(UdpScopeSlot& scope, std::uint64_t endpoint,
                                        std::uint32_t socket_family, bool create);
  // A free flow slot made the flow's, its context numbered: flows_.size() when none is free.
  // Under lock_.
  std::size_t gu_take_flow_locked(std::size_t slot, const UdpTuple& tuple, std::uint64_t flow,
                                  const UdpEndpointRecord& record);

  UdpTables& t_;
};

// What a connect's decision noted for its diagnostic event: the decision code, whether
// admission is told the connect was declined, and the tuple when it could be read.
struct UdpConnectNote {
  std::uint32_t code = 0;
  bool decline = false;
  std::optional<UdpTuple> tuple;
};

class UdpConnects {
 public:
  UdpConnects(UdpTables& tables, UdpFlowTable& flows) : t_(tables), flow_table_(flows) {}
  filtering::CalloutDecision gu_classify_connect(const filtering::ClassifyValues& values,
                                                 std::size_t slot, std::uint32_t family,
                                                 std::uint64_t filter_id);
  void gu_release(const filtering::ClassifyValues& values, std::size_t slot);
  // G2UAdmission (see UdpModule::admission).
  std::uint32_t admission(std::uint64_t scope, const filtering::ClassifyValues& values);

 private:
  // A connect's decision: what any filter may see first (blocked, not public, no write right,
  // malformed), then, for a well-formed connect, the scope's own checks and its flow.
  filtering::CalloutDecision gu_connect_decision(const filtering::ClassifyValues& values,
                                                 std::size_t slot, std::uint32_t family,
                                                 UdpConnectNote& note);
  filtering::CalloutDecision gu_connect_in_scope(const filtering::ClassifyValues& values,
                                                 std::size_t slot, std::uint32_t family,
                                                 UdpConnectNote& note);
  // The connect's decision as a diagnostic event, and its decline when admission must hear it.
  void gu_connect_record(const filtering::ClassifyValues& values, std::size_t slot,
                         std::uint32_t family, std::uint64_t filter_id,
                         const filtering::CalloutDecision& decision, const UdpConnectNote& note);
  std::uint32_t gu_decline(std::size_t slot, std::uint64_t endpoint, std::uint64_t flow,
                           const UdpTuple& tuple);

  UdpTables& t_;
  UdpFlowTable& flow_table_;
};

class UdpRequestFinish {
 public:
  explicit UdpRequestFinish(UdpTables& tables) : t_(tables) {}
  // The request's record given up, its answer settled: none when it was already finished.
  std::optional<UdpFinished> gu_finish(std::size_t index, std::uint32_t status, Bytes reply);
  // The request's answer copied out and the request completed.
  void complete(UdpFinished finished);

 private:
  // A finished read gives up its captured datagram and, when answered with it, leaves its
  // return binding in a reply slot (or says none was free). Under lock_.
  void gu_read_finished_locked(UdpRequestRecord& r, std::size_t slot, std::uint32_t status,
                               Bytes& reply);

  UdpTables& t_;
};

class UdpInjection {
 public:
  UdpInjection(UdpTables& tables, UdpRequestFinish& finish) : t_(tables), finish_(finish) {}
  void gu_process_inject(std::size_t index);
  // The datagram layer's check of an injected datagram: it is the answer the request was
  // sent as.
  bool gu_receive_check(std::uint64_t context, std::uint64_t flow_context, const UdpTuple& tuple,
                        const filtering::ClassifyValues& values);
  // Teardown's last wait: each handle destroyed, however long the engine refuses.
  void gu_destroy_injection_handles();

 private:
  std::uint32_t gu_send(std::size_t index, const UdpRecord& record);
  void gu_injected(std::size_t index, std::uint64_t sequence, std::uint32_t status);

  UdpTables& t_;
  UdpRequestFinish& finish_;
};

class UdpCapture {
 public:
  UdpCapture(UdpTables& tables, UdpInjection& injection) : t_(tables), injection_(injection) {}
  filtering::CalloutDecision gu_classify_datagram(const filtering::ClassifyValues& values,
                                                  std::uint32_t family);

 private:
  void gu_capture(std::size_t flow, const UdpTuple& tuple, ByteView datagram,
                  const UdpScopePolicy& policy, std::uint64_t deadline);

  UdpTables& t_;
  UdpInjection& injection_;
};

class UdpRequestIntake {
 public:
  explicit UdpRequestIntake(UdpTables& tables) : t_(tables) {}
  // G2URequest (see UdpModule::request).
  std::uint32_t request(platform::kernel::Request& request, std::uint64_t process,
                        std::uint64_t file);

 private:
  // The return binding a select or inject answers: a captured entry of the scope awaiting its
  // reply, unchanged, unexpired and on a live flow. Under lock_.
  std::optional<std::size_t> reply_entry_locked(std::size_t slot, std::uint32_t function,
                                                const UdpHeader& header) const;
  // The request's cancel marks it cancelled for the worker, however early the cancel came.
  void arm_cancel(platform::kernel::Request& request, std::size_t index, std::uint64_t sequence);

  UdpTables& t_;
};

class UdpRequestWork {
 public:
  UdpRequestWork(UdpTables& tables, UdpInjection& injection, UdpRequestFinish& finish)
      : t_(tables), injection_(injection), finish_(finish) {}
  void gu_process(std::size_t index);

 private:
  // A read takes the scope's oldest ready datagram (reads never wait); a select binds the
  // socket behind a return binding to one route target. Each gives the completion status and
  // fills the reply.
  std::uint32_t gu_process_read(std::size_t index, std::size_t slot, const UdpScopePolicy& policy,
                                Bytes& reply);
  std::uint32_t gu_process_select(std::size_t index, std::size_t slot, std::uint64_t deadline,
                                  const UdpScopePolicy& policy, Bytes& reply);

  UdpTables& t_;
  UdpInjection& injection_;
  UdpRequestFinish& finish_;
};

class UdpReaper {
 public:
  UdpReaper(UdpTables& tables, UdpRequestWork& work) : t_(tables), work_(work) {}
  // The worker thread's loop: the due requests, then the reaping, until the module stops.
  void worker();
  // The flow detachment of teardown: waits (reporting a 30 s stall) until no flow is left and,
  // for at most 30 s, until every endpoint is closed.
  void gu_detach_flows();

 private:
  void reap();
  // The entries in [first, last) that nothing holds any more and that are dead, expired, fenced
  // or of a closed flow are freed (under lock_).
  void reap_entries(std::uint64_t now, std::size_t first, std::size_t last);

  UdpTables& t_;
  UdpRequestWork& work_;
};

}  // namespace quorvan::driver
