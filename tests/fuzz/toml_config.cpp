// The configuration file as our TOML writer renders it and toml++ reads it
// back, and the project file as read and rewritten. Properties: any profile
// record (any text, made valid UTF-8 first, in names and values) is read
// back as written; any configuration the reader accepts renders to a file
// that reads back the same; the project file reader on any bytes gives
// values or an error that names the file, and a file it reads, rewritten
// the way the ship flow keeps what it held, reads back the same; no
// document the reader accepts nests deeper than its bound, and what it
// refuses it refuses with a line and column.
//
// Input: "c" + configuration text, "p" + project file text, "t" + any TOML
// text, or else the
// fields of a record separated by 0x1E (the writer escapes that byte like
// its neighbours, so nothing is lost by reserving it).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "fuzz_check.hpp"
#include "project_toml.hpp"
#include "sys/text.hpp"
#include "sys/toml_reader.hpp"
#include "sys/toml_writer.hpp"

namespace {

using cli::config::CliConfig;
using cli::config::ProfileConfig;

std::vector<std::string> fields_of(std::string_view bytes) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t end = bytes.find('\x1e', start);
        fields.push_back(cli::sys::lossy_utf8(bytes.substr(start, end == std::string_view::npos ? end : end - start)));
        if (end == std::string_view::npos) return fields;
        start = end + 1;
    }
}

// A decimal number as written, else the first eight bytes as one.
std::optional<std::int64_t> number_of(const std::string& field) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec == std::errc() && end == field.data() + field.size()) return value;
    if (field.size() < sizeof value) return std::nullopt;
    std::memcpy(&value, field.data(), sizeof value);
    return value;
}

CliConfig record_of(std::string_view bytes) {
    const std::vector<std::string> f = fields_of(bytes);
    auto text = [&](size_t i) { return i < f.size() ? std::optional<std::string>(f[i]) : std::nullopt; };
    auto number = [&](size_t i) { return i < f.size() ? number_of(f[i]) : std::nullopt; };

    ProfileConfig p;
    std::optional<std::string>* strings[] = {&p.api_base_url, &p.api_version, &p.workspace, &p.workspace_name,
                                             &p.app, &p.environment, &p.locale, &p.access_token,
                                             &p.refresh_token, &p.access_token_source, &p.refresh_token_source};
    size_t i = 2;
    for (auto* s : strings) *s = text(i++);
    for (auto* n : {&p.access_token_issued_at, &p.access_token_expires_at, &p.refresh_token_issued_at,
                    &p.refresh_token_expires_at})
        *n = number(i++);
    if (i < f.size() && (f[i] == "true" || f[i] == "false")) p.telemetry_enabled = f[i] == "true";
    ++i;
    if (i < f.size()) {
        p.access_token_scopes.emplace(f.begin() + static_cast<long>(i), f.end());
        if (p.access_token_scopes->size() == 1 && p.access_token_scopes->front().empty()) p.access_token_scopes->clear();
    }

    CliConfig config;
    config.profiles[f[0]] = p;
    if (f.size() > 1) {
        config.active_profile = f[1];
        ProfileConfig other = p;
        std::swap(other.access_token, other.refresh_token);
        config.profiles[f[1]] = other;
    }
    return config;
}

void check_reads_back(const CliConfig& config) {
    const std::string text = config.render();
    FUZZ_CHECK(cli::sys::is_valid_utf8(text));
    auto back = CliConfig::parse(text);
    if (!back) cli::sys::write_stderr(back.error().chain() + "\n" + text);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(*back == config);
}

