#include "platform_sim/sim.hpp"
int main() { return platform_sim::placeholder(); }
