/*
 * Runs interactive prompts: a loop reads one key at a time, hands it to a model that holds the
 * prompt's state, and redraws the model's frame until the outcome is no longer pending. The public
 * functions choose a style, build a model and translate its outcome into a result. Raw mode is
 * entered before the first draw and left when the loop's scope ends, by answer or by error. Two
 * pieces of state are file-wide: the saved terminal settings, which the signal handler needs, and
 * the bytes read ahead, which pass from one prompt to the next.
 */
#include "sys/console.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "sys/console_model.hpp"
#include "sys/stdio.hpp"
#include "sys/terminating_signals.hpp"
#include "sys/text.hpp"

namespace cli::sys::console {

namespace {

constexpr int kInputFd = STDIN_FILENO;
constexpr int kDrawFd = STDERR_FILENO;
// How long the rest of an escape sequence may take to arrive before a lone
// ESC counts as the Escape key.
constexpr int kEscapeWaitMs = 50;

CliError prompt_error(const std::string& detail) { return CliError("failed to show prompt: " + detail); }
CliError input_error(const std::string& detail) { return CliError("failed to read prompt input: " + detail); }
CliError interrupted() { return CliError("operation interrupted"); }

// ---- terminal restoration, also from signal handlers

struct termios g_saved_termios;
volatile sig_atomic_t g_raw_active = 0;

// Keeps to tcsetattr and write, which POSIX allows inside a signal handler. Clearing the flag
// makes a second call do nothing.
void restore_terminal_on_signal(int) {
    if (!g_raw_active) return;
    ::tcsetattr(kInputFd, TCSANOW, &g_saved_termios);
    g_raw_active = 0;
    const char newline[] = "\r\n";
    (void)!::write(kDrawFd, newline, 2);
}

// Raw mode on standard input for the lifetime of the object.
class RawMode {
public:
    RawMode() = default;
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

    Status enter() {
        struct termios saved;
        if (::tcgetattr(kInputFd, &saved) != 0)
            return prompt_error(std::string("cannot read the terminal settings: ") + std::strerror(errno));
        struct termios raw = saved;
        raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP | BRKINT);
        // Without ISIG, Ctrl-C arrives as the byte 0x03 and is decoded as a key, instead of
        // raising SIGINT.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;

        // The settings are saved before the handler is installed and before the flag is raised, so
        // the handler cannot restore settings that were never read.
        g_saved_termios = saved;
        on_signal_.emplace(restore_terminal_on_signal);
        // Keys typed ahead stay queued: TCSANOW, not TCSAFLUSH.
        if (::tcsetattr(kInputFd, TCSANOW, &raw) != 0) {
            // Keeps errno for the message, since reset() may change it.
            int err = errno;
            on_signal_.reset();
            return prompt_error(std::string("cannot switch the terminal to raw mode: ") + std::strerror(err));
        }
        g_raw_active = 1;
        active_ = true;
        return ok();
    }

    ~RawMode() {
        // After a failed enter() there is nothing to undo.
        if (!active_) return;
        // Restore before clearing the flag, so a signal in between restores too.
        ::tcsetattr(kInputFd, TCSANOW, &g_saved_termios);
        g_raw_active = 0;
        on_signal_.reset();
    }

private:
    std::optional<OnTerminatingSignal> on_signal_;
    bool active_ = false;
};

// ---- input

// Waits until input is readable; false when `timeout_ms` passes first.
CliResult<bool> wait_readable(int timeout_ms) {
    for (;;) {
        pollfd p{kInputFd, POLLIN, 0};
        int n = ::poll(&p, 1, timeout_ms);
        // A signal that interrupts the poll starts the wait again with the full timeout.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return input_error(std::strerror(errno));
        return n > 0;
    }
}

// Bytes read past the key that ended a prompt (the look-ahead after ESC);
// they are the start of what the operator typed for the next prompt.
std::string g_pending;

class KeyReader {
public:
    // Reads until decode_key can name a key. For ESC [ A, the first two bytes alone are undecided;
    // each time more input arrives within the wait, one more byte is read, and the third completes
    // Up.
    CliResult<Key> next() {
        for (;;) {
            if (!pending_.empty()) {
                Decoded d = decode_key(pending_, false);
                if (d.consumed == 0) {
                    OLVY_TRY_ASSIGN(bool more, wait_readable(kEscapeWaitMs));
                    // Silence for the whole wait means nothing follows, so the bytes are decoded
                    // again as final: a lone ESC becomes the Escape key.
                    if (!more) d = decode_key(pending_, true);
                }
                if (d.consumed > 0) {
                    pending_.erase(0, d.consumed);
                    return d.key;
                }
            }
            // One byte at a time, so that keys meant for a later prompt stay queued.
            static_assert(kInputFd == STDIN_FILENO, "keys are read through sys::read_stdin_byte");
            char byte;
            ssize_t n = read_stdin_byte(byte);
            if (n < 0) return input_error(std::strerror(errno));
            if (n == 0) return input_error("end of input");
            pending_.push_back(byte);
        }
    }

