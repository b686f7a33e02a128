/*
 * Holds the prompt logic that needs no terminal: bytes are decoded into keys, keys change a
 * prompt's state and yield an outcome, and the state is rendered as a frame of lines with a cursor
 * position. draw_frame turns a frame into text and escape sequences, and records in ScreenState
 * how many rows it took and where the cursor was left, which clear_frame needs to erase it. Prompt
 * and item text goes through printable() before styling is added, and widths are counted in
 * terminal cells, because the cursor arithmetic depends on both.
 */
#include "sys/console_model.hpp"

#include <algorithm>
#include <climits>

#include "output/color.hpp"
#include "sys/text.hpp"

namespace cli::sys::console {

// ---------------------------------------------------------------- keys

namespace {

Decoded key_of(KeyKind kind, size_t consumed) { return {Key{kind, 0}, consumed}; }

// ESC [ params final
Decoded decode_csi(std::string_view b, bool no_more_input) {
    // Starts after ESC [ and skips bytes from 0x20 to 0x3F, which can only be parameters or
    // intermediates.
    size_t i = 2;
    while (i < b.size()) {
        auto c = static_cast<unsigned char>(b[i]);
        if (c < 0x20 || c > 0x3F) break;
        ++i;
    }
    // No final byte yet: consumed 0 asks the caller for more, while at the end of input the whole
    // fragment is dropped.
    if (i == b.size()) return no_more_input ? key_of(KeyKind::Ignored, i) : Decoded{};
    auto final_byte = static_cast<unsigned char>(b[i]);
    // A control byte inside a sequence is a key of its own (Ctrl-C must not vanish).
    if (final_byte < 0x40 || final_byte > 0x7E) return key_of(KeyKind::Ignored, i);
    std::string_view params = b.substr(2, i - 2);
    // Only the first number counts, so ESC [ 5 ; 2 ~ is still PageUp. The cap of 1000 keeps a long
    // run of digits from overflowing the int.
    int first = 0;
    for (char c : params) {
        if (c < '0' || c > '9') break;
        first = std::min(first * 10 + (c - '0'), 1000);
    }
    size_t used = i + 1;
    // The letter forms disregard their parameters, so ESC [ 1 ; 5 C is plain Right.
    switch (final_byte) {
        case 'A': return key_of(KeyKind::Up, used);
        case 'B': return key_of(KeyKind::Down, used);
        case 'C': return key_of(KeyKind::Right, used);
        case 'D': return key_of(KeyKind::Left, used);
        case 'H': return key_of(KeyKind::Home, used);
        case 'F': return key_of(KeyKind::End, used);
        case '~':
            switch (first) {
                case 1:
                case 7: return key_of(KeyKind::Home, used);
                case 4:
                case 8: return key_of(KeyKind::End, used);
                case 3: return key_of(KeyKind::Delete, used);
                case 5: return key_of(KeyKind::PageUp, used);
                case 6: return key_of(KeyKind::PageDown, used);
                default: return key_of(KeyKind::Ignored, used);
            }
        default: return key_of(KeyKind::Ignored, used);
    }
}

Decoded decode_escape(std::string_view b, bool no_more_input) {
    // ESC alone is ambiguous, since arrow keys start with the same byte; it becomes Escape only
    // once nothing more is coming.
    if (b.size() == 1) return no_more_input ? key_of(KeyKind::Escape, 1) : Decoded{};
    if (b[1] == '[') return decode_csi(b, no_more_input);
    // Terminals in application cursor mode send arrows, Home and End as ESC O and a letter.
    if (b[1] == 'O') {
        if (b.size() == 2) return no_more_input ? key_of(KeyKind::Ignored, 2) : Decoded{};
        // As in a CSI sequence, a control byte is a key of its own: an
        // Escape or Ctrl-C after a stray "ESC O" must not vanish.
        auto third = static_cast<unsigned char>(b[2]);
        // Consumes just ESC O and leaves the control byte for the next call.
        if (third < 0x20 || third == 0x7F) return key_of(KeyKind::Ignored, 2);
        switch (b[2]) {
            case 'A': return key_of(KeyKind::Up, 3);
            case 'B': return key_of(KeyKind::Down, 3);
            case 'C': return key_of(KeyKind::Right, 3);
            case 'D': return key_of(KeyKind::Left, 3);
            case 'H': return key_of(KeyKind::Home, 3);
            case 'F': return key_of(KeyKind::End, 3);
            default: return key_of(KeyKind::Ignored, 3);
        }
    }
    // Escape followed by anything else: Escape, and the rest is a key of its own.
    return key_of(KeyKind::Escape, 1);
}

Decoded decode_utf8(std::string_view b, bool no_more_input) {
    auto lead = static_cast<unsigned char>(b[0]);
    size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // 0xC0 and 0xC1 could only begin overlong forms, leads above 0xF4 would pass U+10FFFF, and
    // 0x80 to 0xBF cannot begin a character. Such bytes are dropped one at a time.
    if (lead < 0xC2 || lead > 0xF4) return key_of(KeyKind::Ignored, 1);
    if (b.size() < len) {
        // Waiting makes sense only while the bytes so far are continuations. For 0xE2 0x03 the
        // lead alone is dropped, so the Ctrl-C after it is still seen.
        for (size_t i = 1; i < b.size(); ++i)
            if ((static_cast<unsigned char>(b[i]) & 0xC0) != 0x80) return key_of(KeyKind::Ignored, 1);
        return no_more_input ? key_of(KeyKind::Ignored, b.size()) : Decoded{};
    }
    size_t pos = 0;
    char32_t cp = next_code_point(b, pos);
    // If the reader did not advance by exactly the expected length, only the lead byte is dropped
    // and the rest is decoded afresh.
    if (pos != len) return key_of(KeyKind::Ignored, 1);
    // U+0080 to U+009F are control characters, not text to insert.
    if (cp >= 0x80 && cp <= 0x9F) return key_of(KeyKind::Ignored, len);
    return {Key{KeyKind::Char, cp}, len};
}

}  // namespace

// A consumed count of 0 means that b is empty or holds an unfinished sequence. With no_more_input
// set and b not empty, at least one byte is consumed; decode_keys relies on this to reach its end.
Decoded decode_key(std::string_view b, bool no_more_input) {
    if (b.empty()) return {};
    auto c = static_cast<unsigned char>(b[0]);
    if (c == 0x1B) return decode_escape(b, no_more_input);
    if (c >= 0x80) return decode_utf8(b, no_more_input);
    if (c >= 0x20 && c < 0x7F) return {Key{KeyKind::Char, c}, 1};
    // A control code is the letter's code less 0x40: Ctrl-A is 0x41 - 0x40 = 0x01. The codes
    // mapped here follow the usual line-editing keys.
    switch (c) {
        case 0x03: return key_of(KeyKind::Interrupt, 1);
        case '\r':
        case '\n': return key_of(KeyKind::Enter, 1);
        case 0x7F:
        case 0x08: return key_of(KeyKind::Backspace, 1);
        case 0x01: return key_of(KeyKind::Home, 1);
        case 0x05: return key_of(KeyKind::End, 1);
        case 0x02: return key_of(KeyKind::Left, 1);
        case 0x06: return key_of(KeyKind::Right, 1);
        case 0x10: return key_of(KeyKind::Up, 1);
        case 0x0E: return key_of(KeyKind::Down, 1);
        case 0x15: return key_of(KeyKind::KillLine, 1);
        case 0x17: return key_of(KeyKind::KillWord, 1);
        case 0x0B: return key_of(KeyKind::KillToEnd, 1);
        default: return key_of(KeyKind::Ignored, 1);
    }
}

std::vector<Key> decode_keys(std::string_view bytes) {
    std::vector<Key> keys;
    while (!bytes.empty()) {
        Decoded d = decode_key(bytes, true);
        keys.push_back(d.key);
        bytes.remove_prefix(d.consumed);
    }
    return keys;
}

// ---------------------------------------------------------------- line editor

bool LineEditor::apply(const Key& key) {
    // cursor_ counts code points and stays between 0 and chars_.size(). The result tells whether
    // the key is an editing key, not whether the text changed: Backspace at the start still gives
    // true.
    switch (key.kind) {
        case KeyKind::Char:
            chars_.insert(chars_.begin() + static_cast<long>(cursor_), key.ch);
            ++cursor_;
            return true;
        case KeyKind::Backspace:
            if (cursor_ > 0) chars_.erase(--cursor_, 1);
            return true;
        case KeyKind::Delete:
            if (cursor_ < chars_.size()) chars_.erase(cursor_, 1);
            return true;
        case KeyKind::Left:
            if (cursor_ > 0) --cursor_;
            return true;
        case KeyKind::Right:
            if (cursor_ < chars_.size()) ++cursor_;
            return true;
        case KeyKind::Home: cursor_ = 0; return true;
        case KeyKind::End: cursor_ = chars_.size(); return true;
        case KeyKind::KillLine:
            // Only the text before the cursor goes; what follows it becomes the whole line.
            chars_.erase(0, cursor_);
            cursor_ = 0;
            return true;
        case KeyKind::KillToEnd: chars_.erase(cursor_); return true;
        case KeyKind::KillWord: {
            // Steps back over white space, then over the word. With the cursor at the end of "git
            // push" and two spaces, i goes from 10 to 8 and then to 4, leaving "git ".
            size_t i = cursor_;
            while (i > 0 && is_white_space(chars_[i - 1])) --i;
            while (i > 0 && !is_white_space(chars_[i - 1])) --i;
            chars_.erase(i, cursor_ - i);
            cursor_ = i;
            return true;
        }
        default: return false;
    }
}

std::string LineEditor::text() const {
    std::string out;
    for (char32_t cp : chars_) append_utf8(out, cp);
    return out;
}

// Counted in cells, not characters: with the cursor after two double-width characters it is 4.
size_t LineEditor::cursor_width() const {
    size_t w = 0;
    for (size_t i = 0; i < cursor_; ++i) w += char_width(chars_[i]);
    return w;
}

// ---------------------------------------------------------------- fuzzy

namespace {

std::u32string code_points(std::string_view text) {
    std::u32string out;
    size_t pos = 0;
    while (pos < text.size()) out.push_back(next_code_point(text, pos));
    return out;
}

// Folds ASCII letters only; other letters must match in the same case.
char32_t fold(char32_t cp) { return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp; }
bool is_ascii_alnum(char32_t cp) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
}

constexpr int kMatch = 16;
constexpr int kStartBonus = 10;
constexpr int kBoundaryBonus = 8;
constexpr int kCamelBonus = 6;
constexpr int kConsecutiveBonus = 6;
// Marks a position where no match can end. It is tested by equality, so it must stay outside the
// range of real scores.
constexpr int kNone = INT_MIN / 4;

// Matches at the start of a word are what people type, so they weigh more.
int position_bonus(const std::u32string& cand, size_t j) {
    // The first rule that fits decides. The "b" of "foo-bar" gets 8 and the "B" of "fooBar" gets
    // 6; a letter after a digit gets nothing.
    if (j == 0) return kStartBonus;
    char32_t prev = cand[j - 1];
    char32_t cur = cand[j];
    if (prev < 0x80 && !is_ascii_alnum(prev)) return kBoundaryBonus;
    if (prev >= 'a' && prev <= 'z' && cur >= 'A' && cur <= 'Z') return kCamelBonus;
    return 0;
}

}  // namespace

