// The loopback control request of a running stand-in: a demo script queues
// the next answer of "/healthz" or "/readyz" as a test does with
// Server::script, without a second process or a restart.
//   POST /__control/script  {"path": "/readyz", "status": 200, "body": "{\"status\":\"starting\"}"}
// One request queues one answer, given to the next GET of that path.
#pragma once

#include <string>
#include <variant>

#include "platform_sim/sim.hpp"

namespace platform_sim {

inline constexpr const char* kControlScriptPath = "/__control/script";

struct ControlOrder {
    std::string path;
    Answer answer;
};

// True for the control request itself; the world never sees it.
bool is_control_request(const Request& request);

// The order the request gives, or the refusal to send back instead.
std::variant<ControlOrder, Answer> read_control_order(const Request& request);

// What the control request is answered with once its order is queued.
Answer control_accepted(const ControlOrder& order);

}  // namespace platform_sim
