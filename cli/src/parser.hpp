// Parses a command line against plain declarations. The one place that knows
// the command-line library; it applies the same strict rules to every group.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "command_decl.hpp"

namespace cli::parser {

struct Outcome {
    std::optional<decl::Matches> matches;  // set when the run goes on
    int exit_code = 0;                     // otherwise: 0 help/version, 2 usage
    std::string out;                       // text for standard output
    std::string err;                       // text for standard error
};

struct Style {
    bool stdout_color = false;  // help is painted only on a console
    bool stderr_color = false;
};

// `args` excludes the program name.
Outcome parse(const decl::CommandDecl& root, const std::vector<std::string>& args, const std::string& version_text,
              Style style);

// The help of one command; `path` names it from the root ("olvy apps list").
// `inherited` are the root's options that are accepted at this depth too.
std::string render_help(const decl::CommandDecl& cmd, const std::string& path, bool long_form, bool color,
                        bool is_root, const std::vector<const decl::OptionDecl*>& inherited = {});

}  // namespace cli::parser