// Finds the best way to match the query, in order, as a subsequence of the candidate. Each pass of
// the main loop handles one query character and keeps, for each candidate position, the best score
// of a match ending there. The result is nullopt when the characters do not all occur in order,
// and 0 for a blank query, which therefore matches anything.
std::optional<int> fuzzy_score(std::string_view query_text, std::string_view candidate) {
    std::u32string query = code_points(trim(query_text));
    if (query.empty()) return 0;
    std::u32string cand = code_points(candidate);
    const size_t n = query.size();
    const size_t m = cand.size();
    // Besides ruling out hopeless candidates, this ensures m is at least 1, so max_element below
    // has something to point to.
    if (n > m) return std::nullopt;
    for (auto& cp : query) cp = fold(cp);

    // prev[j]: best score with the previous query character matched at j.
    std::vector<int> prev(m, kNone), cur(m, kNone);
    for (size_t j = 0; j < m; ++j)
        if (fold(cand[j]) == query[0]) prev[j] = kMatch + position_bonus(cand, j);
    for (size_t i = 1; i < n; ++i) {
        // Gaps cost one point per skipped character: track max(prev[k] + k).
        int best_with_gap = kNone;
        for (size_t j = 0; j < m; ++j) {
            cur[j] = kNone;
            // Position j - 1 is left out because a neighbouring match earns a bonus instead of a
            // gap; j - 2 is the nearest one that skips a character.
            if (j >= 2 && prev[j - 2] != kNone)
                best_with_gap = std::max(best_with_gap, prev[j - 2] + static_cast<int>(j - 2));
            // Must come after the gap update: positions that do not match still pass earlier
            // scores along to later ones.
            if (j == 0 || fold(cand[j]) != query[i]) continue;
            int best = kNone;
            if (prev[j - 1] != kNone) best = prev[j - 1] + kConsecutiveBonus;
            // Subtracting j - 1 from prev[k] + k leaves prev[k] less the characters skipped. For
            // "ab" in "acb", "a" scores 16 + 10 = 26, the gap makes it 25 and "b" adds 16, giving
            // 41; in "ab" the neighbours give 26 + 6 + 16 = 48.
            if (best_with_gap != kNone) best = std::max(best, best_with_gap - static_cast<int>(j - 1));
            if (best != kNone) cur[j] = best + kMatch + position_bonus(cand, j);
        }
        std::swap(prev, cur);
    }
    // The swap leaves the last finished row in prev, which also holds the only row when the query
    // has one character.
    int best = *std::max_element(prev.begin(), prev.end());
    if (best == kNone) return std::nullopt;
    return best;
}

