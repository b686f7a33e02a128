// The terminal-free half of the console prompts: key decoding, the line
// editor, fuzzy ranking, the prompt state machines and frame drawing.
#include <gtest/gtest.h>

#include "sys/console_model.hpp"
#include "sys/text.hpp"

namespace console = cli::sys::console;
using console::Key;
using console::KeyKind;
using console::Outcome;

namespace {

Key k(KeyKind kind) { return Key{kind, 0}; }
Key ch(char32_t c) { return Key{KeyKind::Char, c}; }

// Plays a whole byte string into any model whose apply takes a Key and returns an Outcome. The
// model keeps its state between calls, so a test can feed it in steps and look at it in between.
// With no bytes the result is Pending.
template <class Model>
Outcome feed(Model& model, std::string_view bytes) {
    Outcome last = Outcome::Pending;
    for (const Key& key : console::decode_keys(bytes)) {
        last = model.apply(key);
        // Keys after the deciding one are dropped. Without this stop a later key would reach a
        // finished model and replace the outcome being tested.
        if (last != Outcome::Pending) break;
    }
    return last;
}

}  // namespace

TEST(ConsoleKeys, DecodesWhatTerminalsSend) {
    struct Row {
        std::string bytes;
        std::vector<Key> keys;
    };
    // A hex escape in a C++ literal swallows every hex digit after it, so a letter from a to f
    // can't directly follow one in a new row. The text rows expect code points, not bytes: E2 82
    // AC carries the bits 0x2000, 0x80 and 0x2C, which add up to 0x20AC.
    const std::vector<Row> rows = {
        {"a", {ch('a')}},
        {"\r", {k(KeyKind::Enter)}},
        {"\n", {k(KeyKind::Enter)}},
        {"\x7f", {k(KeyKind::Backspace)}},
        {"\x03", {k(KeyKind::Interrupt)}},
        {"\x1b", {k(KeyKind::Escape)}},
        {"\x1b[A\x1b[B\x1b[C\x1b[D", {k(KeyKind::Up), k(KeyKind::Down), k(KeyKind::Right), k(KeyKind::Left)}},
        {"\x1bOA\x1bOB", {k(KeyKind::Up), k(KeyKind::Down)}},
        {"\x1b[H\x1b[F\x1b[1~\x1b[4~", {k(KeyKind::Home), k(KeyKind::End), k(KeyKind::Home), k(KeyKind::End)}},
        {"\x1b[3~\x1b[5~\x1b[6~", {k(KeyKind::Delete), k(KeyKind::PageUp), k(KeyKind::PageDown)}},
        // Modified arrows still move.
        {"\x1b[1;5A", {k(KeyKind::Up)}},
        // Escape then a key typed quickly: both keys, the letter not lost.
        {"\x1bx", {k(KeyKind::Escape), ch('x')}},
        {"\x1b\x1b", {k(KeyKind::Escape), k(KeyKind::Escape)}},
        // A Ctrl-C inside a broken sequence is still an interrupt.
        {"\x1b[1\x03", {k(KeyKind::Ignored), k(KeyKind::Interrupt)}},
        // Nor does a control key after a stray "ESC O" vanish into it.
        {"\x1bO\x03", {k(KeyKind::Ignored), k(KeyKind::Interrupt)}},
        {"\x1bO\x1b", {k(KeyKind::Ignored), k(KeyKind::Escape)}},
        {"\x1bO\x7f\r", {k(KeyKind::Ignored), k(KeyKind::Backspace), k(KeyKind::Enter)}},
        // UTF-8: whole characters; invalid bytes never become text.
        {"\xc3\xa9", {ch(0xE9)}},
        {"\xe2\x82\xac", {ch(0x20AC)}},
        {"\xf0\x9f\x98\x80", {ch(0x1F600)}},
        {"\xff", {k(KeyKind::Ignored)}},
        {"\xc3(", {k(KeyKind::Ignored), ch('(')}},
        {"\xc2\x85", {k(KeyKind::Ignored)}},  // C1 control
        {"\t\x01\x05", {k(KeyKind::Ignored), k(KeyKind::Home), k(KeyKind::End)}},
    };
    // PrintToString shows control bytes as escapes, so a failure message doesn't send raw
    // sequences to the terminal.
    for (const auto& row : rows) EXPECT_EQ(console::decode_keys(row.bytes), row.keys) << testing::PrintToString(row.bytes);
}

