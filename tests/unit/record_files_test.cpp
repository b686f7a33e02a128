// The files that hold one declared record: each value is written to exactly
// the text such files have always held, and that text reads back to the same
// value, which writes the same text again. Every member is set apart from its
// default, so a key the writer leaves out or the reader drops shows (the
// connections file with keys holding nothing is in db_connections_test).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/db/agent.hpp"
#include "commands/db/connections.hpp"
#include "commands/studio/state.hpp"

namespace db = cli::commands::db;
namespace studio = cli::commands::studio;

namespace {

// The record's type is hidden inside round_trip, so agent, studio and connections records can
// share one array and one loop.
struct FileRecordCase {
    const char* name;
    std::string written;  // by the file's writer
    const char* text;     // what the file holds
    // Reads the text and writes it again: "" when both give back what was written.
    std::function<std::string(std::string_view)> round_trip;
};

// T must be copyable and comparable with ==. The result of parse must test as true on success,
// give the value through *, and otherwise offer error().chain(). The writer runs at once to fill
// written; reading waits until round_trip is called.
template <class T, class Write, class Parse>
FileRecordCase file_record_case(const char* name, const T& value, Write write, Parse parse, const char* text) {
    // Everything is captured by copy because value is usually a temporary in the caller's argument
    // list, destroyed before the test loop calls this function.
    auto round_trip = [value, write, parse](std::string_view read) -> std::string {
        auto back = parse(read);
        if (!back) return back.error().chain();
        // The value is compared before the text, so a key dropped by the reader is reported as a
        // wrong value and not as a difference in the rewritten text.
        if (!(*back == value)) return "read to another value";
        if (write(*back) != read) return "written again to another text";
        return "";
    };
    return {name, write(value), text, round_trip};
}

db::DbAgentState agent_state_of_every_key() {
    db::DbAgentState state;
    // The numbers sit at the top of their ranges: 4294967295 for 32 bits, 65535 for 16 and, for
    // token_ttl, 18446744073709551615 for 64. The last has no exact double, so a detour through
    // floating point would change it.
    state.pid = 4294967295u;
    state.host = "localhost";
    state.port = 65535;
    // The quote and the backslash must be escaped in the file, while the dash and the underscore
    // stay as they are.
    state.token = "abc-_\"\\";
    state.token_ttl = 18446744073709551615u;
    state.allow_secrets_read = true;
    state.started_at_epoch = 1700000000;
    return state;
}

studio::StudioState studio_state_of_every_key() {
    studio::StudioState state;
    state.host = "127.0.0.1";
    // The ports differ from each other, as do the process ids, so two swapped keys would show in
    // the text.
    state.ui_port = 41001;
    state.server_port = 41002;
    state.agent_port = 65535;
    state.ui_pid = 101;
    state.server_pid = 102;
    state.agent_pid = 4294967295u;
    state.agent_token = "tok";
    state.token_ttl = 3600;
    state.started_at_epoch = 18446744073709551615u;
    state.connections_file = "/home/\xC3\xBC/.olvy/studio.json";
    return state;
}

db::LocalConnectionsFile connections_of_every_key() {
    db::LocalConnectionParams params;
    params.driver = "postgres";
    params.host = "127.0.0.1";
    params.port = 5432;
    params.username = "user";
    params.password = "pa\"ss\x01";
    params.database = std::vector<std::string>{"a", "b"};
    params.ssl_mode = "require";
    params.ssh_enabled = true;
    params.ssh_connection_id = "ssh-1";
    params.ssh_host = "jump";
    params.ssh_port = 22;
    params.ssh_user = "ops";
    params.ssh_password = "sp";
    params.ssh_key_file = "/k";
    params.ssh_key_passphrase = "kp";
    // A false that has been set is still written as a key of its own.
    params.save_in_keychain = false;
    params.connection_id = "c-1";
    db::LocalConnectionsFile file;
    // The smallest 32-bit int is spelled as a subtraction because 2147483648 alone does not fit an
    // int. The connection below takes the other end of the range, and its "grp-1" names this
    // group.
    file.groups.push_back({"grp-1", "Demo", true, -2147483647 - 1});
    file.connections.push_back({"conn-a", "pg", params, "grp-1", 2147483647});
    return file;
}

TEST(RecordFiles, WrittenToTheirTextAndReadBackToTheSameValue) {
    // The texts are compared byte for byte, so key order, the two-space indent and the lack of a
    // final newline all count. A default agent state still writes all seven keys, with zeros and
    // empty strings, and empty lists stay on one line as [].
    const FileRecordCase cases[] = {
        file_record_case("agent state", agent_state_of_every_key(), db::agent_state_text, db::parse_agent_state,
                         R"({
  "pid": 4294967295,
  "host": "localhost",
  "port": 65535,
  "token": "abc-_\"\\",
  "token_ttl": 18446744073709551615,
  "allow_secrets_read": true,
  "started_at_epoch": 1700000000
})"),
        file_record_case("agent state of zeros", db::DbAgentState{}, db::agent_state_text, db::parse_agent_state,
                         R"({
  "pid": 0,
  "host": "",
  "port": 0,
  "token": "",
  "token_ttl": 0,
  "allow_secrets_read": false,
  "started_at_epoch": 0
})"),
        file_record_case("studio state", studio_state_of_every_key(), studio::state_text, studio::parse_state,
                         R"({
  "host": "127.0.0.1",
  "ui_port": 41001,
  "server_port": 41002,
  "agent_port": 65535,
  "ui_pid": 101,
  "server_pid": 102,
  "agent_pid": 4294967295,
  "agent_token": "tok",
  "token_ttl": 3600,
  "started_at_epoch": 18446744073709551615,
  "connections_file": "/home/ü/.olvy/studio.json"
})"),
        file_record_case("empty connections file", db::LocalConnectionsFile{}, db::render_connections_file,
                         db::parse_connections_file, "{\n  \"groups\": [],\n  \"connections\": []\n}"),
        file_record_case("connections file", connections_of_every_key(), db::render_connections_file,
                         db::parse_connections_file, R"({
  "groups": [
    {
      "id": "grp-1",
      "name": "Demo",
      "collapsed": true,
      "sort_order": -2147483648
    }
  ],
  "connections": [
    {
      "id": "conn-a",
      "name": "pg",
      "params": {
        "driver": "postgres",
        "host": "127.0.0.1",
        "port": 5432,
        "username": "user",
        "password": "pa\"ss\u0001",
        "database": [
          "a",
          "b"
        ],
        "ssl_mode": "require",
        "ssh_enabled": true,
        "ssh_connection_id": "ssh-1",
        "ssh_host": "jump",
        "ssh_port": 22,
        "ssh_user": "ops",
        "ssh_password": "sp",
        "ssh_key_file": "/k",
        "ssh_key_passphrase": "kp",
        "save_in_keychain": false,
        "connection_id": "c-1"
      },
      "group_id": "grp-1",
      "sort_order": 2147483647
    }
  ]
})"),
    };
    for (const FileRecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.written, c.text);
        // The expected text is read here, not c.written, so the reader is tested on the right
        // input even when the writer has just failed.
        EXPECT_EQ(c.round_trip(c.text), "");
    }
}

}  // namespace