std::vector<size_t> fuzzy_rank(std::string_view query, const std::vector<std::string>& items) {
    std::vector<std::pair<int, size_t>> scored;
    for (size_t i = 0; i < items.size(); ++i)
        if (auto s = fuzzy_score(query, items[i])) scored.emplace_back(*s, i);
    // A stable sort keeps equal scores in list order, so a blank query shows the items in their
    // original order.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<size_t> out;
    out.reserve(scored.size());
    for (const auto& s : scored) out.push_back(s.second);
    return out;
}

// ---------------------------------------------------------------- widths

size_t char_width(char32_t cp) {
    // Control characters take no cell here; printable() swaps them for a visible mark before text
    // is drawn.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
    // Combining marks, zero-width characters and variation selectors add no cell of their own.
    if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
        (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F) || (cp >= 0x200B && cp <= 0x200F) ||
        (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF)
        return 0;
    // East Asian wide and full-width characters, and many emoji, take two cells.
    if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) || (cp >= 0x3041 && cp <= 0x33FF) ||
        (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
        (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
        (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
        (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD))
        return 2;
    return 1;
}

size_t display_width(std::string_view text) {
    size_t w = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        // Skips escape sequences up to their final byte, so a styled line measures as it looks:
        // "hi" wrapped in colour codes is still 2 wide.
        if (text[pos] == '\x1b' && pos + 1 < text.size() && text[pos + 1] == '[') {
            pos += 2;
            while (pos < text.size() && !(text[pos] >= 0x40 && text[pos] <= 0x7E)) ++pos;
            // Steps over the final byte. For an unfinished sequence pos ends one past the size,
            // which the loop condition allows for.
            ++pos;
            continue;
        }
        w += char_width(next_code_point(text, pos));
    }
    return w;
}

