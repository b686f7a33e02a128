// The audit vocabulary, description rules, column helpers and table, and
// the answer read an event at a time against the document it replaces.
#include <gtest/gtest.h>

#include <set>

#include "client_error.hpp"
#include "commands/audit/answer.hpp"
#include "commands/audit/run.hpp"
#include "fd_capture.hpp"
#include "sys/text.hpp"

namespace audit = cli::commands::audit;
using cli::JsonValue;

TEST(AuditActions, VocabularyIsWholeAndMatchesExactly) {
    std::set<std::string> names;
    for (const auto& row : audit::kActions) {
        names.insert(row.name);
        ASSERT_EQ(audit::find_action(row.name), &row) << row.name;
    }
    EXPECT_EQ(names.size(), 44u);

    struct Case {
        const char* typed;
        const char* method;  // nullptr: no match
        const char* route;
    };
    const Case cases[] = {
        {"  Read Audit Events\t", "POST", "/audit/events/query"},
        {"LIST WORKSPACES", "GET", "/workspaces/list"},
        {"stream app logs", "GET", "/apps/logs/"},
        {"list secrets", "GET", "/secrets/"},
        {"upsert secret", "POST", "/secrets"},
        {"list  roles", nullptr, nullptr},
        {"list role", nullptr, nullptr},
        {"list roles please", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"   ", nullptr, nullptr},
        {"LİST ROLES", nullptr, nullptr},  // only ASCII letters are lower-cased
    };
    for (const auto& c : cases) {
        const audit::ActionRow* row = audit::find_action(c.typed);
        if (c.method == nullptr) {
            EXPECT_EQ(row, nullptr) << c.typed;
            continue;
        }
        ASSERT_NE(row, nullptr) << c.typed;
        EXPECT_STREQ(row->method, c.method);
        EXPECT_STREQ(row->route, c.route);
    }
}

