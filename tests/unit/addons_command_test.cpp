// The addons record read from a command line, and the readers that turn
// add-on records into table text: field values, the status word, the
// runtime endpoint and the choice of a database add-on.
#include <gtest/gtest.h>

#include "cli.hpp"
#include "commands/addons/run.hpp"
#include "commands/addons/types.hpp"
#include "json.hpp"
#include "parser.hpp"

namespace at = cli::commands::addons_types;
namespace ad = cli::commands::addons;
using cli::JsonValue;

namespace {

// Brackets around each argument keep an empty or blank one visible in a failure message: {"show",
// ""} becomes "[show] [] ".
std::string describe(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += "[" + a + "] ";
    return out;
}

// Rows hold their JSON as text and parse it only when used, so a failure message can print the
// very input that was read.
JsonValue json(const std::string& text) { return JsonValue::parse(text); }

}  // namespace

// Each row takes two steps, parsing the arguments against the whole command definition and then
// building the typed record from the matches. A mistake in either the declared options or the
// conversion therefore shows up here.
TEST(AddonsCommandRecord, ReadFromTheCommandLine) {
    struct Row {
        std::vector<std::string> args;
        std::string name;
        at::AddonsSubcommand expect;
    };
    // This is 2^64 - 1, the largest value the field can hold. A limit that passed through a signed
    // integer or a double on the way would not come back as exactly this number.
    const std::uint64_t max = 18446744073709551615u;
    using T = at::AddonType;
    // An option left out stays std::nullopt, while one given as empty text arrives as "", and
    // blanks as in " a " are kept. A leading plus is accepted, so "+20" is 20, and a value
    // starting with a dash is given in the = form. Repeated --addon-type values keep their order
    // and duplicates. The bare word after delete lands in the last field, separate from
    // --addon-code. Expected records are filled by position, so reordering a type's members
    // changes what these rows mean.
    const std::vector<Row> rows = {
        {{"addons", "catalog"}, "catalog", at::Catalog{}},
        {{"addons", "migrations-contracts"}, "migrations-contracts", at::MigrationsContracts{}},
        {{"addons", "list"}, "list", at::List{}},
        {{"addons", "list", "--limit", "+20", "--offset", "0", "--app-id=-app"}, "list", at::List{"-app", 20, 0}},
        {{"addons", "list", "--limit", "18446744073709551615"}, "list", at::List{std::nullopt, max, std::nullopt}},
        {{"addons", "show", "--addon-id", ""}, "show", at::Show{""}},
        {{"addons", "show", "--addon-id=", "--output", "json"}, "show", at::Show{""}},
        {{"addons", "create", "--addon-type", "redis"}, "create", at::Create{std::nullopt, T::Redis, {}, {}}},
        {{"addons", "create", "--addon-type", "minio", "--app-id", " a ", "--secret-value", "v"},
         "create",
         at::Create{" a ", T::Minio, std::nullopt, "v"}},
        {{"addons", "apply"}, "apply", at::Apply{}},
        {{"addons", "apply", "--addon-type", "postgres", "--addon-type", "redis", "--addon-type=postgres", "--no-persist",
          "--secret-key", "K"},
         "apply",
         at::Apply{std::nullopt, {T::Postgres, T::Redis, T::Postgres}, "K", std::nullopt, true}},
        {{"addons", "suspend", "--addon-id", "x", "--app-id", "a"}, "suspend", at::Suspend{"x", "a"}},
        {{"addons", "resume"}, "resume", at::Resume{}},
        {{"addons", "delete"}, "delete", at::Delete{}},
        {{"addons", "delete", "ADD-7"}, "delete", at::Delete{std::nullopt, std::nullopt, std::nullopt, "ADD-7"}},
        {{"addons", "delete", "--addon-code", "c", "--app-id", "a", "--addon-id", "i", "t"},
         "delete",
         at::Delete{"a", "i", "c", "t"}},
        {{"addons", "open"}, "open", at::Open{}},
        {{"addons", "open", "--db", "--addon-type", "mongodb", "--no-open-browser", "--addon-id", "i"},
         "open",
         at::Open{true, "i", at::DbAddonType::Mongodb, true}},
    };
    for (const auto& row : rows) {
        auto parsed = cli::parser::parse(cli::CliArgs::command_definition(), row.args, "olvy 0.1.0", {});
        // The check is fatal because the matches are dereferenced next; the parser's error text is
        // added to show why a row was refused.
        ASSERT_TRUE(parsed.matches) << describe(row.args) << parsed.err;
        auto args = cli::CliArgs::from_matches(*parsed.matches);
        ASSERT_TRUE(args) << describe(row.args);
        EXPECT_EQ(args->command.id, cli::GroupId::Addons);
        EXPECT_EQ(args->command.subcommand_name(), row.name) << describe(row.args);
        // std::get throws if the record holds another group's type, which ends the whole test and
        // not just this row.
        const auto& record = std::get<at::AddonsCommand>(args->command.record);
        // Checking the alternative separately tells a wrong subcommand from wrong field values,
        // since the equality check below reports only true or false.
        EXPECT_EQ(record.subcommand.index(), row.expect.index()) << describe(row.args);
        EXPECT_TRUE(record.subcommand == row.expect) << describe(row.args);
    }
}