// Zero consumed bytes means "read more first". The second argument says that no more will come,
// and then the decoder must consume something, or a caller looping over the buffer would never get
// to its end.
TEST(ConsoleKeys, WaitsForTheRestOfASequence) {
    for (std::string partial : {"\x1b", "\x1b[", "\x1b[1;5", "\x1bO", "\xe2\x82"}) {
        EXPECT_EQ(console::decode_key(partial, false).consumed, 0u) << testing::PrintToString(partial);
        auto forced = console::decode_key(partial, true);
        EXPECT_GT(forced.consumed, 0u);
        // Half a sequence must not turn into typed text, whether it is a cut-off escape or the
        // first two bytes of a three-byte character.
        EXPECT_NE(forced.key.kind, KeyKind::Char);
    }
    // A lone ESC byte is both the Escape key and the start of an arrow key, so only the forced
    // call can settle it.
    EXPECT_EQ(console::decode_key("\x1b", true).key, k(KeyKind::Escape));
}

TEST(ConsoleLineEditor, EditsAtTheCursor) {
    struct Row {
        std::string bytes;
        std::string text;
        size_t cursor_width;
    };
    // The width counts the columns left of the cursor. In "abc", Left, Left, "X" the cursor goes
    // from 3 to 1, X lands after the a, and the cursor ends at 2. Byte 0x17 erases the blanks
    // before the cursor and then the word before them, 0x15 erases back to the start of the line,
    // and 0x0b erases from the cursor to the end.
    const std::vector<Row> rows = {
        {"abc", "abc", 3},
        {"abc\x7f", "ab", 2},
        {"abc\x1b[D\x1b[DX", "aXbc", 2},
        {"abc\x01X", "Xabc", 1},
        {"abc\x1b[D\x1b[D\x1b[3~", "ac", 1},
        {"\x7f\x1b[3~\x1b[D", "", 0},  // nothing to erase or move over
        {"one two  \x17", "one ", 4},
        {"one two\x1b[D\x1b[D\x1b[D\x15", "two", 0},
        {"one two\x01\x1b[C\x0b", "o", 1},
        {"\xe6\x97\xa5x", "\xe6\x97\xa5x", 3},  // a wide character takes two columns
    };
    for (const auto& row : rows) {
        console::LineEditor editor;
        for (const Key& key : console::decode_keys(row.bytes)) editor.apply(key);
        EXPECT_EQ(editor.text(), row.text) << testing::PrintToString(row.bytes);
        EXPECT_EQ(editor.cursor_width(), row.cursor_width) << testing::PrintToString(row.bytes);
    }
}

// The letters of the query must occur in order but may have gaps: "ws1" matches by skipping the
// underscore. "acmee" fails because each query letter needs its own letter in the item, and "Acme"
// has a single e.
TEST(ConsoleFuzzy, MatchesInOrderIgnoringCase) {
    EXPECT_TRUE(console::fuzzy_score("acm", "Acme  (ws_1)"));
    EXPECT_TRUE(console::fuzzy_score("ACME WS", "Acme  (ws_1)"));
    EXPECT_TRUE(console::fuzzy_score("ws1", "Acme  (ws_1)"));
    EXPECT_TRUE(console::fuzzy_score("", "anything"));
    EXPECT_FALSE(console::fuzzy_score("mca", "Acme"));
    EXPECT_FALSE(console::fuzzy_score("acmee", "Acme"));
    EXPECT_FALSE(console::fuzzy_score("x", ""));
}

// The ranking holds indexes into the given list, best first, with items that don't match left out.
TEST(ConsoleFuzzy, RanksCloseMatchesFirstAndKeepsOrderOnTies) {
    const std::vector<std::string> items = {"Beta Corp  (ws_b)", "Staging backend  (ws_s)", "backend  (ws_x)",
                                            "Acme  (ws_a)"};
    // A match at the very start beats one at a later word start.
    EXPECT_EQ(console::fuzzy_rank("back", items), (std::vector<size_t>{2, 1}));
    EXPECT_EQ(console::fuzzy_rank("ws_a", items), (std::vector<size_t>{3}));
    auto bc = console::fuzzy_rank("bc", items);
    ASSERT_FALSE(bc.empty());
    // "backend" also matches and even starts with b, but its c is inside the word, so two word
    // starts outrank it. Only the front is checked, which leaves the order of the others open.
    EXPECT_EQ(bc.front(), 0u);  // B-eta C-orp: two word starts
    EXPECT_EQ(console::fuzzy_rank("", items), (std::vector<size_t>{0, 1, 2, 3}));
    EXPECT_EQ(console::fuzzy_rank("zzz", items), (std::vector<size_t>{}));
    // A prefix beats the same letters further in.
    EXPECT_EQ(console::fuzzy_rank("app", {"my-app", "app-one"}), (std::vector<size_t>{1, 0}));
}

