// toml++ compiled into the program, once, instead of loaded as a shared
// library at every start.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