// Text, numbers and booleans come back as text. Null, arrays, objects, an absent key and an item
// that is no object all give "unknown".
TEST(AddonsReaders, FieldValue) {
    struct Row {
        std::string item;
        std::vector<std::string> keys;
        std::string expect;
    };
    // Text is returned untouched, so "" stays empty instead of turning into "unknown", and 3.0
    // keeps the fraction that 3 does not have.
    const std::vector<Row> rows = {
        {R"({"addon_id":"a1","id":"x"})", {"addon_id", "id"}, "a1"},
        {R"({"id":"x"})", {"addon_id", "id"}, "x"},
        // The first present key decides, whatever it holds.
        {R"({"addon_id":null,"id":"x"})", {"addon_id", "id"}, "unknown"},
        {R"({"addon_id":[1],"id":"x"})", {"addon_id", "id"}, "unknown"},
        {R"({"addon_id":{},"id":"x"})", {"addon_id", "id"}, "unknown"},
        {R"({"addon_id":3})", {"addon_id"}, "3"},
        {R"({"addon_id":-4})", {"addon_id"}, "-4"},
        {R"({"addon_id":2.5})", {"addon_id"}, "2.5"},
        {R"({"addon_id":3.0})", {"addon_id"}, "3.0"},
        {R"({"addon_id":true})", {"addon_id"}, "true"},
        {R"({"addon_id":false})", {"addon_id"}, "false"},
        {R"({"addon_id":" x "})", {"addon_id"}, " x "},
        {R"({"addon_id":""})", {"addon_id"}, ""},
        {R"({"other":"x"})", {"addon_id", "id"}, "unknown"},
        {R"({"a":1})", {}, "unknown"},
        {R"(3)", {"addon_id"}, "unknown"},
        {R"(["addon_id"])", {"addon_id"}, "unknown"},
    };
    for (const auto& row : rows) EXPECT_EQ(ad::field_value(json(row.item), row.keys), row.expect) << row.item;
}

// Unlike field_value, this reader passes over a key that does not hold text: addon_status 7 beside
// status "running" gives "running". Empty text still counts as found, the fallback is "-", and a
// status inside an "addon" wrapper is not looked up.
TEST(AddonsReaders, FieldStr) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {R"({"addon_status":"running","status":"x"})", "running"},
        {R"({"addon_status":7,"status":"running"})", "running"},
        {R"({"addon_status":null,"status":"suspended"})", "suspended"},
        {R"({"status":"deleted"})", "deleted"},
        {R"({"addon_status":""})", ""},
        {R"({"addon_status":1,"status":false})", "-"},
        {R"({"addon":{"addon_status":"running"}})", "-"},
        {R"({})", "-"},
        {R"("running")", "-"},
    };
    for (const auto& [item, expect] : rows) EXPECT_EQ(ad::field_str(json(item)), expect) << item;
}

// A non-blank endpoint text wins over everything else. Otherwise the address is built from a
// scheme, a host and an optional port, and without a non-blank text host the result is "n/a",
// whatever else is there.
TEST(AddonsReaders, RuntimeEndpoint) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {R"({"allocation":{"endpoint":"  redis://r:1  ","host":"h"}})", "redis://r:1"},
        {R"({"allocation":{"endpoint":"  ","engine":"postgres","host":"db","port":5432}})", "postgresql://db:5432"},
        {R"({"allocation":{"endpoint":7,"engine":"mysql","host":"h","port":0}})", "mysql://h:0"},
        {R"({"allocation":{"engine":"minio","host":"files"}})", "http://files"},
        {R"({"allocation":{"engine":"mongodb","host":"m"}})", "mongodb://m"},
        {R"({"allocation":{"engine":"redis","host":"r"}})", "redis://r"},
        {R"({"allocation":{"engine":"Postgres","host":"h"}})", "tcp://h"},
        {R"({"allocation":{"engine":" postgres","host":"h"}})", "tcp://h"},
        {R"({"allocation":{"engine":5,"host":"h"}})", "tcp://h"},
        {R"({"allocation":{"host":"h","port":5432.0}})", "tcp://h"},
        {R"({"allocation":{"host":"h","port":-1}})", "tcp://h"},
        {R"({"allocation":{"host":"h","port":"5432"}})", "tcp://h"},
        {R"({"allocation":{"scheme":" ","engine":"redis","host":"h"}})", "redis://h"},
        {R"({"allocation":{"scheme":" amqp ","engine":"redis","host":" h ","port":5}})", "amqp://h:5"},
        {R"({"allocation":{"scheme":"s","port":1}})", "n/a"},
        {R"({"allocation":{"host":"  ","engine":"redis"}})", "n/a"},
        {R"({"allocation":{"host":7}})", "n/a"},
        {R"({"allocation":null})", "n/a"},
        {R"({})", "n/a"},
        {R"(null)", "n/a"},
    };
    for (const auto& [runtime, expect] : rows) EXPECT_EQ(ad::runtime_endpoint(json(runtime)), expect) << runtime;
}

