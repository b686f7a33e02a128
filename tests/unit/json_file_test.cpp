// The strict JSON reader: what whole texts it refuses, and how declared
// records map values (exact types, ranges, defaults, null, positional form).
#include "sys/json_file.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sys/random.hpp"
#include "sys/text.hpp"

namespace jf = cli::sys::json_file;

namespace sample {

// Declares two sample records with their field tables, then runs texts through the JSON reader and
// writer. parse_as checks the whole text first and then maps values by the table found through
// json_record; text_of writes by the same table. Inner is nested in Sample, so its table serves
// both on its own and within the other. Refusals are compared as full messages with line and
// column, and successes field by field or by a round trip.
struct Inner {
    std::string name;
    std::optional<std::uint16_t> port;

    // Sample's own defaulted comparison needs this one for its nested member.
    bool operator==(const Inner&) const = default;
};

struct Sample {
    std::string id;
    // This initial value and the 7 below differ from what the reader fills in for absent keys,
    // false and 0. That difference lets the tests tell a member left alone from one set by the
    // table.
    bool flag = true;
    std::int32_t order = 7;
    std::optional<std::uint16_t> port;
    std::uint32_t pid = 0;
    std::uint64_t ttl = 0;
    std::vector<std::string> tags;
    std::optional<Inner> inner;
    jf::StringOrList database;

    // Compares all members, so a new member joins the round-trip check by itself.
    bool operator==(const Sample&) const = default;
};

// The parameter is unnamed and never read; only its type selects the overload. The table is built
// on the first call and lives until the program ends, so the returned reference stays valid.
const jf::Record<Inner>& json_record(const Inner*) {
    static const jf::Record<Inner> record("Inner", {
                                                       jf::required("name", &Inner::name),
                                                       jf::optional("port", &Inner::port),
                                                   });
    return record;
}

const jf::Record<Sample>& json_record(const Sample*) {
    // The order of entries matters: it is the order of values in the positional form and of keys
    // in written text. The nine entries are also the "9 elements" in the messages. A with_default
    // entry without a value falls back to the type's empty value, such as 0 for "order", and not
    // to the member's initial 7.
    static const jf::Record<Sample> record(
        "Sample", {
                      jf::required("id", &Sample::id),
                      jf::with_default("flag", &Sample::flag, false),
                      jf::with_default("order", &Sample::order),
                      jf::optional("port", &Sample::port),
                      jf::with_default("pid", &Sample::pid),
                      jf::with_default("ttl", &Sample::ttl),
                      jf::with_default("tags", &Sample::tags),
                      jf::optional("inner", &Sample::inner),
                      jf::with_default("database", &Sample::database, jf::StringOrList(),
                                       [](const jf::Value& v, jf::StringOrList& out) {
                                           // The name passed here ends up in the message,
                                           // "untagged enum Sample"; it is free text for the
                                           // reader, not tied to the record.
                                           return jf::read_string_or_list(v, out, "Sample");
                                       }),
                  });
    return record;
}

}  // namespace sample

