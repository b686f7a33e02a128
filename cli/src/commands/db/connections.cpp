/*
 * Maps the connections file between JSON and structs, and replaces it safely on disk. Four record
 * tables describe the JSON, and both parsing and rendering go through them. A save runs in a fixed
 * order: create the folder, take its lock, read the current content, apply the caller's change,
 * render the whole file and replace it. Reading alone takes no lock in this code.
 */
#include "commands/db/connections.hpp"

#include "sys/atomic_file.hpp"
#include "sys/locked_save.hpp"
#include "sys/paths.hpp"
#include "sys/read_file.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace cli::commands::db {

namespace jf = sys::json_file;

namespace {

// The database key may hold one name or a list, so its table entry names this reader explicitly.
jf::Outcome read_selection(const jf::Value& v, LocalDatabaseSelection& out) {
    return jf::read_string_or_list(v, out, "LocalDatabaseSelection");
}

}  // namespace

// Each file record is read and written from its one table: keys in table
// order, every optional key written, as null when it holds none.
const jf::Record<LocalConnectionParams>& json_record(const LocalConnectionParams*) {
    using P = LocalConnectionParams;
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid; C++ makes this first construction thread-safe. The pointer parameter has no
    // name and is never read: its type only selects the overload. The same holds for the three
    // tables below.
    static const jf::Record<P> record(
        "LocalConnectionParams",
        {
            jf::required("driver", &P::driver),
            jf::optional("host", &P::host),
            jf::optional("port", &P::port),
            jf::optional("username", &P::username),
            jf::optional("password", &P::password),
            jf::required("database", &P::database, read_selection),
            jf::optional("ssl_mode", &P::ssl_mode),
            jf::optional("ssh_enabled", &P::ssh_enabled),
            jf::optional("ssh_connection_id", &P::ssh_connection_id),
            jf::optional("ssh_host", &P::ssh_host),
            jf::optional("ssh_port", &P::ssh_port),
            jf::optional("ssh_user", &P::ssh_user),
            jf::optional("ssh_password", &P::ssh_password),
            jf::optional("ssh_key_file", &P::ssh_key_file),
            jf::optional("ssh_key_passphrase", &P::ssh_key_passphrase),
            jf::optional("save_in_keychain", &P::save_in_keychain),
            jf::optional("connection_id", &P::connection_id),
        });
    return record;
}

const jf::Record<LocalSavedConnection>& json_record(const LocalSavedConnection*) {
    using C = LocalSavedConnection;
    // Here sort_order is optional, so a connection without one stays distinct from one placed at
    // 0; a group's sort_order is a plain number.
    static const jf::Record<C> record("LocalSavedConnection", {
                                                                  jf::required("id", &C::id),
                                                                  jf::required("name", &C::name),
                                                                  jf::required("params", &C::params),
                                                                  jf::optional("group_id", &C::group_id),
                                                                  jf::optional("sort_order", &C::sort_order),
                                                              });
    return record;
}

const jf::Record<LocalConnectionGroup>& json_record(const LocalConnectionGroup*) {
    using G = LocalConnectionGroup;
    // The last two fields are plain values in the struct, not std::optional, so they are listed
    // with a default instead of as optional.
    static const jf::Record<G> record("LocalConnectionGroup", {
                                                                  jf::required("id", &G::id),
                                                                  jf::required("name", &G::name),
                                                                  jf::with_default("collapsed", &G::collapsed),
                                                                  jf::with_default("sort_order", &G::sort_order),
                                                              });
    return record;
}

const jf::Record<LocalConnectionsFile>& json_record(const LocalConnectionsFile*) {
    using F = LocalConnectionsFile;
    static const jf::Record<F> record("LocalConnectionsFile", {
                                                                  jf::with_default("groups", &F::groups),
                                                                  jf::with_default("connections", &F::connections),
                                                              });
    return record;
}

std::filesystem::path studio_connections_path() {
    // Trimming comes before the emptiness test, so a value of only spaces falls through to the
    // home folder, and " /tmp/a.json " gives /tmp/a.json.
    if (auto value = sys::env("STUDIO_CONNECTIONS_FILE"); value && sys::is_valid_utf8(*value)) {
        std::string trimmed = sys::trim(*value);
        if (!trimmed.empty()) return trimmed;
    }
    if (auto home = sys::home_dir()) return *home / ".olvy" / "studio.json";
    // With no home folder known, the path depends on the directory the command was started in.
    return std::filesystem::path(".olvy") / "studio.json";
}

CliResult<LocalConnectionsFile> parse_connections_file(std::string_view text) {
    auto value = jf::parse(text);
    // Text that is not JSON fails here at once; the two attempts below differ only in the shape
    // they expect from the same parsed value.
    if (!value) return std::move(value).error();
    LocalConnectionsFile file;
    // read_value returns a failure or nothing, so the negation means success. A failure of this
    // first attempt is dropped, and the array form is tried next.
    if (!jf::read_value(*value, file)) return file;
    // Older files hold only the list of connections.
    std::vector<LocalSavedConnection> connections;
    if (auto failure = jf::read_value(*value, connections)) return CliError(jf::located(text, *failure));
    // The old form has no groups, so they start empty. Saving this content later writes the object
    // form, which converts the file.
    return LocalConnectionsFile{{}, std::move(connections)};
}

CliResult<LocalConnectionsFile> read_connections_file(const std::filesystem::path& path) {
    const std::string shown = path.string();
    bool exists = false;
    if (auto error = sys::check_exists(path, exists)) return CliError(*error).context("failed to read " + shown);
    // Lets the first save start from nothing: the change is then applied to empty content.
    if (!exists) return LocalConnectionsFile{};
    std::string text;
    if (auto error = sys::read_whole_file(path, text)) return CliError(*error).context("failed to read " + shown);
    // Checked before parsing, so bad bytes are reported as a failed read and not as a JSON error.
    if (!sys::is_valid_utf8(text))
        return CliError("stream did not contain valid UTF-8").context("failed to read " + shown);
    return with_context(parse_connections_file(text), "failed to parse " + shown);
}

std::string render_connections_file(const LocalConnectionsFile& file) { return jf::text_of(file); }

Status save_connections_file(const std::filesystem::path& path,
                             const std::function<Status(LocalConnectionsFile&)>& change) {
    // The folder is what gets locked: it must be there first.
    if (const std::filesystem::path parent = path.parent_path(); !parent.empty()) {
        if (auto error = sys::create_directories(parent, sys::kPrivateDirMode))
            return CliError(*error).context("failed to create " + parent.string());
    }
    sys::LockedSave save;
    save.path = path;
    save.mode = sys::kPrivateFileMode;
    save.failure_context = "failed to write " + path.string();
    // The callback captures path and change by reference, so it may run only while this call
    // lasts.
    return sys::save_under_lock(save, [&]() -> CliResult<std::string> {
        // Reading has to happen inside the lock. With content read earlier, two runs could each
        // add a connection to the same old file, and the second write would erase the first one's
        // addition.
        OLVY_TRY_ASSIGN(LocalConnectionsFile file, read_connections_file(path));
        // An error from the change leaves the callback before any text is rendered, so there is
        // nothing to write.
        OLVY_TRY(change(file));
        return render_connections_file(file);
    });
}

}  // namespace cli::commands::db