std::string printable(std::string_view text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = next_code_point(text, pos);
        // A raw ESC or newline in an item would act on the terminal and upset the row count, and
        // direction controls would reorder the line. Each is replaced by U+FFFD. Styling must be
        // added afterwards, or its own ESC bytes would be replaced too.
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || is_bidi_control(cp)) cp = 0xFFFD;
        append_utf8(out, cp);
    }
    return out;
}

std::string truncate_to_width(std::string_view text, size_t width) {
    if (display_width(text) <= width) return std::string(text);
    // Also keeps width - 1 below from wrapping round.
    if (width == 0) return {};
    std::string out;
    size_t used = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = pos;
        char32_t cp = next_code_point(text, pos);
        size_t w = char_width(cp);
        // One cell is kept for the ellipsis: at width 5, "abcdefg" becomes "abcd" and the
        // ellipsis. A double-width character that would cross the limit is left out, so the result
        // can be a cell short.
        if (used + w > width - 1) break;
        used += w;
        out.append(text.substr(start, pos - start));
    }
    return out + "\xE2\x80\xA6";
}

// ---------------------------------------------------------------- drawing

std::string clear_frame(ScreenState& screen) {
    // Nothing is on screen, so there is nothing to erase; a second call in a row ends here as
    // well.
    if (screen.rows == 0) return {};
    std::string out = "\r";
    // Climbs from the row where the cursor was left to the frame's first row, then erases from
    // there to the end of the screen.
    if (screen.cursor_row > 0) out += "\x1b[" + std::to_string(screen.cursor_row) + "A";
    out += "\x1b[J";
    screen = {};
    return out;
}