namespace {

// Folds success into the text "(read)", so a table row needs just one string comparison for either
// outcome.
std::string error_of(std::string_view text) {
    auto parsed = jf::parse_as<sample::Sample>(text);
    return parsed ? std::string("(read)") : parsed.error().chain();
}

TEST(JsonFileText, OnlyOneDocumentInJsonWhiteSpaceIsRead) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // nullptr: read
    };
    // Columns count from 1 and name the last character read. In the text with a second document
    // the object takes 10 characters and the blank one, so the next brace is column 12. Duplicate
    // keys are compared after unescaping, are refused even when unknown, and are tracked per
    // object. The outer object counts towards the nesting: with 127 arrays it makes 128 levels,
    // and the next bracket, at 14 + 128 = 142, is refused. Invalid UTF-8 is reported without a
    // position and comes before other complaints, such as trailing characters.
    const Case cases[] = {
        {"object", R"({"id":"a"})", nullptr},
        {"JSON white space around", " \t\r\n{\"id\":\"a\"}\r\n\t ", nullptr},
        {"empty text", "", "unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
        {"white space only", " \n ", "unexpected end of input; expected '[', '{', or a literal at line 2 column 1"},
        {"byte-order mark", "\xEF\xBB\xBF{\"id\":\"a\"}", "expected value at line 1 column 1"},
        {"trailing text", "{\"id\":\"a\"}\nx", "trailing characters at line 2 column 1"},
        {"a second document", "{\"id\":\"a\"} {}", "trailing characters at line 1 column 12"},
        {"form feed is no JSON white space", "\f{\"id\":\"a\"}", "invalid literal; last read: '<U+000C>' at line 1 column 1"},
        {"no-break space", "\xC2\xA0{\"id\":\"a\"}", "invalid literal; last read: '\xEF\xBF\xBD' at line 1 column 1"},
        {"invalid UTF-8 outside a string", "{\"id\":\"a\"} \xFF", "stream did not contain valid UTF-8"},
        {"invalid UTF-8 in a string", "{\"id\":\"a\xC3\"}", "stream did not contain valid UTF-8"},
        {"a key twice", "{\"id\":\"a\",\n\"id\":\"b\"}", "duplicate field `id` at line 2 column 4"},
        {"an unknown key twice", R"({"id":"a","x":1,"x":1})", "duplicate field `x` at line 1 column 19"},
        {"a key twice in a nested object", R"({"id":"a","inner":{"name":"n","name":"n"}})", "duplicate field `name` at line 1 column 36"},
        {"the same key in sibling objects", R"({"id":"a","z":[{"k":1},{"k":2}]})", nullptr},
        {"escaped key equal to a plain one", R"({"id":"a","\u0069d":"b"})", "duplicate field `id` at line 1 column 19"},
        {"lone surrogate escape", R"({"id":"\ud800"})", "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"\\ud800\"' at line 1 column 14"},
        {"nesting at the bound", R"({"id":"a","z":)" + std::string(127, '[') + std::string(127, ']') + "}", nullptr},
        {"nesting past the bound", R"({"id":"a","z":)" + std::string(128, '[') + std::string(128, ']') + "}", "recursion limit exceeded at line 1 column 142"},
        {"number too large for a double", R"({"id":"a","z":1e400})", "number overflow parsing '1e400' at line 1 column 19"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.text), c.error ? c.error : "(read)");
    }
}

