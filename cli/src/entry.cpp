#include "entry.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>

#include "app.hpp"
#include "exit_codes.hpp"
#include "output/color.hpp"
#include "sys/process.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace olvy {

std::string paint_error(const std::string& text) {
    bool on = !cli::sys::env_exists("NO_COLOR") && !cli::output::color::clicolor_disables(std::getenv("CLICOLOR")) &&
              cli::sys::stderr_is_tty();
    return on ? "\x1b[31m" + text + "\x1b[0m" : text;
}

namespace {

void write_internal_failure_line() {
    cli::sys::write_stderr(paint_error("error: unexpected internal failure") + "\n");
}

// A failure on another thread (or one that cannot unwind) ends here.
[[noreturn]] void on_terminate() {
    write_internal_failure_line();
    std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (auto unheld = cli::sys::hold_closed_standard_streams()) {
        cli::sys::write_stderr(paint_error("error: " + *unheld) + "\n");
        return 1;
    }
    // Before our own SIGPIPE choice, so that children get the operator's.
    cli::sys::process::record_start_signals();
    // A closed pipe must surface as a failed write, not a silent kill.
    std::signal(SIGPIPE, SIG_IGN);
    cli::set_process_args(argc, argv);

    std::terminate_handler kept = std::set_terminate(on_terminate);
    bool panicked = false;
    cli::Status result;
    try {
        result = cli::run();
    } catch (...) {
        panicked = true;
        write_internal_failure_line();
    }
    std::set_terminate(kept);

    if (panicked) {
        cli::sys::write_stderr(paint_error("error: unexpected panic; rerun with --debug to capture trace details") + "\n");
        return 1;
    }
    if (!result) {
        // The chain carries texts of the platform and of files; only the
        // program's own line breaks may reach the console.
        cli::sys::write_stderr(paint_error("error: " + cli::sys::clean_message_text(result.error().chain())) + "\n");
        return cli::exit_code_for_error(result.error());
    }
    return 0;
}

}  // namespace olvy