std::string draw_frame(ScreenState& screen, const Frame& frame, size_t columns) {
    // Prevents a division by zero when the width is unknown.
    if (columns == 0) columns = 80;
    std::string out = clear_frame(screen);
    if (frame.lines.empty()) return out;
    std::vector<size_t> rows;
    for (size_t i = 0; i < frame.lines.size(); ++i) {
        out += frame.lines[i];
        // No line break follows the last line: the cursor must end on the frame's last row, as
        // end_row assumes.
        if (i + 1 < frame.lines.size()) out += "\r\n";
        size_t w = display_width(frame.lines[i]);
        // Rounds up to whole rows, because long lines wrap: 170 cells in 80 columns take (170 +
        // 79) / 80 = 3. An empty line still takes one.
        rows.push_back(w == 0 ? 1 : (w + columns - 1) / columns);
    }
    size_t total = 0;
    for (size_t r : rows) total += r;
    const size_t end_row = total - 1;

    size_t line = std::min(frame.cursor_line, frame.lines.size() - 1);
    size_t before = 0;
    for (size_t i = 0; i < line; ++i) before += rows[i];
    // The cursor column may lie past the first row of a wrapped line: column 85 at width 80 is row
    // 1, column 5.
    size_t row = frame.cursor_column / columns;
    size_t col = frame.cursor_column % columns;
    // A cursor just past a full row stays on that row's last column.
    if (row >= rows[line]) {
        // With 80 cells in 80 columns, column 80 divides to row 1, which this line does not have,
        // so the cursor goes to row 0, column 79.
        row = rows[line] - 1;
        col = columns - 1;
    }
    size_t target = before + row;
    // Writing left the cursor on end_row, so it moves up, back to the left edge and then right.
    // Zero moves are not sent, because terminals take a count of 0 as 1.
    if (end_row > target) out += "\x1b[" + std::to_string(end_row - target) + "A";
    out += "\r";
    if (col > 0) out += "\x1b[" + std::to_string(col) + "C";
    // The next clear_frame climbs by this target row, so it must match where the cursor really is.
    screen = {total, target};
    return out;
}

// ---------------------------------------------------------------- look