TEST(JsonFileRecord, MapsValuesByExactTypeAndRange) {
    // The texts are plain pointers, so a null error can mark a row that must be read.
    struct Case {
        const char* name;
        const char* text;
        const char* error;  // nullptr: read
    };
    // "Invalid type" means the wrong kind of value, "invalid value" an integer outside the field's
    // range. A fraction, an exponent or a minus zero makes a number floating point, so 80.0 is
    // refused for a port. 18446744073709551616 is one past the largest u64 and is already held as
    // a double, hence a type error and not a range error. Null suits optional fields only; a
    // default covers an absent key, not a null one. A missing key is reported at the closing
    // brace, column 13 in the second row. Positional values may stop early once the required ones
    // are there.
    const Case cases[] = {
        {"only the required key", R"({"id":"a"})", nullptr},
        {"required key missing", R"({"flag":true})", "missing field `id` at line 1 column 13"},
        {"required key null", R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
        {"defaulted key null", R"({"id":"a","flag":null})", "invalid type: null, expected a boolean at line 1 column 21"},
        {"number as a string", R"({"id":"a","port":"80"})", "invalid type: string \"80\", expected u16 at line 1 column 21"},
        {"string as a number", R"({"id":1})", "invalid type: integer `1`, expected a string at line 1 column 7"},
        {"fraction for an integer", R"({"id":"a","port":80.0})", "invalid type: floating point `80.0`, expected u16 at line 1 column 21"},
        {"exponent for an integer", R"({"id":"a","port":8e1})", "invalid type: floating point `80.0`, expected u16 at line 1 column 20"},
        {"minus zero", R"({"id":"a","port":-0})", "invalid type: floating point `-0.0`, expected u16 at line 1 column 19"},
        {"u16 top", R"({"id":"a","port":65535})", nullptr},
        {"u16 past the top", R"({"id":"a","port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 22"},
        {"u16 below zero", R"({"id":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 19"},
        {"i32 bottom", R"({"id":"a","order":-2147483648})", nullptr},
        {"i32 below the bottom", R"({"id":"a","order":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 29"},
        {"i32 past the top", R"({"id":"a","order":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 28"},
        {"u32 top", R"({"id":"a","pid":4294967295})", nullptr},
        {"u32 past the top", R"({"id":"a","pid":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
        {"u64 top", R"({"id":"a","ttl":18446744073709551615})", nullptr},
        {"u64 past the top", R"({"id":"a","ttl":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 36"},
        {"list holding a non-string", R"({"id":"a","tags":["x",2]})", "invalid type: integer `2`, expected a string at line 1 column 23"},
        {"object where a list belongs", R"({"id":"a","tags":{}})", "invalid type: map, expected a sequence at line 1 column 18"},
        {"nested record missing its key", R"({"id":"a","inner":{}})", "missing field `name` at line 1 column 20"},
        {"unknown keys of any value", R"({"id":"a","x":{"deep":[1,{"y":null}]},"y":"z"})", nullptr},
        {"a string for the record", R"("a")", "invalid type: string \"a\", expected struct Sample with 9 elements at line 1 column 3"},
        {"positional, required value only", R"(["a"])", nullptr},
        {"positional, all values", R"(["a",true,1,80,2,3,["t"],["n",null],"db"])", nullptr},
        {"positional, required value missing", R"([])", "invalid length 0, expected struct Sample with 9 elements at line 1 column 2"},
        {"positional, one value too many", R"(["a",true,1,80,2,3,[],null,"db",0])",
         "invalid length 10, expected struct Sample with 9 elements at line 1 column 34"},
        {"positional, wrong type in place", R"(["a","yes"])", "invalid type: string \"yes\", expected a boolean at line 1 column 10"},
        {"string or list: null", R"({"id":"a","database":null})", "data did not match any variant of untagged enum Sample at line 1 column 25"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.text), c.error ? c.error : "(read)");
    }
}

TEST(JsonFileRecord, FillsDefaultsAndKeepsWhatWasGiven) {
    auto absent = jf::parse_as<sample::Sample>(R"({"id":"a","unknown":1})");
    // The message is built only if the check fails, so asking a good result for its error does not
    // happen here.
    ASSERT_TRUE(absent.ok()) << absent.error().chain();
    EXPECT_EQ(absent->id, "a");
    EXPECT_FALSE(absent->flag);  // the declared default, not the member's initial value
    // The member started at 7; the table's fallback has replaced it.
    EXPECT_EQ(absent->order, 0);
    EXPECT_FALSE(absent->port.has_value());
    EXPECT_FALSE(absent->inner.has_value());

    // Positional values follow the table, and a nested record may still be written as an object
    // inside them. The fourth value is null and leaves the port empty. The fifth and sixth are the
    // largest u32 and u64, which would change if they passed through a narrower type or a double.
    auto given = jf::parse_as<sample::Sample>(R"(["b",true,-5,null,4294967295,18446744073709551615,["x","y"],{"name":"n","port":0},["d1","d2"]])");
    ASSERT_TRUE(given.ok()) << given.error().chain();
    EXPECT_TRUE(given->flag);
    EXPECT_EQ(given->order, -5);
    EXPECT_FALSE(given->port.has_value());
    EXPECT_EQ(given->pid, 4294967295u);
    EXPECT_EQ(given->ttl, UINT64_MAX);
    EXPECT_EQ(given->tags, (std::vector<std::string>{"x", "y"}));
    ASSERT_TRUE(given->inner.has_value());
    // Port 0 is a given value and must not be confused with an absent port.
    EXPECT_EQ(given->inner->port, std::optional<std::uint16_t>(0));
    EXPECT_EQ(given->database, jf::StringOrList(std::vector<std::string>{"d1", "d2"}));
}

TEST(JsonFileRecord, StringOrListTakesOneStringOrStringsOnly) {
    struct Case {
        const char* text;
        std::optional<jf::StringOrList> expected;  // none: refused
    };
    // The empty string and the empty list are both accepted and stay distinct. One bad element
    // refuses the whole list, whether it is null or another list.
    const Case cases[] = {
        {R"("")", jf::StringOrList(std::string())},
        {R"("shop")", jf::StringOrList(std::string("shop"))},
        {R"([])", jf::StringOrList(std::vector<std::string>{})},
        {R"(["a","b"])", jf::StringOrList(std::vector<std::string>{"a", "b"})},
        {R"(null)", std::nullopt},
        {R"(3)", std::nullopt},
        {R"({})", std::nullopt},
        {R"(["a",null])", std::nullopt},
        {R"([["a"]])", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = jf::parse(c.text);
        // The refused texts are valid JSON too, so a refusal further down comes from
        // read_string_or_list and not from the parser.
        ASSERT_TRUE(value.ok());
        jf::StringOrList out;
        // The reader returns a failure or nothing, so an empty result means success, and the value
        // arrives through the second argument.
        const auto failure = jf::read_string_or_list(*value, out, "Selection");
        if (c.expected) {
            EXPECT_FALSE(failure.has_value());
            EXPECT_EQ(out, *c.expected);
        } else {
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->what, "data did not match any variant of untagged enum Selection");
        }
    }
}

TEST(JsonFileRecord, WritesEveryFieldInTableOrderAndReadsItBack) {
    // Only the required id is set, so the flag and order written later are the member initial
    // values true and 7.
    sample::Sample least;
    least.id = "a";
    sample::Sample most;
    most.id = "b\"\x01";
    most.flag = false;
    most.order = INT32_MIN;
    most.port = 65535;
    most.pid = UINT32_MAX;
    most.ttl = UINT64_MAX;
    most.tags = {"x", "y"};
    // Zero must be written as 0 and read back as a present port, where an empty port is written as
    // null.
    most.inner = sample::Inner{"n", 0};
    most.database = std::vector<std::string>{"d1", "d2"};
    struct Case {
        const char* name;
        sample::Sample value;
        const char* text;
    };
    // The expected texts are compared byte for byte, so the raw literals keep their two-space
    // indent and have no line feed at the end.
    const Case cases[] = {
        // Members as they were made, not the declared defaults; none as null.
        {"only the required member set", least, R"({
  "id": "a",
  "flag": true,
  "order": 7,
  "port": null,
  "pid": 0,
  "ttl": 0,
  "tags": [],
  "inner": null,
  "database": ""
})"},
        {"every member at an edge", most, R"({
  "id": "b\"\u0001",
  "flag": false,
  "order": -2147483648,
  "port": 65535,
  "pid": 4294967295,
  "ttl": 18446744073709551615,
  "tags": [
    "x",
    "y"
  ],
  "inner": {
    "name": "n",
    "port": 0
  },
  "database": [
    "d1",
    "d2"
  ]
})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jf::text_of(c.value), c.text);
        // Reading back gives an equal record only because no field is left out. If "flag" were
        // omitted for the first row, the table's default would turn true into false, and "order"
        // would go from 7 to 0.
        auto back = jf::parse_as<sample::Sample>(c.text);
        ASSERT_TRUE(back.ok()) << back.error().chain();
        EXPECT_EQ(*back, c.value);
    }

    // A vector of records works as a document of its own, with no record around it; the second
    // element checks that an empty port is still written.
    const std::vector<sample::Inner> list = {{"n", 1}, {"m", std::nullopt}};
    EXPECT_EQ(jf::text_of(list), "[\n  {\n    \"name\": \"n\",\n    \"port\": 1\n  },\n  {\n    \"name\": \"m\",\n"
                                 "    \"port\": null\n  }\n]");
    EXPECT_EQ(jf::parse_as<std::vector<sample::Inner>>(jf::text_of(list)).value(), list);
}

