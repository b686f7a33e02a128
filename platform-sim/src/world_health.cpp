/*
 * Answers two public GET probes with fixed JSON, reading neither the world's state nor the call,
 * so neither handler refuses.
 */
#include "routes.hpp"

namespace platform_sim {

void add_health_routes(Routes& routes) {
    routes.add("GET", "/healthz", Access::Public, [](WorldState&, const Call&) {
        return json_reply(200, Json{{"status", "ok"}});
    });
    routes.add("GET", "/readyz", Access::Public, [](WorldState&, const Call&) {
        return json_reply(200, Json{{"status", "ready"}});
    });
}

}  // namespace platform_sim
