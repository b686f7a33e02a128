// The deploy start body and its idempotency key.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "commands/deploy_support.hpp"
#include "sys/text.hpp"

namespace {

using cli::JsonValue;
namespace ds = cli::commands::deploy_support;
using std::chrono::system_clock;

// The body is compared as text, so key order, spacing and number format are pinned along with the
// values. Absent options are written as null and their keys stay.
TEST(DeployStart, BodyIsTheExactCompactText) {
    // In the last row the runtime is given with "z" before "a" and comes out sorted, while the
    // items inside its array keep their order.
    struct Case {
        const char* name;
        std::optional<std::string> git_sha;
        std::optional<JsonValue> runtime, release_command;
        std::string want;
    } cases[] = {
        {"as ship sends it", std::string("3f2a9c41d7e0"), std::nullopt, std::nullopt,
         R"({"app_id":"shop-api","billable":false,"environment":"prod","git_sha":"3f2a9c41d7e0",)"
         R"("idempotency_key":"cli:ship:1700000000123456789","image":"shop-api:3f2a9c4","max_surge":1,)"
         R"("max_unavailable":1,"release_command":null,"runtime":null,"strategy":"rolling","workspace_id":"ws_1"})"},
        {"nothing optional", std::nullopt, std::nullopt, std::nullopt,
         R"({"app_id":"shop-api","billable":false,"environment":"prod","git_sha":null,)"
         R"("idempotency_key":"cli:ship:1700000000123456789","image":"shop-api:3f2a9c4","max_surge":1,)"
         R"("max_unavailable":1,"release_command":null,"runtime":null,"strategy":"rolling","workspace_id":"ws_1"})"},
        {"runtime and release command kept as given", std::string("abc"),
         JsonValue::parse(R"({"z":1,"a":[null,"x"]})"), JsonValue::parse(R"(["migrate","--yes"])"),
         R"({"app_id":"shop-api","billable":false,"environment":"prod","git_sha":"abc",)"
         R"("idempotency_key":"cli:ship:1700000000123456789","image":"shop-api:3f2a9c4","max_surge":1,)"
         R"("max_unavailable":1,"release_command":["migrate","--yes"],"runtime":{"a":[null,"x"],"z":1},)"
         R"("strategy":"rolling","workspace_id":"ws_1"})"},
    };
    for (const auto& c : cases) {
        JsonValue body = ds::start_payload("ws_1", "shop-api", "prod", "shop-api:3f2a9c4", c.git_sha,
                                           "cli:ship:1700000000123456789", c.runtime, c.release_command);
        EXPECT_EQ(cli::sys::dump_json(body), c.want) << c.name;
        // Signed and unsigned 1 print alike, so the text above cannot tell them apart and the
        // number type needs its own check.
        EXPECT_TRUE(body["max_surge"].is_number_unsigned()) << c.name;
    }
}

// ASCII letters and digits stay as they are, and any other character becomes one hyphen. "é" is a
// letter but is replaced too, with one hyphen for its two bytes.
TEST(DeployStart, OperationWordSanitiser) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"ship", "ship"},
        {"Ship2", "Ship2"},
        {"a b_c\xC3\xA9" "d", "a-b-c-d"},  // space, underscore and é: one "-" each
        {"--", "--"},
        {" x ", "-x-"},                      // nothing trimmed, runs not merged
        {"\xF0\x9F\x9A\x80!", "--"},         // one character, however many bytes
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ds::sanitize_operation(c.in), c.out) << c.in;
}

TEST(DeployStart, KeyIsOperationAndNanosecondsSince1970) {
    using namespace std::chrono;
    // The tick of system_clock is up to the platform, and a finer duration does not convert to a
    // coarser one implicitly, hence the explicit cast.
    const auto at = [](nanoseconds since) {
        return system_clock::time_point(duration_cast<system_clock::duration>(since));
    };
    // A time before 1970 is held at 0 instead of giving a negative number. The largest time point
    // expects 2^63 - 1, which is the nanosecond count of a clock that ticks in signed 64-bit
    // nanoseconds. The last row shows that the operation passes through the sanitiser: "de ploy"
    // becomes "de-ploy".
    struct Case {
        system_clock::time_point when;
        std::string operation, want;
    } cases[] = {
        {at(seconds(1700000000) + nanoseconds(123456789)), "ship", "cli:ship:1700000000123456789"},
        {at(nanoseconds(5)), "ship", "cli:ship:5"},
        {at(seconds(1)), "ship", "cli:ship:1000000000"},
        {system_clock::time_point(), "ship", "cli:ship:0"},
        {at(-seconds(1)), "ship", "cli:ship:0"},
        {system_clock::time_point::max(), "ship", "cli:ship:9223372036854775807"},
        {at(seconds(2)), "de ploy", "cli:de-ploy:2000000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(ds::idempotency_key(c.operation, c.when), c.want);

    // Made from the clock now: 19 digits today, and no earlier than a moment ago.
    const auto before = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // Made after `before` was read, so its time should be equal or later.
    const std::string key = ds::effective_idempotency_key();
    // Has to pass before the number is read below: it guarantees that digits follow the prefix,
    // and 19 of them for the conversion.
    ASSERT_TRUE(std::regex_match(key, std::regex("cli:ship:[1-9][0-9]{18}"))) << key;
    // "cli:ship:" is nine characters long, so the substring from 9 is the bare nanosecond count.
    EXPECT_GE(std::stoll(key.substr(9)), before);
}

}  // namespace
