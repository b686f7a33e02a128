// A command line read into its record through the real parser, for tests of
// what the records hold and what is decided from them.
#pragma once

#include <string>
#include <vector>

#include "cli.hpp"

namespace testsupport {

// `argv` without the program's name. A usage error or a record that cannot
// be read fails the test and gives the empty record.
cli::CliArgs parsed_args(const std::vector<std::string>& argv);

}  // namespace testsupport
