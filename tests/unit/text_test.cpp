// Unicode trimming and UTF-8 handling used by every value check.
#include <gtest/gtest.h>

#include "sys/text.hpp"

namespace {

using namespace cli::sys;

// White space is recognised by whole code points, so the two bytes of NBSP and the three of the
// ideographic space each go as one unit. The inputs are split into adjacent literals where a hex
// digit follows an escape: "\x0Ba" would be read as one escape, not as a vertical tab and the
// letter a.
TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  abc \t\n", "abc"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},       // NBSP, ideographic space
        {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero-width space is not White_Space
        {"\x0B" "a\x0C", "a"},                 // vertical tab and form feed are
        {"\xC2\x85" "a\xE2\x80\xA8", "a"},     // NEL, line separator
        {"a b", "a b"},
        {"\xff  ", "\xff"},                    // invalid bytes stay
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
    // A string counts as blank when trimming would leave nothing; here U+2003 stands between two
    // ASCII spaces.
    EXPECT_TRUE(is_blank(" \xE2\x80\x83 "));
    // An absent value and one holding only white space are treated alike: neither has text.
    EXPECT_FALSE(has_text(std::nullopt));
    EXPECT_FALSE(has_text(std::string("\t")));
    EXPECT_EQ(trimmed_nonblank(std::string(" x ")), "x");
    // A run of white space is one separator, so the two spaces after "read" and the one at the end
    // add no empty elements.
    EXPECT_EQ(split_white_space("read  write\xE2\x80\x83" "admin "), (std::vector<std::string>{"read", "write", "admin"}));
}

TEST(Text, Utf8ValidityAndLossyDecoding) {
    // One valid sequence of each length beyond ASCII: two, three and four bytes.
    EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"));
    // In order: a byte that can never start a sequence, a lead byte alone, an overlong slash, the
    // surrogate U+D800, U+110000 just past the last code point, and a three-byte sequence cut one
    // byte short.
    for (std::string bad : {"\xff", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x9C"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    // Each byte of the cut sequence gets its own U+FFFD, so two bytes in give two replacements and
    // not one for the whole.
    EXPECT_EQ(lossy_utf8("\xE2\x9C"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Text, JsonDumpNeverThrows) {
    cli::JsonValue v = {{"k", std::string("a\xff")}};
    // The invalid byte is replaced inside the string value, so one bad byte from outside costs a
    // character and not the whole output.
    EXPECT_EQ(dump_json(v), "{\"k\":\"a\xEF\xBF\xBD\"}");
    // Keys come out sorted, a before b although b was given first, and the empty object stays on
    // one line even when indenting.
    EXPECT_EQ(dump_json(cli::JsonValue{{"b", {1, 2}}, {"a", cli::JsonValue::object()}}, 2),
              "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ]\n}");
}

// ESC followed by an opening bracket starts a sequence that is dropped as a whole. ESC followed by
// another byte loses only itself, which is why the b after it survives in the second row.
TEST(Text, TerminalEscapesAreRemoved) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\x1b[32mok\x1b[0m done", "ok done"},
        {"a\x1b" "b", "ab"},
        {"50%\x1b[", "50%"},
        {"50%\x1b[12;3", "50%"},              // unfinished: the rest goes
        {"x\x1b", "x"},                         // ESC at the end
        {"\x1b\x1b[1mbold", "bold"},            // a second ESC starts again
        {"\x1b[38;5;208m\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"[1m] and m", "[1m] and m"},           // no ESC, nothing removed
    };
    for (const auto& c : cases) EXPECT_EQ(strip_terminal_escapes(c.in), c.out) << c.in;
}

// A sequence runs over parameter and intermediate bytes to its final byte
// (0x40-0x7E); whatever comes after is text, whatever the final byte was.
TEST(Text, ControlSequencesEndAtTheirFinalByte) {
    // A byte that can't belong to a sequence ends it without being swallowed: in "\x1b[12\x07bell"
    // the ESC, the bracket and 12 go, while BEL and the text stay. A space does belong, as an
    // intermediate byte, so "\x1b[2 q" goes whole and the trailing space of "keep\x1b[1;2 " is
    // lost with the rest.
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"final tilde", "\x1b[1~important detail", "important detail"},
        {"bracketed paste", "\x1b[200~pasted\x1b[201~ words", "pasted words"},
        {"final at sign", "\x1b[2@inserted", "inserted"},
        {"final backtick", "\x1b[5`col", "col"},
        {"private mode, letter", "\x1b[?2004hready", "ready"},
        {"intermediate byte", "\x1b[2 qcursor", "cursor"},
        {"no parameters", "\x1b[~x", "x"},
        {"cut by BEL", "\x1b[12\x07" "bell", "\x07" "bell"},
        {"cut by line feed", "\x1b[1;2\nnext", "\nnext"},
        {"cut by UTF-8", "\x1b[3\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"cut by DEL", "\x1b[1\x7fzap", "\x7fzap"},
        {"cut by ESC, which starts anew", "\x1b[12\x1b[1mbold", "bold"},
        {"never ends", "keep\x1b[1;2 ", "keep"},
        {"several on a line", "\x1b[1~a; \x1b[200~b; \x1b[?2004hc", "a; b; c"},
    };
    for (const auto& c : cases) {
        const std::string got = strip_terminal_escapes(c.in);
        EXPECT_EQ(got, c.out) << c.name;
        // Checked apart from the expected text, so that a row written with a leftover ESC in its
        // output would fail too.
        EXPECT_EQ(got.find('\x1b'), std::string::npos) << c.name;
    }
}

TEST(Text, PlatformTextLosesEveryControlButTab) {
    // C1 controls are matched as code points. In "a\xC2\x9B31mb" only the two bytes of U+009B go
    // and 31mb stays as text, while a bare 0x9B is invalid UTF-8 and becomes U+FFFD. The NUL row
    // gives its length, 5, because a plain literal would end at the NUL. In the window title only
    // ESC and BEL are controls, so the printable part between them remains.
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"CSI sequence", "\x1b[31mred\x1b[0m", "red"},
        {"unfinished CSI", "ok\x1b[31", "ok"},
        {"lone ESC", "a\x1b" "b", "ab"},
        {"BEL", "ding\x07!", "ding!"},
        {"CR", "over\rwrite", "overwrite"},
        {"line feed and NUL", std::string("a\nb\0c", 5), "abc"},
        {"DEL", "x\x7fy", "xy"},
        {"U+009B as UTF-8", "a\xC2\x9B" "31mb", "a31mb"},
        {"U+0085 and U+009F", "\xC2\x85z\xC2\x9F", "z"},
        {"tab kept", "col\tcol", "col\tcol"},
        {"U+00A0 and U+2028 kept", "\xC2\xA0\xE2\x80\xA8", "\xC2\xA0\xE2\x80\xA8"},
        {"invalid byte 0x9B", "a\x9B" "b", "a\xEF\xBF\xBD" "b"},
        {"quip-like text", "s\xC3\xA9" "ance \xE2\x80\xA2", "s\xC3\xA9" "ance \xE2\x80\xA2"},
        {"window title", "\x1b]0;owned\x07name", "]0;ownedname"},
        {"embeddings and overrides U+202A-U+202E", "a\xE2\x80\xAA" "b\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE" "c",
         "abc"},
        {"isolates U+2066-U+2069", "\xE2\x81\xA6x\xE2\x81\xA7\xE2\x81\xA8y\xE2\x81\xA9", "xy"},
        {"neighbours of the bidi controls kept", "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
         "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean_platform_text(c.in), c.out) << c.name;
        // Cleaning twice changes nothing more.
        EXPECT_EQ(clean_platform_text(clean_platform_text(c.in)), c.out) << c.name;
    }
}

// Messages keep their own line breaks and lose everything else the
// platform cleaner drops.
TEST(Text, MessageTextKeepsOnlyItsLineFeeds) {
    // CR is dropped wherever it stands, which turns CRLF into a plain line feed. In the third row
    // both sequences, BEL, U+009B and the override U+202E go, and the 1m after U+009B stays
    // because it is ordinary text by then.
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"line feed kept", "denied\nrequired permission: apps.read", "denied\nrequired permission: apps.read"},
        {"CR before a line feed dropped", "a\r\nb", "a\nb"},
        {"escapes and controls dropped", "\x1b[2J\x1b[31mred\x07\xC2\x9B" "1m\xE2\x80\xAE!", "red1m!"},
        {"tab kept", "a\tb", "a\tb"},
        {"invalid byte", "\xff", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_message_text(c.in), c.out) << c.name;
}

}  // namespace

namespace {

TEST(Text, FullLowerCasing) {
    struct Case {
        const char* what;
        std::string in, out;
    } cases[] = {
        {"ASCII letters only change", "Redis-7_X!", "redis-7_x!"},
        {"Latin-1 and beyond", "\xC3\x89T\xC3\x89 \xC3\x98", "\xC3\xA9t\xC3\xA9 \xC3\xB8"},            // ÉTÉ Ø
        {"Greek and Cyrillic", "\xCE\xA3\xCE\x9F \xD0\x96", "\xCF\x83\xCE\xBF \xD0\xB6"},              // ΣΟ Ж
        {"capital I with dot above grows", "\xC4\xB0stanbul", "i\xCC\x87stanbul"},                     // İ
        {"KELVIN SIGN", "\xE2\x84\xAA", "k"},
        {"capital sharp s", "\xE1\xBA\x9E", "\xC3\x9F"},
        {"four-byte letters", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                                  // DESERET
        {"lower case and symbols stay", "\xC3\x9F\xE2\x82\xAC", "\xC3\x9F\xE2\x82\xAC"},                // ß €
        {"invalid bytes stay as they were", "A\xFF\xC3", "a\xFF\xC3"},
        {"a real replacement character stays", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(lower_case_full(c.in), c.out) << c.what;
}

}  // namespace