namespace {

const char* const kCheck = "\xE2\x9C\x94";    // heavy check mark
const char* const kPointer = "\xE2\x9D\xAF";  // heavy right-pointing angle
const char* const kArrow = "\xE2\x80\xBA";    // single right-pointing angle quotation mark
const char* const kDot = "\xC2\xB7";          // middle dot

std::string sgr(const Style& style, std::string_view code, std::string_view text) {
    return output::color::paint_if(style.color, text, code);
}

bool ends_with_mark(std::string_view text) {
    return !text.empty() && (text.back() == ':' || text.back() == '?');
}

// The asking line up to where the answer goes.
std::string head(const Style& style, const std::string& prompt) {
    std::string p = printable(prompt);
    // A prompt ending in ":" or "?" brings its own separator: "Name" is shown as "Name: ", but
    // "Name?" as "Name? ".
    if (!style.decorated) return p + (ends_with_mark(p) ? " " : ": ");
    std::string out = sgr(style, "33", "?") + " " + sgr(style, "1", p) + " ";
    if (!ends_with_mark(p)) out += sgr(style, "2", kArrow) + " ";
    return out;
}

// The line left on screen once the prompt is answered.
std::string answered(const Style& style, const std::string& prompt, const std::string& answer) {
    std::string p = printable(prompt);
    std::string a = printable(answer);
    if (!style.decorated) return p + (ends_with_mark(p) ? " " : ": ") + a;
    std::string out = sgr(style, "32", kCheck) + " " + sgr(style, "1", p) + " ";
    if (!ends_with_mark(p)) out += sgr(style, "2", kDot) + " ";
    return out + sgr(style, "32", a);
}

// How many list rows fit below the prompt line.
size_t list_height(size_t count, size_t rows) {
    // Holds back two rows, one of them for the prompt line, and shows at most 15 items: 24 rows
    // give 15, 10 rows give 8, and fewer than 3 still give 1.
    size_t room = rows >= 3 ? std::min<size_t>(rows - 2, 15) : 1;
    return std::min(count, room);
}

// Scrolls the window [top, top + height) so that `cursor` is inside it.
size_t scrolled_top(size_t top, size_t cursor, size_t height, size_t count) {
    if (height == 0) return 0;
    if (cursor < top) top = cursor;
    // Scrolls just far enough: with height 5 and top 0, cursor 7 gives 7 - 5 + 1 = 3, showing
    // items 3 to 7.
    if (cursor >= top + height) top = cursor - height + 1;
    // Pulls the window back so that it does not run past the end of the list. The subtraction
    // cannot wrap, because list_height() never exceeds count.
    if (top + height > count) top = count - height;
    return top;
}

std::string item_line(const Style& style, bool current, const std::string& body, size_t columns) {
    std::string marker = style.decorated ? std::string(kPointer) + " " : "> ";
    // The marker takes two cells and one stays free at the right edge, so that an item keeps to a
    // single row. The two spaces on other lines keep the text aligned as the marker moves.
    std::string text = truncate_to_width(body, columns > 3 ? columns - 3 : 1);
    if (!current) return "  " + text;
    return style.decorated ? sgr(style, "36", marker + text) : marker + text;
}

}  // namespace

// ---------------------------------------------------------------- text input

Outcome TextInput::apply(const Key& key) {
    if (key.kind == KeyKind::Interrupt) return Outcome::Interrupted;
    if (key.kind == KeyKind::Enter) return editor_.empty() ? Outcome::Pending : Outcome::Answered;
    // Escape gets here too and the editor ignores it, so this prompt cannot be cancelled.
    editor_.apply(key);
    return Outcome::Pending;
}

Frame TextInput::frame(const Style& style) const {
    std::string h = head(style, prompt_);
    // The column covers the head and the text before the cursor: after "Name: " and two narrow
    // letters it is 6 + 2 = 8.
    return {{h + printable(editor_.text())}, 0, display_width(h) + editor_.cursor_width()};
}

std::string TextInput::summary(const Style& style) const { return answered(style, prompt_, editor_.text()); }

// ---------------------------------------------------------------- yes/no