TEST(ConsolePicker, FiltersMovesAndPicks) {
    // One picker goes through the whole test, so each feed continues from the query and highlight
    // the last one left.
    console::Picker picker("Workspace", {"Acme  (ws_1)", "Beta  (ws_2)", "Gamma  (ws_3)"}, 0, true);
    EXPECT_EQ(picker.highlighted(), 0u);
    EXPECT_EQ(feed(picker, "\x1b[B\x1b[B"), Outcome::Pending);
    EXPECT_EQ(picker.highlighted(), 2u);
    EXPECT_EQ(feed(picker, "\x1b[B"), Outcome::Pending);  // wraps round
    EXPECT_EQ(picker.highlighted(), 0u);
    EXPECT_EQ(feed(picker, "\x1b[A"), Outcome::Pending);
    EXPECT_EQ(picker.highlighted(), 2u);

    // Typing filters and puts the best match first.
    EXPECT_EQ(feed(picker, "bet"), Outcome::Pending);
    EXPECT_EQ(picker.shown(), (std::vector<size_t>{1}));
    // The highlight is reported as an index into the original items, not as a row of the filtered
    // list, where this item would be 0.
    EXPECT_EQ(picker.highlighted(), 1u);
    // Nothing matches: Enter picks nothing.
    EXPECT_EQ(feed(picker, "zz\r"), Outcome::Pending);
    EXPECT_FALSE(picker.highlighted());
    // The query is "betzz" by now, so it takes five backspaces to empty it and bring all three
    // items back.
    EXPECT_EQ(feed(picker, "\x7f\x7f\x7f\x7f\x7f"), Outcome::Pending);
    EXPECT_EQ(picker.shown().size(), 3u);
    EXPECT_EQ(feed(picker, "gam\r"), Outcome::Answered);
    EXPECT_EQ(picker.answer(), 2u);
}

TEST(ConsolePicker, EndsOnEscapeAndCtrlC) {
    const std::vector<std::string> items = {"one", "two"};
    struct Row {
        bool fuzzy;
        std::string bytes;
        Outcome outcome;
    };
    for (const Row& row : std::vector<Row>{{true, "\x1b", Outcome::Cancelled},
                                            {false, "\x1b", Outcome::Cancelled},
                                            {true, "tw\x03", Outcome::Interrupted},
                                            {false, "\x1b[B\x03", Outcome::Interrupted},
                                            {false, "\x1b[B\r", Outcome::Answered}}) {
        console::Picker picker("Pick", items, 0, row.fuzzy);
        EXPECT_EQ(feed(picker, row.bytes), row.outcome) << testing::PrintToString(row.bytes);
    }
    // Letters do not filter a plain select.
    console::Picker plain("Pick", items, 1, false);
    // Item 1 is highlighted from the start. Had the letters filtered, "one" would have left item 0
    // alone and Enter would have answered 0.
    EXPECT_EQ(feed(plain, "one\r"), Outcome::Answered);
    EXPECT_EQ(plain.answer(), 1u);
}

TEST(ConsolePicker, InitialSelectionAndScrolling) {
    std::vector<std::string> items;
    for (int i = 0; i < 40; ++i) items.push_back("item " + std::to_string(i));
    console::Picker picker("Pick", items, 30, false);
    EXPECT_EQ(picker.highlighted(), 30u);
    console::Style plain{false, false};
    // A 10-row terminal shows the prompt and 8 items, the highlighted one among them.
    auto frame = picker.frame(plain, 80, 10);
    // Nine lines on ten rows: the prompt, eight items and one row left free.
    ASSERT_EQ(frame.lines.size(), 9u);
    EXPECT_NE(std::find(frame.lines.begin(), frame.lines.end(), "> item 30"), frame.lines.end());
    feed(picker, "\x1b[A\x1b[A\x1b[A\x1b[A\x1b[A\x1b[A\x1b[A\x1b[A\x1b[A\x1b[A");
    frame = picker.frame(plain, 80, 10);
    // Ten steps up lead from item 30 to item 20. A window of eight that held item 30 can't have
    // started above item 23, so the list had to scroll, and the highlighted item is now its top
    // row, just below the prompt.
    EXPECT_EQ(frame.lines[1], "> item 20");
    // An initial index past the end starts at the first item.
    EXPECT_EQ(console::Picker("Pick", {"a"}, 5, true).highlighted(), 0u);
}

