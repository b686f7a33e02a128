/*
 * Parses the arguments and then converts the matches into a record; a failure at either stage is
 * reported through ADD_FAILURE, which lets the calling test continue.
 */
#include "parsed_args.hpp"

#include <gtest/gtest.h>

#include "parser.hpp"

namespace testsupport {

cli::CliArgs parsed_args(const std::vector<std::string>& argv) {
    auto out = cli::parser::parse(cli::CliArgs::command_definition(), argv, "olvy", {false, false});
    if (!out.matches) {
        ADD_FAILURE() << "usage error: " << out.err;
        return {};
    }
    auto read = cli::CliArgs::from_matches(*out.matches);
    if (!read) {
        ADD_FAILURE() << read.error().chain();
        return {};
    }
    return std::move(read).value();
}

}  // namespace testsupport