TEST(AddonsDbSelection, OneCandidateOrAnError) {
    struct Row {
        std::string name;
        std::optional<std::string> items;  // the "items" member; none: absent
        std::optional<std::string> addon_id;
        std::optional<std::string> addon_type;
        // When this is empty the row expects a failure, and the error text below is compared
        // instead.
        std::optional<ad::SelectedDbAddon> expect;
        std::string error = "";
    };
    // Two entries share the type postgres, so that type alone could not single one out; the rows
    // below select by id or by the one redis entry.
    const std::string two_pg =
        R"([{"addon_id":"p1","addon_type":"postgres","addon_code":"ADD-1"},
            {"addon_id":"p2","addon_type":"postgres","addon_code":"ADD-2"},
            {"addon_id":"r1","addon_type":"redis","addon_code":"ADD-3"}])";
    // Non-databases are dropped before the selectors are applied, so a list with only minio
    // reports that there are no DB add-ons even when postgres is asked for. The other message
    // means databases exist but none fits both selectors. Selectors are trimmed, and a blank one
    // counts as not given.
    const std::vector<Row> rows = {
        {"no items", std::nullopt, {}, {}, {}, "addons list response missing items"},
        {"items an object", R"({"a":1})", {}, {}, {}, "addons list response missing items"},
        {"items null", "null", {}, {}, {}, "addons list response missing items"},
        {"an empty list", "[]", {}, {}, {}, "no DB add-ons found for this app"},
        {"only object storage", R"([{"addon_id":"m","addon_type":"minio"}])", {}, "postgres", {},
         "no DB add-ons found for this app"},
        {"one, taken silently, any status, trimmed",
         R"([{"addon_id":" p1 ","addon_type":" postgres ","addon_code":" ADD-1 ","addon_status":"deleted"},
             {"addon_id":"m","addon_type":"minio"}])",
         {}, {}, ad::SelectedDbAddon{"p1", "postgres", "ADD-1"}},
        {"a capitalised type is no database", R"([{"addon_id":"p","addon_type":"Postgres"}])", {}, {}, {},
         "no DB add-ons found for this app"},
        {"a numeric addon_id disqualifies although id holds text",
         R"([{"addon_id":17,"id":"a1","addon_type":"redis"},{"id":"a2","type":"mysql","code":"C2"}])", {}, {},
         ad::SelectedDbAddon{"a2", "mysql", "C2"}},
        {"no code gives unknown", R"([{"id":"a1","addon_type":"mongodb","addon_code":"  "}])", {}, {},
         ad::SelectedDbAddon{"a1", "mongodb", "unknown"}},
        {"read through the wrapper", R"([{"addon":{"addon_id":"w1","addon_type":"redis"},"addon_id":"x"}])", {}, {},
         ad::SelectedDbAddon{"w1", "redis", "unknown"}},
        {"a wrapper that is no object", R"([{"addon":"w","addon_id":"x","addon_type":"redis"}])", {}, {}, {},
         "no DB add-ons found for this app"},
        {"the id picks one of several", two_pg, " p2 ", {}, ad::SelectedDbAddon{"p2", "postgres", "ADD-2"}},
        {"the type picks one of several", two_pg, {}, "redis", ad::SelectedDbAddon{"r1", "redis", "ADD-3"}},
        {"a blank id is ignored", two_pg, "  ", "redis", ad::SelectedDbAddon{"r1", "redis", "ADD-3"}},
        {"id and type disagree", two_pg, "p1", "redis", {}, "no DB add-on matched the provided selector"},
        {"an unknown id", two_pg, "zz", {}, {}, "no DB add-on matched the provided selector"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The value lives here because the selection takes a pointer to it. An absent member is
        // passed as nullptr, whereas the text "null" becomes a real JSON null behind a valid
        // pointer; both must give the same error.
        std::optional<JsonValue> items;
        if (row.items) items = json(*row.items);
        auto got = ad::select_db_addon(items ? &*items : nullptr, row.addon_id, row.addon_type);
        if (row.expect) {
            ASSERT_TRUE(got) << got.error().chain();
            EXPECT_EQ(*got, *row.expect);
        } else {
            // The check is fatal because error() may be read only when there is no value.
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().chain(), row.error);
        }
    }
}
