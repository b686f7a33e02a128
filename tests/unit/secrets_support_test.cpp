// Secret items and keys as the operator types them or keeps them in files.
#include "commands/secrets/support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/secrets/run.hpp"
#include "json.hpp"
#include "run.hpp"

namespace {

namespace support = cli::commands::secrets_support;
using support::SecretPair;
using testsupport::TempDir;
using testsupport::write_file;

// One input and its outcome. The error text is compared only when pair is empty.
struct ItemRow {
    std::string item;
    std::optional<SecretPair> pair;  // none: refused
    std::string error;
};

// The brackets show blanks at either end of an item, which many rows depend on.
std::string describe(const std::string& text) { return "item [" + text + "]"; }

// parse_item gives back either a pair or an error text. The rows fix the order of its steps:
// trailing commas, outer blanks, the split at the first "=", blanks around key and value, then one
// pair of quotes. So "A=1 , ,", with its last comma gone and its blank trimmed, ends as the value
// "1 ,".
TEST(SecretsParseItem, PairsAndErrors) {
    // What follows this prefix is the item after commas and blanks were taken off, so "abc," is
    // echoed as "abc" and "," as an empty literal.
    const std::string no_pair = "expected KEY=VALUE, got: ";
    const std::vector<ItemRow> rows = {
        {"A=1", SecretPair{"A", "1"}, ""},
        {" A = 1 ", SecretPair{"A", "1"}, ""},
        {"A=", SecretPair{"A", ""}, ""},
        {"A=b=c", SecretPair{"A", "b=c"}, ""},
        // Trailing commas go, then blanks; a comma before a blank stays.
        {"A=1,,,", SecretPair{"A", "1"}, ""},
        {"A=1 , ,", SecretPair{"A", "1 ,"}, ""},
        {"A=1,B=2", SecretPair{"A", "1,B=2"}, ""},
        // One matching pair of quotes goes; the text inside is kept whole.
        {"A=\"x y\"", SecretPair{"A", "x y"}, ""},
        {"A='x'", SecretPair{"A", "x"}, ""},
        {"A=\"\"", SecretPair{"A", ""}, ""},
        {"A=\" x \"", SecretPair{"A", " x "}, ""},
        {"A=\"x'", SecretPair{"A", "\"x'"}, ""},
        {"A=\"x", SecretPair{"A", "\"x"}, ""},
        {"A=\"", SecretPair{"A", "\""}, ""},
        {"A='\"x\"'", SecretPair{"A", "\"x\""}, ""},
        {"A=\"a \"b\" c\"", SecretPair{"A", "a \"b\" c"}, ""},
        // Keys may hold anything but "="; Unicode blanks trim, a BOM does not.
        {"export A=1", SecretPair{"export A", "1"}, ""},
        {"my key=1", SecretPair{"my key", "1"}, ""},
        {"\xE3\x80\x80"
         "A=1\xC2\xA0\t",
         SecretPair{"A", "1"}, ""},
        {"\xEF\xBB\xBF"
         "A=1",
         SecretPair{"\xEF\xBB\xBF"
                    "A",
                    "1"},
         ""},
        {"=1", std::nullopt, "secret key must not be empty"},
        {" = 1", std::nullopt, "secret key must not be empty"},
        {"\xE2\x80\x83=1", std::nullopt, "secret key must not be empty"},
        {"abc,", std::nullopt, no_pair + "\"abc\""},
        {",", std::nullopt, no_pair + "\"\""},
        {"", std::nullopt, no_pair + "\"\""},
    };
    for (const auto& row : rows) {
        auto got = support::parse_item(row.item);
        if (row.pair) {
            // std::get throws on the wrong alternative, so the kind is asserted first. The error
            // text in the message is read only when the assertion fails, which is when the variant
            // does hold it.
            ASSERT_TRUE(std::holds_alternative<SecretPair>(got)) << describe(row.item) << std::get<std::string>(got);
            EXPECT_EQ(std::get<SecretPair>(got).key, row.pair->key) << describe(row.item);
            EXPECT_EQ(std::get<SecretPair>(got).value, row.pair->value) << describe(row.item);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(got)) << describe(row.item);
            EXPECT_EQ(std::get<std::string>(got), row.error) << describe(row.item);
        }
    }
}

