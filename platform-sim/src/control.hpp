// The loopback control request of a running stand-in: a demo or benchmark
// script orders it around without a second process or a restart.
//   POST /__control/script  {"path": "/readyz", "status": 200, "body": "{\"status\":\"starting\"}"}
//     queues the next answer of "/healthz" or "/readyz" as a test does with
//     Server::script; one request, one answer, given to the next GET of that path.
//   POST /__control/script  {"seed_audit_events": 10000}
//     appends that many generated events to the audit trail, one a second
//     from 2023-11-14T22:13:20Z on: all before December 2023, so a query
//     with "to" selects exactly them and none of the requests served.
//   POST /__control/script  {"log_stream_lines": 200000}
//     from then on every log stream answers that many generated lines of
//     about 90 bytes, sent as fast as the client takes them, and ends.
//   POST /__control/script  {"audit_event_numbers": 30}
//     from then on every event of an audit answer carries that many
//     generated numbers in "metrics": integers of either sign, fractions,
//     large and small magnitudes. 0 ends it.
//   POST /__control/script  {"audit_answer_arrays": 20000}
//     from then on every audit answer carries that many more top-level
//     members besides "items": "a0": [0], "a1": [1], and so on. 0 ends it.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "platform_sim/sim.hpp"

namespace platform_sim {

inline constexpr const char* kControlScriptPath = "/__control/script";
// Above any count a benchmark needs, below what would exhaust memory.
inline constexpr std::size_t kMaxSeededAuditEvents = 1'000'000;
inline constexpr std::size_t kMaxLogStreamLines = 1'000'000;
inline constexpr std::size_t kMaxAuditEventNumbers = 1000;
inline constexpr std::size_t kMaxAuditAnswerArrays = 1'000'000;

struct ControlOrder {
    std::string path;
    Answer answer;
};

struct SeedAuditOrder {
    std::size_t count = 0;
};

struct LogBurstOrder {
    std::size_t lines = 0;
};

// What audit answers carry from now on beyond their events.
struct AuditShapeOrder {
    enum class Part { EventNumbers, AnswerArrays };
    Part part = Part::EventNumbers;
    std::size_t count = 0;
};

using AnyControlOrder = std::variant<ControlOrder, SeedAuditOrder, LogBurstOrder, AuditShapeOrder, Answer>;

// True for the control request itself; the world never sees it.
bool is_control_request(const Request& request);

// The order the request gives, or the refusal to send back instead.
AnyControlOrder read_control_order(const Request& request);

// What the control request is answered with once its order is carried out.
Answer control_accepted(const ControlOrder& order);
Answer control_accepted(const SeedAuditOrder& order);
Answer control_accepted(const LogBurstOrder& order);
Answer control_accepted(const AuditShapeOrder& order);

}  // namespace platform_sim
