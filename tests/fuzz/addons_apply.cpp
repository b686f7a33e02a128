// What `addons apply` reads from others: the project file (its `addons`
// list and everything it carries), and the platform's list and catalogue
// answers. Properties: a project file reads as a document or fails with a
// message naming the file; its list holds trimmed, non-empty types with no
// two equal ignoring case; the rewritten document reads back with that list,
// an `app` and an `environment`, and renders to the same text again; the
// existing and catalogue types are trimmed and non-empty, the catalogue's
// without repeats and sorted by bytes; the lines about existing add-ons
// carry no control character but their line feeds.
//
// Input: "p" + project file text, "l" + list answer, "c" + catalogue answer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "commands/addons/apply.hpp"
#include "fuzz_check.hpp"
#include "sys/paths.hpp"
#include "sys/text.hpp"
#include "sys/toml_reader.hpp"
#include "sys/toml_writer.hpp"

namespace {

namespace apply = cli::commands::addons_apply;

// The project file is read from a path, as the command does: a file of its
// own in a private folder, since the command refuses a link that leads out
// of its folder (as /proc/self/fd/N does).
class ProjectFolder {
public:
    ProjectFolder() {
        std::string pattern = (cli::sys::temp_dir() / "olvy-fuzz-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        dir_ = pattern;
    }
    ~ProjectFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path holding(std::string_view bytes) const {
        const std::filesystem::path file = dir_ / "olvy.toml";
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        FUZZ_CHECK(fd >= 0);
        FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        return file;
    }

private:
    std::filesystem::path dir_;
};

std::filesystem::path path_holding(std::string_view bytes) {
    static const ProjectFolder folder;
    return folder.holding(bytes);
}

bool distinct_ignoring_case(const std::vector<std::string>& types) {
    std::set<std::string> lowered;
    for (const auto& type : types)
        if (!lowered.insert(cli::sys::lower_case_full(type)).second) return false;
    return true;
}

void check_types(const std::vector<std::string>& types) {
    for (const auto& type : types) FUZZ_CHECK(!type.empty() && cli::sys::trim(type) == type);
}

void check_project_file(std::string_view bytes) {
    auto read = apply::read_project_document(path_holding(bytes), "olvy.toml");
    if (!read) {
        const std::string& message = read.error().message();
        FUZZ_CHECK((message.starts_with("failed to parse olvy.toml: ") || message.starts_with("failed to read olvy.toml: ")) &&
                   message.size() > 27);
        return;
    }
    FUZZ_CHECK(read->has_value() && cli::sys::is_valid_utf8(bytes));
    const toml::table& doc = **read;
    std::vector<std::string> listed = apply::listed_addon_types(&doc);
    check_types(listed);
    FUZZ_CHECK(distinct_ignoring_case(listed));
    if (listed.empty()) listed.push_back("redis");

    cli::sys::toml_writer::Document out;
    out.rest = apply::rewritten_document(doc, "app-1", listed);
    const std::string text = cli::sys::toml_writer::render(std::move(out));
    auto back = cli::sys::toml_reader::parse(text);
    if (!back) cli::sys::write_stderr(back.error().message() + "\n" + text);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(apply::listed_addon_types(&*back) == listed);
    for (const char* key : {"app", "environment"}) {
        const auto* value = back->get_as<std::string>(key);
        FUZZ_CHECK(value && !cli::sys::is_blank(value->get()));
    }
    cli::sys::toml_writer::Document again;
    again.rest = std::move(back).value();
    FUZZ_CHECK(cli::sys::toml_writer::render(std::move(again)) == text);
}

void check_lines(const std::string& lines) {
    FUZZ_CHECK(cli::sys::is_valid_utf8(lines));
    FUZZ_CHECK(lines.empty() || lines.back() == '\n');
    size_t pos = 0;
    while (pos < lines.size()) {
        const size_t end = lines.find('\n', pos);
        const std::string_view line(lines.data() + pos, end - pos);
        FUZZ_CHECK(line.starts_with("You already have a ") || line.starts_with("  endpoint:   "));
        for (size_t at = 0; at < line.size();) {
            const char32_t cp = cli::sys::next_code_point(line, at);
            FUZZ_CHECK(cp == '\t' || (cp >= 0x20 && cp != 0x7F && (cp < 0x80 || cp > 0x9F)));
        }
        pos = end + 1;
    }
}

void check_list_answer(const cli::JsonValue& answer) {
    const std::set<std::string> existing = apply::existing_addon_types(answer);
    check_types({existing.begin(), existing.end()});
    for (const auto& type : existing) check_lines(apply::existing_addon_details(type, answer));
    check_lines(apply::existing_addon_details("redis", answer));
    check_lines(apply::existing_addon_details("", answer));
}

void check_catalogue(const cli::JsonValue& answer) {
    const std::vector<std::string> types = apply::catalogue_addon_types(answer);
    check_types(types);
    FUZZ_CHECK(distinct_ignoring_case(types));
    FUZZ_CHECK(std::is_sorted(types.begin(), types.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.empty()) return 0;
    const std::string_view rest = bytes.substr(1);
    if (bytes.front() == 'p') {
        check_project_file(rest);
        return 0;
    }
    const cli::JsonValue answer = cli::JsonValue::parse(rest, nullptr, false);
    if (answer.is_discarded()) return 0;
    if (bytes.front() == 'l') check_list_answer(answer);
    if (bytes.front() == 'c') check_catalogue(answer);
    return 0;
}