Outcome YesNo::apply(const Key& key) {
    switch (key.kind) {
        case KeyKind::Interrupt: return Outcome::Interrupted;
        // answer_ is set before Answered is returned, because summary() reads it afterwards.
        case KeyKind::Enter: answer_ = default_yes_; return Outcome::Answered;
        case KeyKind::Char:
            if (key.ch == 'y' || key.ch == 'Y') {
                answer_ = true;
                return Outcome::Answered;
            }
            if (key.ch == 'n' || key.ch == 'N') {
                answer_ = false;
                return Outcome::Answered;
            }
            return Outcome::Pending;
        default: return Outcome::Pending;
    }
}

Frame YesNo::frame(const Style& style) const {
    std::string p = printable(prompt_);
    std::string hint = default_yes_ ? "(Y/n)" : "(y/N)";
    std::string line = style.decorated ? sgr(style, "33", "?") + " " + sgr(style, "1", p) + " " + sgr(style, "2", hint) + " "
                                       : p + " " + hint + " ";
    return {{line}, 0, display_width(line)};
}

std::string YesNo::summary(const Style& style) const { return answered(style, prompt_, answer_ ? "yes" : "no"); }

// ---------------------------------------------------------------- picker

Picker::Picker(std::string prompt, std::vector<std::string> items, size_t initial, bool fuzzy)
    : prompt_(std::move(prompt)), items_(std::move(items)), fuzzy_(fuzzy) {
    // shown_ maps list positions to indexes in items_, and cursor_ is a position in shown_. Both
    // agree at first, so `initial` can be used directly; one out of range falls back to the first
    // item.
    for (size_t i = 0; i < items_.size(); ++i) shown_.push_back(i);
    cursor_ = initial < items_.size() ? initial : 0;
}

std::optional<size_t> Picker::highlighted() const {
    // Happens when a filter matches nothing; cursor_ then points at no item.
    if (shown_.empty()) return std::nullopt;
    return shown_[cursor_];
}

// The order of the list changes with the query, so old positions would mean other items; highlight
// and scrolling go back to the best match.
void Picker::refilter() {
    shown_ = fuzzy_rank(query_.text(), items_);
    cursor_ = 0;
    top_ = 0;
}

void Picker::move(long delta, bool wrap) {
    if (shown_.empty()) return;
    long n = static_cast<long>(shown_.size());
    long next = static_cast<long>(cursor_) + delta;
    // The extra + n is needed because % keeps the sign in C++: Up from the first of 5 items gives
    // ((-1 % 5) + 5) % 5 = 4, the last one.
    if (wrap) next = ((next % n) + n) % n;
    else next = std::clamp(next, 0L, n - 1);
    cursor_ = static_cast<size_t>(next);
}

Outcome Picker::apply(const Key& key) {
    switch (key.kind) {
        case KeyKind::Interrupt: return Outcome::Interrupted;
        case KeyKind::Escape: return Outcome::Cancelled;
        // With no matches there is nothing to choose, so Enter is ignored.
        case KeyKind::Enter: return shown_.empty() ? Outcome::Pending : Outcome::Answered;
        case KeyKind::Up: move(-1, true); return Outcome::Pending;
        case KeyKind::Down: move(1, true); return Outcome::Pending;
        case KeyKind::PageUp: move(-10, false); return Outcome::Pending;
        case KeyKind::PageDown: move(10, false); return Outcome::Pending;
        default: break;
    }
    // With a filter, Home and End move within the query; without one they move within the list, by
    // a step of its whole length that move() clamps to either end.
    if (fuzzy_) {
        std::string before = query_.text();
        query_.apply(key);
        // Refilters only when the text changed, so moving the cursor within the query keeps the
        // highlighted item.
        if (query_.text() != before) refilter();
    } else if (key.kind == KeyKind::Home) {
        move(-static_cast<long>(shown_.size()), false);
    } else if (key.kind == KeyKind::End) {
        move(static_cast<long>(shown_.size()), false);
    }
    return Outcome::Pending;
}

