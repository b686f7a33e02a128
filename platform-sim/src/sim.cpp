/*
 * Provides one function that returns zero and touches no state.
 */
#include "platform_sim/sim.hpp"
namespace platform_sim {
int placeholder() { return 0; }
}
