#include "commands/ship/project_file.hpp"

#include "output/color.hpp"
#include "project_toml.hpp"
#include "sys/locked_save.hpp"
#include "sys/read_file.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"
#include "sys/toml_writer.hpp"

namespace fs = std::filesystem;

namespace cli::commands::ship {

namespace {

// Messages name the file alone: the directory is the operator's own.
const std::string kShown = project_toml::kFileName;

sys::LockedSave how_to_save(const fs::path& path) { return sys::LockedSave{path, std::nullopt, "failed to write " + kShown}; }

}  // namespace

CliResult<std::optional<OlvyToml>> OlvyToml::load(const fs::path& dir) {
    const fs::path path = dir / project_toml::kFileName;
    OLVY_TRY(project_toml::refuse_link_out_of_folder(path));
    // Unlike `save`, a path that cannot even be inspected reads as no file.
    bool exists = false;
    if (sys::check_exists(path, exists) || !exists) return std::optional<OlvyToml>();
    OLVY_TRY_ASSIGN(project_toml::ProjectDocument found, project_toml::read_file(path, kShown));
    project_toml::ProjectToml& r = found.record;
    return std::optional<OlvyToml>(OlvyToml{std::move(r.workspace), std::move(r.app), std::move(r.environment)});
}

CliResult<sys::PreparedSave> OlvyToml::prepare_save(const fs::path& dir) {
    const fs::path path = dir / project_toml::kFileName;
    // The room is made beside a link's target: never out of the folder.
    OLVY_TRY(project_toml::refuse_link_out_of_folder(path));
    return sys::PreparedSave::prepare(how_to_save(path));
}

CliResult<sys::HeldLock> OlvyToml::hold_lock(const fs::path& dir, const std::string& waiting) {
    return sys::hold_save_lock(how_to_save(dir / project_toml::kFileName),
                               [waiting] { sys::write_stderr(waiting + "\n"); });
}

Status OlvyToml::save(const OlvyToml& record, const fs::path& dir) {
    // Nothing waits on this save: the room is made after the file is read.
    return save(record, dir, sys::PreparedSave::unprepared(how_to_save(dir / project_toml::kFileName)));
}

Status OlvyToml::save(const OlvyToml& record, const fs::path& dir, sys::PreparedSave prepared) {
    const fs::path path = dir / project_toml::kFileName;

    // Read under the lock: what another run wrote meanwhile is kept.
    const auto merged = [&]() -> CliResult<std::string> {
        // Checked again here: the link may have changed since the run read it.
        OLVY_TRY(project_toml::refuse_link_out_of_folder(path));
        sys::toml_writer::Document doc;
        bool exists = false;
        if (auto err = sys::check_exists(path, exists)) return CliError("failed to read " + kShown + ": " + *err);
        if (exists) {
            OLVY_TRY_ASSIGN(project_toml::ProjectDocument found, project_toml::read_file(path, kShown));
            doc.rest = std::move(found.document);
        }
        // The three keys are the record's: an absent field removes its key.
        for (const char* owned : {"workspace", "app", "environment"}) doc.rest.erase(owned);
        for (auto [name, field] : {std::pair{"workspace", &record.workspace}, std::pair{"app", &record.app},
                                   std::pair{"environment", &record.environment}}) {
            if (*field) doc.strings.emplace_back(name, **field);
        }
        return sys::toml_writer::render(std::move(doc));
    };
    OLVY_TRY(prepared.commit(merged));

    // A folder's name may hold anything, terminal escapes included.
    sys::write_stdout(output::color::key("wrote") + ": " + sys::clean_platform_text(path.string()) + "\n");
    return ok();
}

}  // namespace cli::commands::ship