Frame Picker::frame(const Style& style, size_t columns, size_t rows) const {
    Frame f;
    std::string h = head(style, prompt_);
    if (fuzzy_) {
        f.lines.push_back(h + printable(query_.text()));
        f.cursor_column = display_width(h) + query_.cursor_width();
    } else {
        f.lines.push_back(h);
        f.cursor_column = display_width(h);
    }
    if (shown_.empty()) {
        f.lines.push_back(style.decorated ? sgr(style, "2", "  no matches") : "  no matches");
        return f;
    }
    size_t height = list_height(shown_.size(), rows);
    // top_ is carried over from the previous frame, so the list scrolls only when the highlight
    // leaves the window or the window no longer fits the list.
    top_ = scrolled_top(top_, cursor_, height, shown_.size());
    for (size_t i = top_; i < top_ + height; ++i)
        f.lines.push_back(item_line(style, i == cursor_, printable(items_[shown_[i]]), columns));
    return f;
}

std::string Picker::summary(const Style& style) const {
    auto h = highlighted();
    return answered(style, prompt_, h ? items_[*h] : std::string());
}

// ---------------------------------------------------------------- multiple

MultiPicker::MultiPicker(std::string prompt, std::vector<std::string> items, std::vector<bool> checked)
    : prompt_(std::move(prompt)), items_(std::move(items)), checked_(std::move(checked)) {
    // A short list is filled up with unticked entries and a long one is cut, so checked_ can be
    // indexed by item.
    checked_.resize(items_.size(), false);
}

Outcome MultiPicker::apply(const Key& key) {
    const size_t n = items_.size();
    switch (key.kind) {
        case KeyKind::Interrupt: return Outcome::Interrupted;
        case KeyKind::Escape: return Outcome::Cancelled;
        case KeyKind::Enter: return Outcome::Answered;
        case KeyKind::Up:
            // Adding n before taking 1 keeps the unsigned value from wrapping: from 0 with 5 items
            // it gives 4. The test on n avoids a remainder by zero.
            if (n) cursor_ = (cursor_ + n - 1) % n;
            break;
        case KeyKind::Down:
            if (n) cursor_ = (cursor_ + 1) % n;
            break;
        case KeyKind::Home: cursor_ = 0; break;
        case KeyKind::End: cursor_ = n ? n - 1 : 0; break;
        // Paging stops at the ends instead of wrapping; the comparison comes first because the
        // subtraction is unsigned.
        case KeyKind::PageUp: cursor_ = cursor_ >= 10 ? cursor_ - 10 : 0; break;
        case KeyKind::PageDown: cursor_ = n ? std::min(cursor_ + 10, n - 1) : 0; break;
        case KeyKind::Char:
            if (key.ch == ' ' && n) checked_[cursor_] = !checked_[cursor_];
            break;
        default: break;
    }
    return Outcome::Pending;
}

Frame MultiPicker::frame(const Style& style, size_t columns, size_t rows) const {
    Frame f;
    std::string h = head(style, prompt_);
    std::string hint = "(space to tick, enter to confirm)";
    f.lines.push_back(h + (style.decorated ? sgr(style, "2", hint) : hint));
    // Measured on the styled line, which works because display_width skips the colour codes.
    f.cursor_column = display_width(f.lines.front());
    size_t height = list_height(items_.size(), rows);
    top_ = scrolled_top(top_, cursor_, height, items_.size());
    for (size_t i = top_; i < top_ + height; ++i) {
        std::string box = checked_[i] ? "[x] " : "[ ] ";
        f.lines.push_back(item_line(style, i == cursor_, box + printable(items_[i]), columns));
    }
    return f;
}

std::vector<size_t> MultiPicker::answer() const {
    std::vector<size_t> out;
    // Walks the list instead of recording ticks as they happen, so the indexes come out ascending
    // whatever the order of ticking.
    for (size_t i = 0; i < items_.size(); ++i)
        if (checked_[i]) out.push_back(i);
    return out;
}

std::string MultiPicker::summary(const Style& style) const {
    std::string joined;
    // With nothing ticked the joined text stays empty, and the summary shows the prompt with no
    // answer after it.
    for (size_t i : answer()) {
        if (!joined.empty()) joined += ", ";
        joined += items_[i];
    }
    return answered(style, prompt_, joined);
}

}  // namespace cli::sys::console
