#include "commands/deploy_support.hpp"

#include "sys/console.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace cli::commands::deploy_support {

Status ensure_confirmed(const CliArgs& args, const std::string& phrase) {
    if (args.yes) return ok();
    if (!sys::stdin_is_tty()) return CliError(phrase + " requires confirmation: rerun with --yes");
    std::string expected = sys::trim(phrase);
    OLVY_TRY_ASSIGN(std::string answer,
                    sys::console::input_text("Type `" + expected + "` to confirm this destructive operation",
                                             sys::console::Theme::Plain));
    if (sys::trim(answer) == expected) return ok();
    return CliError("confirmation mismatch: expected `" + expected + "`; operation cancelled");
}

}  // namespace cli::commands::deploy_support