TEST(ConsolePicker, DrawsLabelsSafelyAndWithinTheWidth) {
    console::Picker picker("Workspace  (search by name or id)", {"Evil\x1b[2J name", std::string(200, 'x')}, 0, true);
    console::Style plain{false, false};
    auto frame = picker.frame(plain, 40, 24);
    ASSERT_EQ(frame.lines.size(), 3u);
    EXPECT_EQ(frame.lines[0], "Workspace  (search by name or id): ");
    // The escape byte becomes U+FFFD, written EF BF BD in UTF-8. What is left, "[2J", is harmless
    // text, where the full sequence would clear the screen.
    EXPECT_EQ(frame.lines[1], "> Evil\xEF\xBF\xBD[2J name");
    // The limit is one column less than the terminal's 40, so the label never fills the last
    // column.
    EXPECT_LE(console::display_width(frame.lines[2]), 39u);
    EXPECT_EQ(frame.cursor_column, console::display_width(frame.lines[0]));
    EXPECT_EQ(picker.summary(plain), "Workspace  (search by name or id): Evil\xEF\xBF\xBD[2J name");

    // The coloured look marks the prompt and the highlighted item; plain has no escapes at all.
    console::Style colored{true, true};
    auto colored_frame = picker.frame(colored, 40, 24);
    EXPECT_NE(colored_frame.lines[0].find("\x1b["), std::string::npos);
    EXPECT_NE(colored_frame.lines[1].find("\x1b[36m"), std::string::npos);
    // This checks the plain frame drawn earlier from the same picker, which shows that the escapes
    // come from the style and not from the picker's state.
    for (const auto& line : frame.lines) EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

TEST(ConsoleTextInput, NeedsSomethingTypedAndKeepsBlanks) {
    console::TextInput input("Name:");
    EXPECT_EQ(feed(input, "\r"), Outcome::Pending);  // an empty line asks again
    // Pending here means that Escape leaves the prompt open, unlike in the pickers, where it
    // cancels.
    EXPECT_EQ(feed(input, "\x1b"), Outcome::Pending);  // no cancel
    EXPECT_EQ(feed(input, "  a b \r"), Outcome::Answered);
    EXPECT_EQ(input.answer(), "  a b ");
    console::TextInput interrupted("Name:");
    EXPECT_EQ(feed(interrupted, "ab\x03"), Outcome::Interrupted);

    console::Style plain{false, false};
    console::TextInput confirm("Type `routes delete` to confirm this destructive operation");
    feed(confirm, "rou");
    auto frame = confirm.frame(plain);
    // The prompt was given without a colon, and the frame adds ": " before the typed text. The
    // cursor stands right after that text, so its column equals the width of the line.
    EXPECT_EQ(frame.lines, (std::vector<std::string>{"Type `routes delete` to confirm this destructive operation: rou"}));
    EXPECT_EQ(frame.cursor_column, console::display_width(frame.lines[0]));
}

TEST(ConsoleYesNo, AnswersAtOnceOrTakesTheDefault) {
    struct Row {
        bool default_yes;
        std::string bytes;
        Outcome outcome;
        bool answer;
    };
    // A y or n in either case answers without Enter, and Enter alone takes the default. In
    // "\x1bqY" Escape and q leave the question pending, so Y still gets to decide.
    for (const Row& row : std::vector<Row>{{false, "\r", Outcome::Answered, false},
                                            {true, "\r", Outcome::Answered, true},
                                            {false, "y", Outcome::Answered, true},
                                            {true, "N", Outcome::Answered, false},
                                            {false, "\x1bqY", Outcome::Answered, true},
                                            {false, "\x03", Outcome::Interrupted, false}}) {
        console::YesNo question("Continue and destroy this add-on?", row.default_yes);
        EXPECT_EQ(feed(question, row.bytes), row.outcome) << testing::PrintToString(row.bytes);
        // An interrupted question has no answer to compare, so the last field of that row is only
        // a filler.
        if (row.outcome == Outcome::Answered) {
            EXPECT_EQ(question.answer(), row.answer);
        }
    }
    console::YesNo question("Continue?", false);
    // The capital letter in the hint shows which answer Enter will give.
    EXPECT_EQ(question.frame(console::Style{false, false}).lines[0], "Continue? (y/N) ");
}

TEST(ConsoleMultiPicker, TicksAndConfirms) {
    console::MultiPicker picker("Select local databases to import", {"a", "b", "c"}, {false, true, false});
    EXPECT_EQ(picker.answer(), (std::vector<size_t>{1}));
    // Starting with b ticked and the highlight on a: space ticks a, Down and space untick b, Down
    // and space tick c. Three steps up go to b, to a and round to c, where the frame below shows
    // the marker.
    EXPECT_EQ(feed(picker, " \x1b[B \x1b[B \x1b[A\x1b[A\x1b[A\r"), Outcome::Answered);
    EXPECT_EQ(picker.answer(), (std::vector<size_t>{0, 2}));  // list order, whatever the ticking order
    console::MultiPicker cancelled("Pick", {"a"}, {});
    EXPECT_EQ(feed(cancelled, " \x1b"), Outcome::Cancelled);
    auto frame = picker.frame(console::Style{false, false}, 80, 24);
    EXPECT_EQ(frame.lines[1], "  [x] a");
    EXPECT_EQ(frame.lines[3], "> [x] c");
}

TEST(ConsoleDrawing, RedrawsOverThePreviousFrame) {
    console::ScreenState screen;
    // First frame: three lines, cursor on the first line at column 5.
    std::string first = console::draw_frame(screen, {{"? abc", "  one", "  two"}, 0, 5}, 80);
    EXPECT_EQ(first, "? abc\r\n  one\r\n  two\x1b[2A\r\x1b[5C");
    EXPECT_EQ(screen.rows, 3u);
    EXPECT_EQ(screen.cursor_row, 0u);
    // Second frame: erase from the frame's first row, then draw.
    std::string second = console::draw_frame(screen, {{"? ab", "  one"}, 0, 4}, 80);
    // The cursor was left on row 0, so no upward move comes first. Erasing to the end of the
    // screen also removes the old third line, which the shorter frame would not cover.
    EXPECT_EQ(second, "\r\x1b[J? ab\r\n  one\x1b[1A\r\x1b[4C");
    // A line longer than the terminal wraps onto a second row.
    console::ScreenState wrapped;
    std::string long_line(25, 'x');
    // 25 characters at 20 columns take rows of 20 and 5, so column 25 puts the cursor on the
    // second row. Counting lines instead of rows would leave the first row behind when clearing.
    console::draw_frame(wrapped, {{long_line}, 0, 25}, 20);
    EXPECT_EQ(wrapped.rows, 2u);
    EXPECT_EQ(wrapped.cursor_row, 1u);
    EXPECT_EQ(console::clear_frame(wrapped), "\r\x1b[1A\x1b[J");
    // Clearing also resets the state, so a second call writes nothing and can't erase output above
    // the prompt.
    EXPECT_EQ(console::clear_frame(wrapped), "");
}

TEST(ConsoleText, WidthsAndTruncation) {
    EXPECT_EQ(console::display_width("\x1b[36mabc\x1b[0m"), 3u);
    EXPECT_EQ(console::display_width("e\xcc\x81"), 1u);  // e + combining acute
    EXPECT_EQ(console::display_width("\xe6\x97\xa5\xe6\x9c\xac"), 4u);
    EXPECT_EQ(console::truncate_to_width("abcdef", 4), "abc\xE2\x80\xA6");
    EXPECT_EQ(console::truncate_to_width("abcd", 4), "abcd");
    // The ellipsis takes one column and the first character two, which fills the limit of 3. A
    // wide character is dropped whole, never split.
    EXPECT_EQ(console::truncate_to_width("\xe6\x97\xa5\xe6\x9c\xac", 3), "\xe6\x97\xa5\xE2\x80\xA6");
    // Each bad byte gets its own replacement mark. The literal is split before b because b is a
    // hex digit and would be read as part of the escape.
    EXPECT_EQ(console::printable("a\tb\x7f\xff"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
    // Every bidirectional control is replaced; its neighbours are ordinary text.
    for (char32_t cp : {0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069}) {
        std::string bidi;
        cli::sys::append_utf8(bidi, cp);
        EXPECT_EQ(console::printable("a" + bidi + "b"), "a\uFFFDb") << std::hex << static_cast<unsigned>(cp);
    }
    // These four code points sit just outside the ranges 202A to 202E and 2066 to 2069, so a range
    // check that is off by one fails here.
    EXPECT_EQ(console::printable("\u2029\u202F\u2065\u206A"), "\u2029\u202F\u2065\u206A");
}