TEST(AuditActions, RoutePrefixNormalisation) {
    const std::pair<const char*, const char*> cases[] = {
        {"roles", "/v1/roles"},      {"/roles/list", "/v1/roles/list"}, {"/v2/apps", "/v2/apps"},
        {"/vault", "/vault"},        {" vault ", "/v1/vault"},          {"/v", "/v"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(audit::normalize_route_prefix(in), out) << in;
}

TEST(AuditDescriptions, RulesInOrder) {
    EXPECT_EQ(audit::kDescriptionRules.size(), 110u);
    EXPECT_STREQ(audit::kDescriptionRules[0].description, "Read audit events");
    EXPECT_STREQ(audit::kDescriptionRules[109].description, "Read my profile");

    struct Case {
        const char* method;
        const char* route;
        const char* action;
        const char* description;
    };
    const Case cases[] = {
        {"-", "/v1/teams/members/list", "-", "List team members"},
        {"-", "/v1/members/list", "-", "List workspace members"},
        {"-", "/api/v1/roles/list", "x", "List roles"},
        {"-", "/v1/xroles/list", "-", "Run operation"},
        {"-", "/v1/roles/list/", "-", "Run operation"},
        {"-", "/v1/roles/list?x=1", "deploy.started", "deploy.started"},
        {"-", "/V1/ROLES/LIST", "-", "List roles"},
        {"-", "/v1/roles/\u212Aist", "-", "Run operation"},
        {"-", "/v1/audit/events/query", "-", "Read audit events"},
        {"post", "/v1/secrets", "-", "Upsert secret"},
        {"GET", "/v1/secrets", "gateway.request", "Read resource"},
        {"POSTX", "/v1/secrets", "-", "Run operation"},
        {"po\u017Ft", "/v1/secrets", "-", "Upsert secret"},
        {"GET", "/v1/secrets/rotate", "-", "List secrets"},
        {"POST", "/v1/secrets/rotate", "-", "Rotate secret"},
        {"GET", "/v1/secrets/reveal", "-", "Reveal secret"},
        {"GET", "/v1/secrets/app-1", "-", "List secrets"},
        {"DELETE", "/v1/secrets/app-1", "gateway.request", "Delete resource"},
        {"OPTIONS", "/v1/secrets/app-1", "Gateway.Request", "Run operation"},
        {"patch", "/v1/x", "gateway.request", "Update resource"},
        {"PUT", "/v1/x", "gateway.request", "Update resource"},
        {"POST", "/v1/x", "gateway.request", "Submit operation"},
        {"-", "/v1/x", "gateway.request", "Run operation"},
        {"GET", "/v1/apps/logs/web-1/stream", "-", "Stream app logs"},
        {"GET", "/v1/apps/logs/web-1", "-", "Run operation"},
        {"GET", "/v1/secrets/apps/logs/x/stream", "-", "Stream app logs"},
        {"GET", "/v1/me", "-", "Read my profile"},
        {"GET", "/v1/auth/api-keys", "-", "List API keys"},
        {"-", "-", "  Custom Action ", "  Custom Action "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(audit::describe(c.method, c.route, c.action), c.description) << c.method << " " << c.route;

    // Each rule's own route gives its description (POST where any method
    // goes, so the GET-only secrets rule takes none of them).
    for (size_t i = 0; i < audit::kDescriptionRules.size(); ++i) {
        const auto& rule = audit::kDescriptionRules[i];
        std::string route = std::string("/v1") + rule.route + (rule.suffix ? std::string("x") + rule.suffix : "");
        if (i == 68) route = "/v1/secrets/x";
        const std::string description = audit::describe(rule.method ? rule.method : "POST", route, "-");
        EXPECT_EQ(description, rule.description) << route;
    }
}

TEST(AuditColumns, FieldClipAndTime) {
    const JsonValue event = {{"a", "  "}, {"b", 5}, {"c", " x "}, {"d", "y"}};
    EXPECT_EQ(audit::field(event, {"a", "b", "c", "d"}), " x ");
    EXPECT_EQ(audit::field(event, {"a", "b", "missing"}), "-");
    EXPECT_EQ(audit::field(JsonValue("x"), {"a"}), "-");

    const std::string s36(36, 'a');
    EXPECT_EQ(audit::clip(s36, 36), s36);
    EXPECT_EQ(audit::clip(s36 + "b", 36), std::string(35, 'a') + "\u2026");
    EXPECT_EQ(audit::clip("ééééééééé", 8), "ééééééé\u2026");
    EXPECT_EQ(audit::clip("éééééééé", 8), "éééééééé");

    const std::pair<const char*, const char*> times[] = {
        {"2024-03-05T14:07:09Z", "05/03/2024 14:07"},
        {"2024-03-05T14:07:09.123+02:00", "05/03/2024 14:07"},
        {"2024-03-05T14:07", "05/03/2024 14:07"},
        {"2024-03-05t14:07:09Z", "2024-03-05t14:0\u2026"},
        {"2024-03-05 14:07:09", "2024-03-05 14:0\u2026"},
        {"2024-03-05T14:0", "2024-03-05T14:0"},
        {"-", "-"},
        {"2024-03-05T14:0\xC3\xA9Z", "2024-03-05T14:0\u2026"},  // é across byte 16: as found, clipped
    };
    for (const auto& [in, out] : times) EXPECT_EQ(audit::time_text(in), out) << in;
}

TEST(AuditColumns, CsvCells) {
    EXPECT_EQ(audit::csv_cell(std::string("abc")), "\"abc\"");
    EXPECT_EQ(audit::csv_cell(std::string("\"")), "\"\"\"\"");
    EXPECT_EQ(audit::csv_cell(std::nullopt), "\"\"");
    // A spreadsheet runs a cell beginning with these as a formula: an
    // apostrophe inside the quotes makes it text. Only the first character counts.
    const std::pair<std::string, std::string> cells[] = {
        {"=1+2\n", "\"'=1+2\n\""},
        {"=HYPERLINK(\"http://x.example\",\"y\")", "\"'=HYPERLINK(\"\"http://x.example\"\",\"\"y\"\")\""},
        {"+1", "\"'+1\""},
        {"-2", "\"'-2\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"\tx", "\"'\tx\""},
        {"\rx", "\"'\rx\""},
        {"=", "\"'=\""},
        {"a=b", "\"a=b\""},
        {" =x", "\" =x\""},
        {"\"=x", "\"\"\"=x\""},
        {"'=x", "\"'=x\""},
        {"\n=x", "\"\n=x\""},
        {"", "\"\""},
    };
    for (const auto& [value, cell] : cells) EXPECT_EQ(audit::csv_cell(value), cell) << value;
}

// To a file the cells keep their data; on a terminal they are cleaned as the
// table cleans them, line feeds included, and the formula guard sees what is shown.
TEST(AuditColumns, CsvForATerminalIsCleaned) {
    const JsonValue events = JsonValue::parse(
        R"([{"event_id":"=1","workspace_id":"ws\u001b]0;title\u0007","principal_id":"a\nb","event_type":"\u202eevil\u2066",)"
        R"("method":"\u001b[31m-x","route":"\tr","outcome":"o\r\nk","occurred_at":7}])");
    const std::string head = "event_id,workspace_id,principal_id,event_type,method,route,outcome,occurred_at\n";
    EXPECT_EQ(audit::csv({events[0]}, false),
              head + "\"'=1\",\"ws\x1b]0;title\x07\",\"a\nb\",\"\u202eevil\u2066\",\"\x1b[31m-x\",\"'\tr\",\"o\r\nk\",\"\"\n");
    EXPECT_EQ(audit::csv({events[0]}, true),
              head + "\"'=1\",\"ws]0;title\",\"ab\",\"evil\",\"'-x\",\"\uFFFDr\",\"ok\",\"\"\n");
}

TEST(AuditTable, ControlsAndEscapes) {
    // Escapes and most controls are removed by the cleaner; what it leaves
    // (tab) becomes one U+FFFD before the padding, so columns stay aligned.
    const JsonValue events = JsonValue::parse(
        R"([{"occurred_at":"a\u0007b","outcome":"\u001b[31mok\u001b[0m","action":"x\u0085y","principal_id":"p\tq"}])");
    const std::string table = audit::table({events[0]});
    EXPECT_NE(table.find("\nab                ok        xy" + std::string(40, ' ') + "  p\uFFFDq\n"),
              std::string::npos)
        << table;
    EXPECT_EQ(audit::table({}), "no audit events found\nevents_count: 0\n");
}

TEST(CaseMapping, FullMappingsIntoAscii) {
    EXPECT_EQ(cli::sys::upper_case_full("po\u017Ft \uFB05 \uFB06 é"), "POST ST ST é");
    EXPECT_EQ(cli::sys::lower_case_full("A\u212A\u0130É"), "aki\u0307é");
}

namespace {

using cli::OutputMode;

struct AnswerMode {
    const char* name;
    bool as_csv;
    bool on_terminal;
    OutputMode mode;
};
constexpr AnswerMode kAnswerModes[] = {{"table", false, false, OutputMode::Table},
                                       {"csv", true, false, OutputMode::Table},
                                       {"csv on a terminal", true, true, OutputMode::Json},
                                       {"json", false, false, OutputMode::Json},
                                       {"jsonl", false, false, OutputMode::Jsonl}};

// What the command printed when it held the answer as one document: the
// client's value of the whole text, its events copied out, one print.
std::string printed_from_document(const std::string& body, const AnswerMode& m) {
    const JsonValue doc = cli::client_error::parse_response(200, body).value();
    const std::vector<JsonValue> events = audit::events_of(doc);
    if (m.as_csv) return audit::csv(events, m.on_terminal);
    if (m.mode == OutputMode::Table) return audit::table(events);
    const JsonValue payload = {{"events_count", events.size()}, {"response", doc}};
    return cli::sys::dump_json(payload, m.mode == OutputMode::Json ? 2 : -1) + "\n";
}

std::string printed_from_text(const std::string& body, const AnswerMode& m) {
    return testsupport::capture_fds([&] {
               EXPECT_TRUE(audit::print_answer(body, m.as_csv, m.on_terminal, m.mode).ok());
           }).out;
}

// Events of every shape the platform could send, and more of them than one
// piece of output holds.
std::string many_events(size_t count) {
    static const char* const kShapes[] = {
        R"({"event_id":"evt_%","workspace_id":"ws_demo","principal_id":"usr_%","event_type":"api.request",)"
        R"("action":"gateway.request","method":"POST","route":"/v1/roles/list","outcome":"allow",)"
        R"("occurred_at":"2024-03-05T14:07:09Z"})",
        R"({"route":"/v1/x/%","outcome":"deny","outcome":"allow","method":"get","occurred_at":"2024-03-05 14:07"})",
        R"({"principal_id":"\u65e5\u672c\ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t \u0000\u001b[31m","event_id":"=%"})",
        R"({"n":[1.0,1e2,-0,1.5e-7,0.1,12345678901234567890,-9223372036854775809,-5],"deep":{"b":[{}],"a":[]}})",
        R"({})", R"(null)", R"([1,{"event_id":"x"}])", R"("text %")", R"(7.25)",
        R"({"zeta":1,"Alpha":2,"\u00e9":3,"_":4,"event_type":"\u202eevil\u2066","action":"a much longer action text than forty-two characters %"})",
    };
    std::string out = "[";
    for (size_t i = 0; i < count; ++i) {
        std::string shape = kShapes[i % std::size(kShapes)];
        for (size_t at; (at = shape.find('%')) != std::string::npos;) shape.replace(at, 1, std::to_string(i));
        out += (i > 0 ? ",\n " : "") + shape;
    }
    return out + "]";
}

// `piece` `count` times, each "%" in it replaced by the count so far.
std::string repeated(const std::string& piece, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        std::string one = piece;
        for (size_t at; (at = one.find('%')) != std::string::npos;) one.replace(at, 1, std::to_string(i));
        out += one;
    }
    return out;
}

// `count` top-level members "a0": [0], "a1": [1], ... besides `rest`.
std::string many_arrays(size_t count, const std::string& rest) {
    return "{" + repeated(R"("a%":[%],)", count) + rest + "}";
}

// Events that are mostly numbers, of every kind the parser tells apart:
// integers at and beyond the ends of both 64-bit ranges, minus zero, exponents
// of either case, fractions whose shortest form is long, and magnitudes at
// and below the smallest a double holds.
std::string number_events(size_t count) {
    static const char* const kNumbers =
        "0,-0,1,-1,18446744073709551615,18446744073709551616,9223372036854775807,9223372036854775808,"
        "-9223372036854775808,-9223372036854775809,123456789012345678901234567890,1.0,-0.0,1e2,1E-2,1e+2,"
        "0.1,0.30000000000000004,1.5e-7,-2.5E+300,1.7976931348623157e308,2.2250738585072014e-308,4.9e-324,"
        "2e-324,1e-400,-1e-400,0.0000000000000000000000000000001e-300,100000000000000000000000.0,3.14159265358979323846,"
        "%";
    std::string out = "[";
    for (size_t i = 0; i < count; ++i) {
        std::string numbers = kNumbers;
        numbers.replace(numbers.find('%'), 1, std::to_string(i * 7919) + "." + std::to_string(i));
        out += (i > 0 ? "," : "") + std::string(R"({"event_id":"n)") + std::to_string(i) + R"(","n":[)" + numbers +
               R"(],"m":{"x":-)" + std::to_string(i) + ".5e-3}}";
    }
    return out + "]";
}

}  // namespace

// Every answer, in every mode, prints the bytes that the document of the
// whole answer printed: which member holds the events (a name given twice,
// arrays besides them, many and long-named), key order, numbers of every
// kind, escapes, depth, and the answers that are no object or no JSON at all.
TEST(AuditAnswer, PrintsWhatTheWholeDocumentPrinted) {
    const std::string events = many_events(1200);
    const std::string long_name = "{\"" + std::string(5000, 'n') + "\":[" + repeated("0,", 1000) +
                                  R"(0],"items":[{"outcome":"after a long name"}]})";
    const std::vector<std::string> bodies = {
        R"({"items":)" + events + R"(,"next_offset":1200,"meta":{"b":[1,2],"a":"x"}})",
        R"({"events":)" + events + R"(,"items":[{"outcome":"after"}],"z":[[],{}]})",
        R"({"items":null,"events":)" + events + "}",
        R"({"items":[{"outcome":"first"}],"items":{"x":1},"events":[{"outcome":"e"}]})",
        R"({"items":{"x":1},"items":[{"outcome":"second"}],"items":[]})",
        R"({"items":[1],"items":[{"outcome":"b"},2],"items":[3,{"outcome":"c"}]})",
        " \t\r\n{\"items\":[]}\n",
        // As a platform that indents its answers sends them.
        "{\n  \"n\" : -1.5e+3 ,\n  \"items\" : [ {\"a\" : true} , 2 ] ,\n  \"s\" : \"x\\\\\" , \"z\" : [ 2 ]\n}\n",
        "\xEF\xBB\xBF{\"items\":[{\"outcome\":\"bom\"}]}",
        "{}",
        R"({"items":"x","events":7})",
        R"([{"outcome":"top"}])",
        R"("text")",
        "42",
        "null",
        "",
        "not json",
        R"({"items":[{"outcome":"x"}]} trailing)",
        R"({"items":[{"outcome":"x"},]})",
        R"({"items":[{"outcome":"x"}],"items":[{"n":1e400}]})",
        R"({"items":[{"outcome":"\ud800"}]})",
        "{\"items\":[{\"outcome\":\"\xff\"}]}",
        R"({"items":[)" + std::string(125, '[') + std::string(125, ']') + "]}",
        R"({"items":[)" + std::string(126, '[') + std::string(126, ']') + "]}",
        R"({"items":[{"outcome":"x")",
        // Arrays beside the events in every position, printed in the order
        // of their names, not the text's.
        many_arrays(300, R"("items":[{"event_id":"e1"}])"),
        R"({"z":[3,[2],{"k":[1]}],"items":[{"event_id":"i"}],"b":[],"a":[{"outcome":"a"}],"events":[1],"c":[[]]})",
        R"({"items":[1],"m":[2],"items":[{"event_id":"last"}],"m":{"x":[3]},"items":[{"outcome":"kept"}]})",
        long_name,
        R"({"items":)" + number_events(60) + "}",
        R"({"first":[)" + std::string(120, '[') + std::string(120, ']') + R"(],"items":[{"d":)" + std::string(124, '[') +
            std::string(124, ']') + "}]}",
        R"({"items":[{"outcome":")" + repeated(R"(\u00e9\n\"x\\\ud83d\ude00)", 3000) + R"("}]})",
        R"({"items":[{)" + repeated(R"("k%":%,)", 3000) + R"("k5":"again"}]})",
        "{" + repeated(R"("items":[{"event_id":"%"}],)", 300) + R"("events":[]})",
    };
    for (const auto& body : bodies) {
        for (const auto& m : kAnswerModes) {
            SCOPED_TRACE(std::string(m.name) + " of " + body.substr(0, 80));
            const std::string expected = printed_from_document(body, m);
            const std::string printed = printed_from_text(body, m);
            ASSERT_EQ(printed.size(), expected.size());
            ASSERT_EQ(printed, expected);
        }
    }
}

// After the parser's pass the text is read once to find the arrays and then
// each array once, whatever the answer's shape: ten thousand arrays beside
// the events once cost a pass over the text for each of them.
TEST(AuditAnswer, ReadsTheTextAgainAtMostOnce) {
    const std::vector<std::string> bodies = {
        many_arrays(10000, R"("items":[{"event_id":"e1"}])"),
        "{" + repeated(R"("items":[{"event_id":"%"}],"z%":[[%]],)", 2000) + R"("events":[1]})",
        R"({"items":)" + number_events(300) + R"(,"z":[1],"a":[{"b":[2]}]})",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.substr(0, 80));
        for (OutputMode mode : {OutputMode::Json, OutputMode::Jsonl}) {
            const audit::EventsAnswer answer(body);
            audit::StdoutChunks out;
            const std::string printed = testsupport::capture_fds([&] {
                                            EXPECT_TRUE(answer.print_json(mode, out).ok());
                                            out.flush();
                                        }).out;
            ASSERT_EQ(printed, printed_from_document(body, kAnswerModes[mode == OutputMode::Json ? 3 : 4]));
            EXPECT_LE(answer.bytes_read_again(), 2 * body.size());
        }
        const audit::EventsAnswer answer(body);
        size_t events = 0;
        answer.for_each_event([&](const JsonValue&) { ++events; });
        EXPECT_EQ(events, answer.events_count());
        EXPECT_LE(answer.bytes_read_again(), 2 * body.size());
    }
}