    // Whether another key is already waiting (to draw once per burst).
    bool more_waiting() const {
        if (!pending_.empty()) return true;
        pollfd p{kInputFd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    // A reference to the file-wide buffer, so unread bytes outlive this reader.
    std::string& pending_ = g_pending;
};

// ---- output

Status write_all(std::string_view text) {
    static_assert(kDrawFd == STDERR_FILENO, "prompts are drawn through sys::try_write_stderr");
    if (auto failed = try_write_stderr(text))
        return CliError(std::string("failed to draw prompt: ") + std::strerror(failed->error_number));
    return ok();
}

// The defaults stand when the size cannot be read or is reported as zero.
struct TerminalSize {
    size_t columns = 80;
    size_t rows = 24;
};

TerminalSize terminal_size() {
    TerminalSize size;
    struct winsize ws {};
    if (::ioctl(kDrawFd, TIOCGWINSZ, &ws) == 0) {
        if (ws.ws_col > 0) size.columns = ws.ws_col;
        if (ws.ws_row > 0) size.rows = ws.ws_row;
    }
    return size;
}

bool color_allowed() {
    if (env_exists("NO_COLOR")) return false;
    auto clicolor = env("CLICOLOR");
    // Only a value that trims to 0 turns colour off; one that is not valid UTF-8 has no effect.
    return !(clicolor && is_valid_utf8(*clicolor) && trim(*clicolor) == "0");
}

Style style_for(Theme theme) {
    if (theme == Theme::Plain) return {false, false};
    return {true, color_allowed()};
}

Status check_terminals() {
    if (!stderr_is_tty()) return prompt_error("standard error is not a terminal");
    if (!stdin_is_tty()) return prompt_error("standard input is not a terminal");
    return ok();
}

// Runs a prompt model until it is answered, cancelled or interrupted. The
// model gives its frame for a terminal size and its summary line.
template <class Model, class FrameOf>
CliResult<Outcome> run(Model& model, const Style& style, FrameOf frame_of) {
    // Comes before raw mode, so a refusal leaves the terminal settings untouched.
    OLVY_TRY(check_terminals());
    RawMode raw;
    OLVY_TRY(raw.enter());
    KeyReader reader;
    ScreenState screen;

    auto draw = [&]() -> Status {
        // The size is asked for at each draw, so a resized window is taken into account at the
        // next redraw.
        TerminalSize size = terminal_size();
        return write_all(draw_frame(screen, frame_of(model, size.columns, size.rows), size.columns));
    };
    OLVY_TRY(draw());
    for (;;) {
        auto key = reader.next();
        if (!key) {
            (void)write_all(clear_frame(screen));
            return std::move(key).error();
        }
        Outcome outcome = model.apply(*key);
        if (outcome == Outcome::Pending) {
            // While more input is queued the draw is skipped, so pasted text need not be drawn
            // letter by letter; the last key of the burst finds nothing waiting and draws.
            if (!reader.more_waiting()) OLVY_TRY(draw());
            continue;
        }
        // The frame is erased for any final outcome, but only an answer leaves a summary line;
        // cancelled and interrupted prompts leave none.
        std::string last = clear_frame(screen);
        if (outcome == Outcome::Answered) last += model.summary(style) + "\r\n";
        OLVY_TRY(write_all(last));
        return outcome;
    }
}

}  // namespace

CliResult<std::string> input_text(const std::string& prompt, Theme theme) {
    Style style = style_for(theme);
    TextInput model(prompt);
    OLVY_TRY_ASSIGN(Outcome outcome,
                    run(model, style, [&](const TextInput& m, size_t, size_t) { return m.frame(style); }));
    // TextInput never reports Cancelled, so the interrupt is the only other ending to handle. The
    // same holds for YesNo in confirm().
    if (outcome == Outcome::Interrupted) return interrupted();
    return model.answer();
}

CliResult<bool> confirm(const std::string& prompt, bool default_yes, Theme theme) {
    Style style = style_for(theme);
    YesNo model(prompt, default_yes);
    OLVY_TRY_ASSIGN(Outcome outcome, run(model, style, [&](const YesNo& m, size_t, size_t) { return m.frame(style); }));
    if (outcome == Outcome::Interrupted) return interrupted();
    return model.answer();
}

namespace {

// Shared by both single-choice prompts. Ctrl-C and Escape end differently: the first gives an
// error, the second a success that holds nullopt.
CliResult<std::optional<size_t>> pick(const std::string& prompt, const std::vector<std::string>& items,
                                      size_t initial, Theme theme, bool fuzzy) {
    if (items.empty()) return prompt_error("there are no items to choose from");
    Style style = style_for(theme);
    Picker model(prompt, items, initial, fuzzy);
    OLVY_TRY_ASSIGN(Outcome outcome, run(model, style, [&](const Picker& m, size_t columns, size_t rows) {
                        return m.frame(style, columns, rows);
                    }));
    if (outcome == Outcome::Interrupted) return interrupted();
    if (outcome == Outcome::Cancelled) return std::optional<size_t>();
    return std::optional<size_t>(model.answer());
}

}  // namespace

CliResult<std::optional<size_t>> select(const std::string& prompt, const std::vector<std::string>& items,
                                        size_t initial, Theme theme) {
    return pick(prompt, items, initial, theme, false);
}

CliResult<std::optional<size_t>> fuzzy_select(const std::string& prompt, const std::vector<std::string>& items,
                                              size_t initial, Theme theme) {
    return pick(prompt, items, initial, theme, true);
}

CliResult<std::optional<std::vector<size_t>>> multi_select(const std::string& prompt,
                                                           const std::vector<std::string>& items,
                                                           const std::vector<bool>& checked, Theme theme) {
    using Answer = std::optional<std::vector<size_t>>;
    if (items.empty()) return prompt_error("there are no items to choose from");
    Style style = style_for(theme);
    MultiPicker model(prompt, items, checked);
    OLVY_TRY_ASSIGN(Outcome outcome, run(model, style, [&](const MultiPicker& m, size_t columns, size_t rows) {
                        return m.frame(style, columns, rows);
                    }));
    if (outcome == Outcome::Interrupted) return interrupted();
    if (outcome == Outcome::Cancelled) return Answer();
    // May hold an empty vector: confirming with nothing ticked is an answer, distinct from the
    // nullopt of a cancel.
    return Answer(model.answer());
}

}  // namespace cli::sys::console