// Deep equality of two documents; a NaN equals a NaN.
bool same(const toml::node& a, const toml::node& b) {
    if (a.type() != b.type()) return false;
    if (const auto* t = a.as_table()) {
        const auto* u = b.as_table();
        if (t->size() != u->size()) return false;
        for (const auto& [key, value] : *t) {
            const toml::node* other = u->get(key.str());
            if (!other || !same(value, *other)) return false;
        }
        return true;
    }
    if (const auto* x = a.as_array()) {
        const auto* y = b.as_array();
        if (x->size() != y->size()) return false;
        for (size_t i = 0; i < x->size(); ++i)
            if (!same(*x->get(i), *y->get(i))) return false;
        return true;
    }
    if (const auto* f = a.as_floating_point()) {
        const double p = f->get(), q = b.as_floating_point()->get();
        return (std::isnan(p) && std::isnan(q)) || (p == q && std::signbit(p) == std::signbit(q));
    }
    if (a.is_string()) return a.as_string()->get() == b.as_string()->get();
    if (a.is_integer()) return a.as_integer()->get() == b.as_integer()->get();
    if (a.is_boolean()) return a.as_boolean()->get() == b.as_boolean()->get();
    if (a.is_date()) return a.as_date()->get() == b.as_date()->get();
    if (a.is_time()) return a.as_time()->get() == b.as_time()->get();
    return a.as_date_time()->get() == b.as_date_time()->get();
}

// The most tables and arrays any value of the document sits in.
int nesting(const toml::node& node, int around = 0) {
    int deepest = around;
    if (const auto* t = node.as_table())
        for (const auto& [key, value] : *t) deepest = std::max(deepest, nesting(value, around + 1));
    if (const auto* a = node.as_array())
        for (const auto& value : *a) deepest = std::max(deepest, nesting(value, around + 1));
    return deepest;
}

void check_toml(std::string_view bytes) {
    auto doc = cli::sys::toml_reader::parse(bytes);
    if (!doc) {
        const std::string& message = doc.error().message();
        FUZZ_CHECK(!message.empty() && message.find("(line ") != std::string::npos);
        return;
    }
    // The root's own members sit in no table.
    FUZZ_CHECK(nesting(*doc) - 1 <= cli::sys::toml_reader::kMaxNesting);
}

// The project file is read from a path, as every reader does.
std::string path_holding(std::string_view bytes) {
    static const int file = ::memfd_create("olvy.toml", MFD_CLOEXEC);
    FUZZ_CHECK(file >= 0 && ::ftruncate(file, 0) == 0);
    FUZZ_CHECK(::pwrite(file, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
    return "/proc/self/fd/" + std::to_string(file);
}

void check_project_file(std::string_view bytes) {
    auto read = cli::project_toml::read_file(path_holding(bytes), "olvy.toml");
    if (!read) {
        const std::string& message = read.error().message();
        FUZZ_CHECK((message.starts_with("failed to parse olvy.toml: ") || message.starts_with("failed to read olvy.toml: ")) &&
                   message.size() > 27);
        return;
    }
    FUZZ_CHECK(cli::sys::is_valid_utf8(bytes));
    const auto& record = read->record;

    // Rewritten as the ship flow does: its three keys first, the rest kept.
    cli::sys::toml_writer::Document doc;
    doc.rest = read->document;
    for (auto [name, field] : {std::pair{"workspace", &record.workspace}, std::pair{"app", &record.app},
                               std::pair{"environment", &record.environment}}) {
        doc.rest.erase(name);
        if (*field) doc.strings.emplace_back(name, **field);
    }
    const toml::table kept = doc.rest;
    const std::string text = cli::sys::toml_writer::render(std::move(doc));
    FUZZ_CHECK(cli::sys::is_valid_utf8(text));
    auto back = cli::project_toml::read_file(path_holding(text), "olvy.toml");
    if (!back) cli::sys::write_stderr(back.error().chain() + "\n" + text);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(back->record.workspace == record.workspace && back->record.app == record.app &&
               back->record.environment == record.environment);
    for (const char* name : {"workspace", "app", "environment"}) back->document.erase(name);
    if (!same(back->document, kept)) cli::sys::write_stderr(text);
    FUZZ_CHECK(same(back->document, kept));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.starts_with('c')) {
        // The loader refuses a file that is not UTF-8 before parsing it.
        if (!cli::sys::is_valid_utf8(bytes.substr(1))) return 0;
        auto config = CliConfig::parse(std::string(bytes.substr(1)));
        if (config) check_reads_back(*config);
        else FUZZ_CHECK(!config.error().message().empty());
        return 0;
    }
    if (bytes.starts_with('t')) {
        check_toml(bytes.substr(1));
        return 0;
    }
    if (bytes.starts_with('p')) {
        check_project_file(bytes.substr(1));
        return 0;
    }
    check_reads_back(record_of(bytes));
    return 0;
}
