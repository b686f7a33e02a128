// A loopback port where nothing listens: bound to learn a free number, then
// closed again, so a connection there is refused at once.
#pragma once

#include <string>

namespace testsupport {

// `host` is an IPv4 address in 127.0.0.0/8; -1 when it cannot be bound.
int closed_port(const char* host = "127.0.0.1");

// closed_port() on 127.0.0.1 as text, for a command line; a failed bind fails the test.
std::string free_port();

}  // namespace testsupport
