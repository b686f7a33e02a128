// The terminal-free half of the console prompts: decoding key bytes, the
// line editor, fuzzy ranking, the prompt state machines and the drawing of
// their frames. The I/O half (raw mode, reading keys, writing frames) lives
// in console.cpp; everything here can be driven from tests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli::sys::console {

enum class KeyKind {
    Char,       // a printable character in `ch`
    Enter,
    Escape,
    Backspace,
    Delete,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Interrupt,  // Ctrl-C (raw mode delivers it as a byte, not a signal)
    KillLine,   // Ctrl-U: erase before the cursor
    KillWord,   // Ctrl-W: erase the word before the cursor
    KillToEnd,  // Ctrl-K: erase from the cursor on
    Ignored,    // anything else
};

struct Key {
    KeyKind kind = KeyKind::Ignored;
    char32_t ch = 0;
    bool operator==(const Key&) const = default;
};

struct Decoded {
    Key key;
    size_t consumed = 0;  // 0: the bytes begin a longer sequence, wait for more
};

// Decodes the first key in `bytes`. `no_more_input` says nothing else is on
// its way, so an ESC that could start a sequence is the Escape key itself
// and a cut-off UTF-8 sequence is dropped. Never returns consumed == 0 then
// (unless `bytes` is empty).
Decoded decode_key(std::string_view bytes, bool no_more_input);
// Every key in `bytes`, the end taken as no more input.
std::vector<Key> decode_keys(std::string_view bytes);

// One line of editable text with a cursor.
class LineEditor {
public:
    // True when the key was an editing or moving key.
    bool apply(const Key& key);
    std::string text() const;
    bool empty() const { return chars_.empty(); }
    // Display columns left of the cursor.
    size_t cursor_width() const;

private:
    std::u32string chars_;
    size_t cursor_ = 0;
};

// Scores `candidate` for `query` when every query character appears in it in
// order (ignoring ASCII case); higher is better. An empty query scores 0.
std::optional<int> fuzzy_score(std::string_view query, std::string_view candidate);
// Indices of the items that match, best first; ties keep the items' order.
std::vector<size_t> fuzzy_rank(std::string_view query, const std::vector<std::string>& items);

// Columns a code point takes on a terminal (0, 1 or 2).
size_t char_width(char32_t cp);
// Columns of a text, ignoring SGR colour sequences.
size_t display_width(std::string_view text);
// The text made safe to print: invalid UTF-8, control characters and
// bidirectional controls become U+FFFD, so data cannot move the cursor,
// re-colour the terminal or reorder what is shown.
std::string printable(std::string_view text);
// At most `width` columns; a cut text ends in an ellipsis.
std::string truncate_to_width(std::string_view text, size_t width);

// How the prompts look. Plain has neither colour nor symbols.
struct Style {
    bool decorated = true;
    bool color = true;
};

// What a prompt wants on the screen, cursor in display columns.
struct Frame {
    std::vector<std::string> lines;
    size_t cursor_line = 0;
    size_t cursor_column = 0;
};

// What the last frame left on the screen, to erase it again.
struct ScreenState {
    size_t rows = 0;        // terminal rows used (wrapped lines count per row)
    size_t cursor_row = 0;  // cursor row, counted from the frame's first row
};

// Escape text that replaces the frame on screen with `frame`.
std::string draw_frame(ScreenState& screen, const Frame& frame, size_t columns);
// Escape text that erases the frame; the cursor ends where it began.
std::string clear_frame(ScreenState& screen);

enum class Outcome { Pending, Answered, Cancelled, Interrupted };

// A line of text; an empty line is not an answer.
class TextInput {
public:
    explicit TextInput(std::string prompt) : prompt_(std::move(prompt)) {}
    Outcome apply(const Key& key);
    Frame frame(const Style& style) const;
    std::string summary(const Style& style) const;
    std::string answer() const { return editor_.text(); }

private:
    std::string prompt_;
    LineEditor editor_;
};

// A yes/no question: y or n answers at once, Enter takes the default; it
// cannot be cancelled.
class YesNo {
public:
    YesNo(std::string prompt, bool default_yes)
        : prompt_(std::move(prompt)), default_yes_(default_yes), answer_(default_yes) {}
    Outcome apply(const Key& key);
    Frame frame(const Style& style) const;
    std::string summary(const Style& style) const;
    bool answer() const { return answer_; }

private:
    std::string prompt_;
    bool default_yes_;
    bool answer_;
};

// One item out of a list; with `fuzzy` the operator types to filter. Arrows
// move, Enter picks, Escape cancels.
class Picker {
public:
    Picker(std::string prompt, std::vector<std::string> items, size_t initial, bool fuzzy);
    Outcome apply(const Key& key);
    Frame frame(const Style& style, size_t columns, size_t rows) const;
    std::string summary(const Style& style) const;

    // Item indices shown, in order.
    const std::vector<size_t>& shown() const { return shown_; }
    // The highlighted item, absent when nothing matches the filter.
    std::optional<size_t> highlighted() const;
    std::string query() const { return query_.text(); }
    size_t answer() const { return *highlighted(); }

private:
    void refilter();
    void move(long delta, bool wrap);

    std::string prompt_;
    std::vector<std::string> items_;
    bool fuzzy_;
    LineEditor query_;
    std::vector<size_t> shown_;
    size_t cursor_ = 0;  // position in shown_
    mutable size_t top_ = 0;  // first shown row, kept so the cursor stays visible
};

// Any number of items: Space ticks, Enter confirms, Escape cancels.
class MultiPicker {
public:
    MultiPicker(std::string prompt, std::vector<std::string> items, std::vector<bool> checked);
    Outcome apply(const Key& key);
    Frame frame(const Style& style, size_t columns, size_t rows) const;
    std::string summary(const Style& style) const;
    // The ticked items, in list order.
    std::vector<size_t> answer() const;
    size_t cursor() const { return cursor_; }

private:
    std::string prompt_;
    std::vector<std::string> items_;
    std::vector<bool> checked_;
    size_t cursor_ = 0;
    mutable size_t top_ = 0;
};

}  // namespace cli::sys::console
