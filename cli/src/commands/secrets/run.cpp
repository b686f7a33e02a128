/*
 * Turns a `secrets` subcommand into a request to the platform and prints the answer. run() fills
 * one Context and visits the command: listing is a GET handled whole by run_list(), while the
 * other subcommands go through a builder that returns a Request and a shared send() that posts it.
 * The builders do the asking, so ids, prompts, confirmations and input files are settled before
 * send() starts. A failure in a builder travels inside its CliResult, and send() returns it
 * without posting. A new subcommand therefore needs a builder and a branch in run().
 */
#include "commands/secrets/run.hpp"

#include <charconv>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "commands/auth_utils.hpp"
#include "commands/deploy_support.hpp"
#include "commands/interactive.hpp"
#include "commands/output_support.hpp"
#include "commands/permission_hints.hpp"
#include "output/output.hpp"
#include "project_toml.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"
#include "sys/url.hpp"

namespace cli::commands::secrets {

namespace {

constexpr const char* kAppPrompt = "App ID  (the app whose secrets you want to manage):";
constexpr const char* kAppMissing = "app id is required; provide --app or set `app` in olvy.toml";
constexpr const char* kKeyMissing = "secret key is required; provide --secret-key";
constexpr const char* kVersionPrompt = "Target version  (secret version number to roll back to):";
constexpr const char* kVersionMissing = "target version is required; provide --target-version";
// Printed by send() for requests whose notice flag is set, on standard error and after the result.
constexpr const char* kNotice = "Secrets updated. Run `olvy ship` to apply changes to your running app.\n";
// The permission a request needs, passed along with its result so that a hint can name it; reads
// carry the first, changes the second.
constexpr const char* kRead = "secrets.read";
constexpr const char* kWrite = "secrets.write";

// What every branch works with.
struct Context {
    // Held by reference, so the arguments must outlive the Context; run() keeps both within one
    // call.
    const CliArgs& args;
    client::ApiClient client;
    std::string token;
    // Only the app picker looks at it.
    std::optional<std::string> picker_workspace;
};

// A branch's request, ready to send.
struct Request {
    std::string path;
    JsonValue body;
    // A bare pointer, valid because the builders pass only the constants above.
    const char* permission;
    bool notice;  // the values changed: remind the operator to ship
};

// Binds resolve_app_id() to the Context, so the builders differ only in which subcommand's own app
// id they hand in.
CliResult<std::string> app_of(const std::optional<std::string>& app_id, const Context& c) {
    return resolve_app_id(app_id, c.args, c.client, c.token, c.picker_workspace);
}

// The prompt varies with the subcommand, but the message for a missing key is the same for them
// all.
CliResult<std::string> key_of(const std::optional<std::string>& key, const char* prompt) {
    return interactive::required_text(key, prompt, kKeyMissing);
}

using json::or_null;

// A sign, then decimal digits only, in the signed 64-bit range.
std::optional<std::int64_t> decimal_i64(const std::string& text) {
    // Skips one leading sign for the digit check. Empty text gives start 0 and a lone "-" gives
    // start 1, both equal to the size, so the next line rejects them before text[0] is read again.
    const size_t start = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (start == text.size()) return std::nullopt;
    // Checking from start onward also refuses a second sign: in "+-5" the "-" at index 1 is not a
    // digit.
    for (size_t i = start; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // std::from_chars understands a leading "-" but not "+", so only the plus is stepped over:
    // "+12" is parsed from "12", while "-12" is parsed whole.
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(first, text.data() + text.size(), value, 10);
    // The digits are already checked, so what fails here is the range: 9223372036854775807 is
    // accepted and 9223372036854775808 is not.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Stands apart from send() because it uses GET, puts the app id in the path instead of a body, and
// lays out its own table rows.
Status run_list(const List& cmd, const Context& c) {
    OLVY_TRY_ASSIGN(std::string app_id, app_of(cmd.app_id, c));
    // One path segment, whatever the id holds.
    auto segment = sys::url::encode_path_segment(app_id);
    // An id that cannot be encoded stops here, before a path is built from it.
    if (!segment)
        return CliError("invalid app id `" + app_id + "`; provide --app-id or --app with the application's id");
    const std::string path = "/secrets/" + *segment;
    OLVY_TRY_ASSIGN(JsonValue response, permission_hints::with_required_permission(c.client.get(path, c.token), kRead));
    // Outside table mode the response is handed over as it came, with no rows and no path wrapped
    // around it.
    if (c.args.output != OutputMode::Table) return output::print_payload(c.args.output, {}, response);

    // A response that is not an array counts as 0 items and adds no further rows.
    output::Rows rows = {{"app_id", app_id},
                         {"items_count", std::to_string(response.is_array() ? response.size() : 0)}};
    if (response.is_array()) {
        // Each secret adds three rows under the same labels, so an array of two gives 2 + 3 * 2 =
        // 8 rows. The repeated names need a list of pairs; a map would keep one secret.
        for (const auto& item : response) {
            rows.emplace_back("secret_key", field_str(item, "secret_key"));
            rows.emplace_back("key_version", field_str(item, "key_version"));
            rows.emplace_back("updated_at", field_str(item, "updated_at"));
        }
    }
    return output::print_payload(c.args.output, rows, JsonValue{{"path", path}, {"response", response}});
}

// The shell may have split or joined the pairs, so the words are first regrouped into items and
// then parsed one by one. The first bad item ends the command, and none of the pairs is sent.
CliResult<Request> set_request(const Set& cmd, const Context& c) {
    OLVY_TRY_ASSIGN(std::string app_id, app_of(cmd.app_id, c));
    const std::vector<std::string> items = secrets_support::normalize_set_args(cmd.pairs);
    // Also catches words that hold nothing but commas and blanks, since normalize_set_args() drops
    // empty pieces.
    if (items.empty()) return CliError("provide at least one KEY=VALUE pair");
    std::vector<SecretPair> pairs;
    for (const auto& item : items) {
        auto parsed = secrets_support::parse_item(item);
        if (auto* error = std::get_if<std::string>(&parsed)) return CliError(*error);
        pairs.push_back(std::get<SecretPair>(std::move(parsed)));
    }
    // The count is taken after regrouping, not from the words typed: `A=1` goes to the single
    // endpoint, while the one word `A=1,B=2` becomes two pairs and goes to the bulk one. The two
    // bodies differ in shape, so path and body must change together.
    if (pairs.size() == 1) {
        JsonValue body = {
            {"app_id", app_id}, {"secret_key", pairs[0].key}, {"secret_value", pairs[0].value}, {"tenant_id", nullptr}};
        return Request{"/secrets", std::move(body), kWrite, true};
    }
    JsonValue body = {{"app_id", app_id}, {"items", secret_item_objects(pairs)}, {"tenant_id", nullptr}};
    return Request{"/secrets/bulk/upsert", std::move(body), kWrite, true};
}

CliResult<Request> unset_request(const Unset& cmd, const Context& c) {
    OLVY_TRY_ASSIGN(std::string app_id, app_of(cmd.app_id, c));
    OLVY_TRY_ASSIGN(std::string key, key_of(cmd.secret_key, "Secret key  (identifier of the secret to delete):"));
    // Confirmation comes after the prompts and before the Request exists, so a refusal leaves
    // send() nothing to post.
    OLVY_TRY(deploy_support::ensure_confirmed(c.args, "secrets unset"));
    return Request{"/secrets/delete", {{"app_id", app_id}, {"secret_key", key}}, kWrite, true};
}

// `reveal` and `history` differ only in path and prompt.
template <class Cmd>
CliResult<Request> read_request(const Cmd& cmd, const Context& c, const char* path, const char* prompt) {
    // Works for a command type that has app_id, secret_key and tenant_id. The caller supplies the
    // path and prompt; read permission and no notice are fixed here, since neither use changes a
    // value.
    OLVY_TRY_ASSIGN(std::string app_id, app_of(cmd.app_id, c));
    OLVY_TRY_ASSIGN(std::string key, key_of(cmd.secret_key, prompt));
    JsonValue body = {{"app_id", app_id}, {"secret_key", key}, {"tenant_id", or_null(cmd.tenant_id)}};
    return Request{path, std::move(body), kRead, false};
}

CliResult<Request> rollback_request(const Rollback& cmd, const Context& c) {
    OLVY_TRY_ASSIGN(std::string app_id, app_of(cmd.app_id, c));
    OLVY_TRY_ASSIGN(std::string key, key_of(cmd.secret_key, "Secret key  (identifier of the secret to roll back):"));
    std::int64_t version = 0;
    // A version given as an option arrives already parsed, so only a typed one goes through
    // decimal_i64(). Neither route checks that the number is positive or exists; it is sent as it
    // is.
    if (cmd.target_version) {
        version = *cmd.target_version;
    } else {
        // Passing no value makes the helper ask for one, or fail with the message for a missing
        // version.
        OLVY_TRY_ASSIGN(std::string typed, interactive::required_text(std::nullopt, kVersionPrompt, kVersionMissing));
        auto parsed = decimal_i64(typed);
        if (!parsed) return CliError("target version must be a valid integer");
        version = *parsed;
    }
    OLVY_TRY(deploy_support::ensure_confirmed(c.args, "secrets rollback"));
    // One variable fills both version members, so they cannot disagree: for version 3 the body
    // holds 3 twice.
    JsonValue body = {{"app_id", app_id},
                      {"confirm_target_version", version},
                      {"secret_key", key},
                      {"target_version", version},
                      {"tenant_id", or_null(cmd.tenant_id)}};
    return Request{"/secrets/rollback", std::move(body), kWrite, true};
}

CliResult<Request> bulk_upsert_request(const BulkUpsert& cmd, const Context& c) {
    OLVY_TRY_ASSIGN(std::string app_id, app_of(cmd.app_id, c));
    // Items from the options and the file are merged and checked before the request is built, so
    // one bad line in the file means nothing is uploaded. This path asks for no confirmation.
    OLVY_TRY_ASSIGN(std::vector<SecretPair> pairs,
                    secrets_support::resolve_bulk_upsert_items(cmd.items, cmd.items_file));
    JsonValue body = {{"app_id", app_id}, {"items", secret_item_objects(pairs)}, {"tenant_id", or_null(cmd.tenant_id)}};
    return Request{"/secrets/bulk/upsert", std::move(body), kWrite, true};
}

CliResult<Request> bulk_delete_request(const BulkDelete& cmd, const Context& c) {
    OLVY_TRY_ASSIGN(std::string app_id, app_of(cmd.app_id, c));
    // The keys file stays unread until the operator has agreed.
    OLVY_TRY(deploy_support::ensure_confirmed(c.args, "secrets bulk-delete"));
    OLVY_TRY_ASSIGN(std::vector<std::string> keys,
                    secrets_support::resolve_bulk_delete_keys(cmd.secret_keys, cmd.keys_file));
    // The keys may come from the command line, the file or both; an empty list has already been
    // refused, so the body names at least one key.
    return Request{"/secrets/bulk/delete", {{"app_id", app_id}, {"secret_keys", keys}}, kWrite, true};
}

CliResult<Request> rotate_request(const Rotate& cmd, const Context& c) {
    OLVY_TRY_ASSIGN(std::string app_id, app_of(cmd.app_id, c));
    OLVY_TRY_ASSIGN(std::string key, key_of(cmd.secret_key, "Secret key  (identifier of the secret to rotate):"));
    OLVY_TRY(deploy_support::ensure_confirmed(c.args, "secrets rotate"));
    // The platform picks the new value; none is sent.
    JsonValue body = {{"app_id", app_id},
                      {"reason", or_null(cmd.reason)},
                      {"secret_key", key},
                      {"tenant_id", or_null(cmd.tenant_id)}};
    // The notice is set even though no value was sent, because the stored one is replaced.
    return Request{"/secrets/rotate", std::move(body), kWrite, true};
}

CliResult<Request> purge_request(const PurgeDeleted& cmd, const Context& c) {
    OLVY_TRY_ASSIGN(std::string app_id, app_of(cmd.app_id, c));
    OLVY_TRY(deploy_support::ensure_confirmed(c.args, "secrets purge-deleted"));
    // `before` means whatever the platform makes of it.
    JsonValue body = {{"app_id", app_id}, {"before", or_null(cmd.before)}, {"tenant_id", or_null(cmd.tenant_id)}};
    // Needs the write permission, yet leaves the notice off: the operator is not told to ship
    // after a purge.
    return Request{"/secrets/purge-deleted", std::move(body), kWrite, false};
}

// The platform pages audit events by at least one and at most 500.
std::uint64_t audit_page_size(std::uint64_t requested) {
    // Out-of-range sizes are pulled to the nearest limit instead of being refused: 0 becomes 1, 50
    // stays 50, and 501 becomes 500.
    constexpr std::uint64_t kMaxPage = 500;
    if (requested == 0) return 1;
    return requested < kMaxPage ? requested : kMaxPage;
}

// Policies are a group within the group, so this visits a second variant inside the command. All
// three branches leave the notice off, because they deal with the rules for a secret and not its
// value.
CliResult<Request> policy_request(const Policy& cmd, const Context& c) {
    return std::visit(
        [&](const auto& sub) -> CliResult<Request> {
            using T = std::decay_t<decltype(sub)>;
            if constexpr (std::is_same_v<T, policy::List>) {
                OLVY_TRY_ASSIGN(std::string app_id, app_of(sub.app_id, c));
                return Request{
                    "/secrets/policy/list", {{"app_id", app_id}, {"tenant_id", or_null(sub.tenant_id)}}, kRead, false};
            } else if constexpr (std::is_same_v<T, policy::Upsert>) {
                OLVY_TRY_ASSIGN(std::string app_id, app_of(sub.app_id, c));
                OLVY_TRY_ASSIGN(std::string key, key_of(sub.secret_key, "Secret key  (policy target key):"));
                // A limit that was not given is sent as null, not left out, so the body has the
                // same members whatever the operator typed.
                JsonValue body = {{"app_id", app_id},
                                  {"max_versions", or_null(sub.max_versions)},
                                  {"rotation_interval_days", or_null(sub.rotation_interval_days)},
                                  {"secret_key", key},
                                  {"tenant_id", or_null(sub.tenant_id)}};
                return Request{"/secrets/policy/upsert", std::move(body), kWrite, false};
            } else {
                // Asked before anything else, even the app.
                OLVY_TRY(deploy_support::ensure_confirmed(c.args, "secrets policy delete"));
                // From here on the order is the usual one; a refused confirmation has already
                // returned, so neither the app picker nor the key prompt appears.
                OLVY_TRY_ASSIGN(std::string app_id, app_of(sub.app_id, c));
                OLVY_TRY_ASSIGN(std::string key, key_of(sub.secret_key, "Secret key  (policy key to delete):"));
                JsonValue body = {{"app_id", app_id}, {"secret_key", key}, {"tenant_id", or_null(sub.tenant_id)}};
                return Request{"/secrets/policy/delete", std::move(body), kWrite, false};
            }
        },
        cmd.command.subcommand);
}

CliResult<Request> audit_request(const AuditQuery& cmd, const Context& c) {
    OLVY_TRY_ASSIGN(std::string app_id, app_of(cmd.app_id, c));
    JsonValue limit = nullptr;
    // Only a limit that was given is clamped. Without --limit the body carries null, while
    // `--limit 0` carries 1, so the two must not be folded into one default.
    if (cmd.limit) limit = audit_page_size(*cmd.limit);
    JsonValue offset = nullptr;
    // The offset has no bounds here and goes out as typed, zero included.
    if (cmd.offset) offset = *cmd.offset;
    JsonValue body = {{"action", or_null(cmd.action)},
                      {"actor_id", or_null(cmd.actor_id)},
                      {"app_id", app_id},
                      {"from", or_null(cmd.from)},
                      {"limit", std::move(limit)},
                      {"offset", std::move(offset)},
                      {"outcome", or_null(cmd.outcome)},
                      {"to", or_null(cmd.to)}};
    return Request{"/secrets/audit/query", std::move(body), kRead, false};
}

// Takes the builder's whole result, error included, so each branch in run() can pass its builder's
// call straight in.
Status send(const CliResult<Request>& prepared, const Context& c) {
    if (!prepared) return prepared.error();
    const Request& r = *prepared;
    OLVY_TRY_ASSIGN(JsonValue response, permission_hints::with_required_permission(
                                            c.client.post_json(r.path, r.body, c.token), r.permission));
    output::Rows rows;
    // The row is read back from the body, so it shows the app id that was really sent, whether it
    // came from an option, the project file or a prompt.
    if (auto app = json::string_member(r.body, "app_id")) rows.emplace_back("app_id", *app);
    JsonValue payload = {{"path", r.path}, {"response", response}};
    // By now the platform has answered, so an error from printing does not mean that the change
    // was not made. Such an error also returns before the notice.
    OLVY_TRY(output_support::print_response_table(c.args.output, payload, response, rows, std::nullopt));
    if (r.notice) sys::write_stderr(kNotice);
    return ok();
}

}  // namespace

CliResult<std::string> resolve_app_id(const std::optional<std::string>& app_id, const CliArgs& args,
                                      const client::ApiClient& client, const std::string& token,
                                      const std::optional<std::string>& workspace_id) {
    // Presence decides, not content: with `--app-id a --app b` the result starts from "a". Every
    // builder and run_list() come through here, so a change of precedence affects the whole group.
    const std::optional<std::string>& candidate = app_id ? app_id : args.app;
    return interactive::required_app_id_with_select(candidate, kAppPrompt, kAppMissing, &client, token, workspace_id);
}

std::string field_str(const JsonValue& item, const std::string& name) {
    // Guards the lookup below, which needs an object; a listed item of another kind shows "-" in
    // its rows instead of failing the listing.
    if (!item.is_object()) return "-";
    auto found = item.find(name);
    if (found == item.end()) return "-";
    if (found->is_string()) return found->get<std::string>();
    // dump() writes these without quotes, as in 7 or true. Strings are handled above because
    // dump() would put quotes around them.
    if (found->is_number() || found->is_boolean()) return found->dump();
    // Null, arrays and nested objects end here, the same as a missing member.
    return "-";
}

// Shared by `set` with several pairs and by the bulk upsert, which post to the same path and so
// need the same item shape. Duplicate keys are passed on, not merged.
std::vector<JsonValue> secret_item_objects(const std::vector<SecretPair>& pairs) {
    std::vector<JsonValue> items;
    items.reserve(pairs.size());
    for (const auto& pair : pairs) items.push_back({{"secret_key", pair.key}, {"secret_value", pair.value}});
    return items;
}

Status run(const SecretsCommand& command, const CliArgs& args, cli::config::CliConfig& config) {
    // Authentication comes first because resolving the app id may already need the client and
    // token.
    OLVY_TRY_ASSIGN(auth_utils::AuthedContext ctx, auth_utils::authed_client(args, config));
    // The client and token are moved out of ctx, which must not be used after this. A workspace
    // given as an argument wins; otherwise the current directory's project file is asked.
    Context c{args, std::move(ctx.client), std::move(ctx.access_token),
              args.workspace ? args.workspace : project_toml::workspace_from_current_dir()};
    // In the branches below the builder runs to its end, prompts included, before send() is
    // entered, because its result is send()'s argument.
    return std::visit(
        [&](const auto& sub) -> Status {
            using T = std::decay_t<decltype(sub)>;
            if constexpr (std::is_same_v<T, List>)
                return run_list(sub, c);
            else if constexpr (std::is_same_v<T, Set>)
                return send(set_request(sub, c), c);
            else if constexpr (std::is_same_v<T, Unset>)
                return send(unset_request(sub, c), c);
            else if constexpr (std::is_same_v<T, Reveal>)
                return send(
                    read_request(sub, c, "/secrets/reveal", "Secret key  (identifier of the secret to reveal):"), c);
            else if constexpr (std::is_same_v<T, History>)
                return send(read_request(sub, c, "/secrets/history",
                                         "Secret key  (identifier of the secret to inspect history for):"),
                            c);
            else if constexpr (std::is_same_v<T, Rollback>)
                return send(rollback_request(sub, c), c);
            else if constexpr (std::is_same_v<T, BulkUpsert>)
                return send(bulk_upsert_request(sub, c), c);
            else if constexpr (std::is_same_v<T, BulkDelete>)
                return send(bulk_delete_request(sub, c), c);
            else if constexpr (std::is_same_v<T, Policy>)
                return send(policy_request(sub, c), c);
            else if constexpr (std::is_same_v<T, AuditQuery>)
                return send(audit_request(sub, c), c);
            else if constexpr (std::is_same_v<T, Rotate>)
                return send(rotate_request(sub, c), c);
            else {
                // Makes the final branch explicit: a new subcommand type without a branch of its
                // own stops the build here instead of being treated as a purge.
                static_assert(std::is_same_v<T, PurgeDeleted>);
                return send(purge_request(sub, c), c);
            }
        },
        command.subcommand);
}

}  // namespace cli::commands::secrets