TEST(JsonFileValue, KeepsNumbersAndStringsAsWritten) {
    auto value = jf::parse(R"({"b":[1,-2,2.5,18446744073709551615,"é\u0000"],"a":{"n":null,"t":true}})");
    ASSERT_TRUE(value.ok());
    // The output is sorted by key, so "a" comes before "b" although the input has them the other
    // way round. The largest u64 must come back digit for digit, which a double could not hold.
    // The é is written as it is, while the NUL goes back to its escape.
    EXPECT_EQ(cli::sys::dump_json(jf::to_json(*value)),
              R"({"a":{"n":null,"t":true},"b":[1,-2,2.5,18446744073709551615,"é\u0000"]})");
}

TEST(OrderedDump, KeepsInsertionOrderAndNeverThrows) {
    cli::OrderedJsonValue value = cli::OrderedJsonValue::object();
    // This byte is not UTF-8 on its own. The dump must replace it with U+FFFD instead of failing
    // on the string.
    value["zeta"] = "\xFF";
    value["alpha"] = cli::OrderedJsonValue::array();
    // The pairs form an object with "y" before "x", so the insertion order is checked at the
    // nested level as well.
    value["mid"] = {{"y", 1}, {"x", "\x01"}};
    // An indent of 2 spreads objects over lines, yet the empty array stays as "[]".
    EXPECT_EQ(cli::sys::dump_json(value, 2),
              "{\n  \"zeta\": \"\xEF\xBF\xBD\",\n  \"alpha\": [],\n  \"mid\": {\n    \"y\": 1,\n    \"x\": \"\\u0001\"\n  }\n}");
}

TEST(RandomBytes, FillsEveryByteFromTheGenerator) {
    // A request for nothing is valid and gives an empty string.
    EXPECT_EQ(cli::sys::random_bytes(0), "");
    // A buffer left unfilled would repeat; 32 random bytes never do.
    const std::string a = cli::sys::random_bytes(32);
    const std::string b = cli::sys::random_bytes(32);
    // The result may hold NUL bytes, so its length must come from size() and not from a C string
    // function.
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    // Past what one call of the system answers at most (32 MiB - 1).
    const std::size_t count = (std::size_t{32} << 20) + 16;
    // The count is 33554432 + 16 = 33554448, which is 17 bytes more than the 33554431 that one
    // system call can deliver. The request can therefore be met only by asking more than once.
    const std::string large = cli::sys::random_bytes(count);
    EXPECT_EQ(large.size(), count);
    EXPECT_NE(large.substr(large.size() - 32), std::string(32, '\0'));
}

}  // namespace