// These items have no "=", so each one is refused and comes back inside the message. Escaping
// keeps control characters and invisible ones from reaching the operator's terminal as they are.
TEST(SecretsParseItem, TheEchoedItemIsAnEscapedLiteral) {
    struct Row {
        std::string item;
        std::string shown;
    };
    const std::vector<Row> rows = {
        {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
        {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        {"a\x01"
         "b\x7f"
         "c\x1b[31m",
         R"("a\u{1}b\u{7f}c\u{1b}[31m")"},
        // C1 controls, format characters, separators and combining marks.
        {"a\xC2\x85"
         "b\xC2\xA0"
         "c",
         R"("a\u{85}b\u{a0}c")"},
        {"\xE2\x80\x8B"
         "x\xE2\x80\xA8"
         "y",
         R"("\u{200b}x\u{2028}y")"},
        {"e\xCC\x81", R"("e\u{301}")"},
        {"\xEF\xBB\xBF# note", R"("\u{feff}# note")"},
        {"\xF3\xA0\x80\x81"
         "tag",
         R"("\u{e0001}tag")"},
        // Printable text, the single quote and non-ASCII letters included.
        {"it's caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x91",
         "\"it's caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x91\""},
        {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
    };
    for (const auto& row : rows) {
        auto got = support::parse_item(row.item);
        // The label is the escaped form, so a failing row does not print raw control characters.
        ASSERT_TRUE(std::holds_alternative<std::string>(got)) << row.shown;
        EXPECT_EQ(std::get<std::string>(got), "expected KEY=VALUE, got: " + row.shown);
    }
}

// A lone "=" joins the words on its two sides, and the joined text is not split again: "A", "=",
// "x,y" gives "A=x,y". A word that was not joined is split at each comma, quotes or not, so
// "A='x,y'" falls into "A='x" and "y'".
TEST(SecretsNormalizeSetArgs, JoinsAroundALoneEqualsAndSplitsAtCommas) {
    struct Row {
        std::vector<std::string> words;
        std::vector<std::string> items;
    };
    // Joining needs a word on both sides, so "A", "=" stays as two items, while in "=", "=", "="
    // the outer two serve as the sides. Commas at the ends go before the join but a blank inside
    // them stays: "A ," gives "A =1" once joined. Pieces that are empty after trimming are
    // dropped.
    const std::vector<Row> rows = {
        {{"A=1", "B=2"}, {"A=1", "B=2"}},
        {{"A=1,B=2"}, {"A=1", "B=2"}},
        {{",A=1,,"}, {"A=1"}},
        {{" A=1 , B=2 "}, {"A=1", "B=2"}},
        {{"A", "=", "1"}, {"A=1"}},
        {{"A", " = ", " 1 "}, {"A=1"}},
        {{"A,", "=", "1,"}, {"A=1"}},
        {{"A ,", "=", "1"}, {"A =1"}},
        {{"A", "=", "x,y"}, {"A=x,y"}},
        {{"X", "A", "=", "1"}, {"X", "A=1"}},
        {{"A=1", "=", "2"}, {"A=1=2"}},
        {{"A='x,y'"}, {"A='x", "y'"}},
        {{"A", "=", "'x,y'"}, {"A='x,y'"}},
        {{" , "}, {}},
        {{"A", "="}, {"A", "="}},
        {{"=", "=", "="}, {"==="}},
        {{}, {}},
    };
    for (const auto& row : rows) {
        std::string label;
        for (const auto& w : row.words) label += "[" + w + "]";
        EXPECT_EQ(support::normalize_set_args(row.words), row.items) << label;
    }
    // The joined words become one pair; a quoted value keeps its comma.
    auto joined = support::parse_item(support::normalize_set_args({"A", "=", "'x,y'"}).at(0));
    // The order matters here: the join keeps the comma, and only afterwards does parse_item take
    // the quotes off.
    EXPECT_EQ(std::get<SecretPair>(joined), (SecretPair{"A", "x,y"}));
    auto pieces = support::normalize_set_args({"A='x,y'"});
    // The second piece is "y'", which has no "=" and is refused, so a quoted comma typed in one
    // word ends in an error rather than in a shortened value.
    EXPECT_TRUE(std::holds_alternative<std::string>(support::parse_item(pieces.at(1))));
}

TEST(SecretsFileLines, LineFeedsEndLinesAndCarriageReturnsOnlyBeforeThem) {
    using Lines = std::vector<std::string_view>;
    // The line feed at the end closes the last line and does not open an empty one after it, which
    // is why "\n" is one empty line and "" is none.
    EXPECT_EQ(support::file_lines("a\r\nb\n"), (Lines{"a", "b"}));
    EXPECT_EQ(support::file_lines("a\n\nb"), (Lines{"a", "", "b"}));
    EXPECT_EQ(support::file_lines("a\rb\r"), (Lines{"a\rb\r"}));
    // Only the one carriage return directly before the line feed belongs to the line end; the
    // other stays in the text.
    EXPECT_EQ(support::file_lines("a\r\r\n"), (Lines{"a\r"}));
    EXPECT_EQ(support::file_lines("\n"), (Lines{""}));
    EXPECT_EQ(support::file_lines(""), (Lines{}));
}

// GoogleTest builds a new fixture for each test, so the tests do not see each other's files.
class SecretsFiles : public testing::Test {
protected:
    // Puts the text in the test's folder and returns the path as a string, the form the resolve
    // functions take. Some tests call it again with the same name, so each call has to replace the
    // earlier text.
    std::string file(const std::string& name, const std::string& text) {
        const auto path = dir.path() / name;
        write_file(path, text);
        return path.string();
    }
    TempDir dir;
};

// resolve_bulk_upsert_items starts with the pairs from --item and appends one for each file line
// that is neither blank nor a comment. Equal keys are not merged, so the order of the result
// matters.
TEST_F(SecretsFiles, ItemsFileLinesAfterTheItemOptions) {
    struct Row {
        std::string name;
        // The pairs already given by --item; the field pairs below holds the whole expected
        // result, these included.
        std::vector<SecretPair> items;
        std::string text;
        std::vector<SecretPair> pairs;
    };
    const std::vector<Row> rows = {
        {"windows line ends, a comment and a blank line",
         {},
         "A=1\r\n# note\r\n\r\nB = 'x y'\r\n",
         {{"A", "1"}, {"B", "x y"}}},
        {"options first, equal keys kept", {{"A", "1"}}, "A=2\n", {{"A", "1"}, {"A", "2"}}},
        {"no inline comments", {}, "  # note\nA=1 # note\n", {{"A", "1 # note"}}},
        {"a lone carriage return ends nothing", {}, "A=1\rB=2", {{"A", "1\rB=2"}}},
        {"a byte-order mark stays on the first key",
         {},
         "\xEF\xBB\xBF"
         "A=1\nB=2",
         {{"\xEF\xBB\xBF"
           "A",
           "1"},
          {"B", "2"}}},
        {"an empty file adds nothing", {{"A", "1"}}, "", {{"A", "1"}}},
    };
    for (const auto& row : rows) {
        auto got = support::resolve_bulk_upsert_items(row.items, file("items.env", row.text));
        // The result is dereferenced next, so a failure has to stop the test, with the error's
        // chain as the explanation.
        ASSERT_TRUE(got) << row.name << ": " << got.error().chain();
        EXPECT_EQ(*got, row.pairs) << row.name;
    }
}

// A failure in the file outweighs whatever --item gave: the caller gets an error and no partial
// list, so a bulk write cannot start with half of its input.
TEST_F(SecretsFiles, ItemsFileFailuresReturnNoPairs) {
    // Line numbers count the skipped lines too: A=1 is 1, the comment 2, the blank 3, B 4 and
    // "broken," 5. The good line after it does not rescue the result.
    const std::string bad_fifth = file("bad.env", "A=1\r\n# note\r\n\r\nB = 'x y'\r\nbroken,\r\nC=3\r\n");
    // With a byte-order mark before it, "#" is no longer the first character, so the line is read
    // as an item and refused. File errors name the path and line but leave out the text of the
    // line, which could hold a secret value.
    const std::string bom_comment = file("bom.env", "\xEF\xBB\xBF# note\nA=1\n");
    const std::string empty_key = file("key.env", "A=1\n =2\n");
    // E9 opens a three-byte sequence in UTF-8 and a line feed cannot continue it, so the file is
    // refused as a whole, without a line number.
    const std::string not_utf8 = file("latin1.env", "A=caf\xE9\n");
    const std::string comments = file("comments.env", "# one\n\n   \n# two\n");
    // The path goes through a folder that does not exist, to show that the message repeats it as
    // given, with ".." left in place.
    const std::string missing = (dir.path() / "nope" / ".." / "missing.env").string();
    const std::string none = "bulk-upsert requires at least one secret; use --item KEY=VALUE or --items-file";
    struct Row {
        std::vector<SecretPair> items;
        std::string path;
        std::string error;
    };
    const std::vector<Row> rows = {
        {{{"X", "1"}}, bad_fifth, "invalid item in `" + bad_fifth + "` at line 5: expected KEY=VALUE"},
        {{},
         bom_comment,
         "invalid item in `" + bom_comment + "` at line 1: expected KEY=VALUE"},
        {{}, empty_key, "invalid item in `" + empty_key + "` at line 2: secret key must not be empty"},
        {{{"X", "1"}}, not_utf8, "failed to read items file `" + not_utf8 + "`: stream did not contain valid UTF-8"},
        {{}, comments, none},
        // Unreadable even when --item gave pairs; the path as typed.
        {{{"X", "1"}}, missing, "failed to read items file `" + missing + "`: No such file or directory (os error 2)"},
        {{},
         dir.path().string(),
         "failed to read items file `" + dir.path().string() + "`: Is a directory (os error 21)"},
    };
    for (const auto& row : rows) {
        auto got = support::resolve_bulk_upsert_items(row.items, row.path);
        ASSERT_FALSE(got) << row.path;
        // chain() puts the outer context and the cause into one line, joined by a colon, so this
        // fixes both parts.
        EXPECT_EQ(got.error().chain(), row.error);
    }
    // No options and no file end in the same message as a file holding only comments: what counts
    // is that no pair came out.
    auto nothing = support::resolve_bulk_upsert_items({}, std::nullopt);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().chain(), none);
    auto options_only = support::resolve_bulk_upsert_items({{"A", "1"}}, std::nullopt);
    ASSERT_TRUE(options_only);
    EXPECT_EQ(*options_only, (std::vector<SecretPair>{{"A", "1"}}));
}

// Positional keys pass through untouched, repeats and blanks included. Lines from the file are
// trimmed and added only if the list does not hold them yet, so K1, K1 with a file of K1, K2, K2
// gives K1, K1, K2.
TEST_F(SecretsFiles, KeysKeepThePositionalsAndAddNewFileLines) {
    using Keys = std::vector<std::string>;
    struct Row {
        Keys positional;
        std::optional<std::string> text;  // none: no keys file
        Keys keys;
    };
    // Keys are compared exactly: " K1" and "K1" differ, and so do "K1" and "k1". An empty
    // positional counts as a key, so that row succeeds where an empty list would be refused.
    const std::vector<Row> rows = {
        {{"K1", "K1"}, "K1\nK2\nK2\n", {"K1", "K1", "K2"}},
        {{" K1"}, "K1", {" K1", "K1"}},
        {{"K1"}, "k1\n", {"K1", "k1"}},
        {{""}, std::nullopt, {""}},
        {{}, "# c\r\n  K3 \r\n\r\n\xEF\xBB\xBFK4\rK5\n", {"K3", "\xEF\xBB\xBFK4\rK5"}},
        {{"A"}, "", {"A"}},
    };
    for (const auto& row : rows) {
        std::optional<std::string> path;
        // Without text the path stays nullopt, which is not the same as an empty file, the case of
        // the last row.
        if (row.text) path = file("keys.txt", *row.text);
        auto got = support::resolve_bulk_delete_keys(row.positional, path);
        ASSERT_TRUE(got) << got.error().chain();
        EXPECT_EQ(*got, row.keys);
    }

    const std::string none = "bulk-delete requires at least one key; pass positional keys or --keys-file";
    auto nothing = support::resolve_bulk_delete_keys({}, std::nullopt);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().chain(), none);
    auto only_comments = support::resolve_bulk_delete_keys({}, file("c.txt", "# a\n\n"));
    ASSERT_FALSE(only_comments);
    EXPECT_EQ(only_comments.error().chain(), none);
    // C3 announces a second byte that the line feed is not, so the file fails to decode even
    // though a positional key was given.
    const std::string bad = file("bad.txt", "K\xC3\n");
    auto not_utf8 = support::resolve_bulk_delete_keys({"K1"}, bad);
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().chain(), "failed to read keys file `" + bad + "`: stream did not contain valid UTF-8");
    // A relative path is shown as typed and not made absolute.
    auto missing = support::resolve_bulk_delete_keys({"K1"}, std::string("no/such/keys.txt"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(),
              "failed to read keys file `no/such/keys.txt`: No such file or directory (os error 2)");
}

// field_str turns one field into text for a table cell. Strings come without quotes, numbers and
// booleans as JSON writes them, and null, arrays, objects and absent fields become "-". An empty
// string stays empty, so it can be told from a missing one.
TEST(SecretsRows, FieldTextAndItemObjects) {
    namespace secrets = cli::commands::secrets;
    const cli::JsonValue item = cli::JsonValue::parse(
        R"({"s":"v1","n":3,"f":1.5,"neg":-2,"t":true,"no":false,"z":null,"a":[1],"o":{"k":1},"e":""})");
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"s", "v1"}, {"n", "3"}, {"f", "1.5"}, {"neg", "-2"}, {"t", "true"},    {"no", "false"},
        {"z", "-"},  {"a", "-"}, {"o", "-"},   {"e", ""},     {"missing", "-"},
    };
    for (const auto& [name, text] : rows) EXPECT_EQ(secrets::field_str(item, name), text) << name;
    // A value that is not an object has no fields, so the lookup gives "-" instead of throwing.
    for (const char* not_object : {R"(["s"])", R"("s")", "7", "null"})
        EXPECT_EQ(secrets::field_str(cli::JsonValue::parse(not_object), "s"), "-") << not_object;

    // Repeated keys stay separate objects in the order given, and an empty value is still sent as
    // a field.
    const auto objects = secrets::secret_item_objects({{"A", "1"}, {"B", ""}, {"A", "2"}});
    EXPECT_EQ(cli::JsonValue(objects).dump(),
              R"([{"secret_key":"A","secret_value":"1"},{"secret_key":"B","secret_value":""},)"
              R"({"secret_key":"A","secret_value":"2"}])");
    EXPECT_TRUE(secrets::secret_item_objects({}).empty());
}

}  // namespace
