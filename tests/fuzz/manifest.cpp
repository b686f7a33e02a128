// The first-run flow's reading of a project's manifest. Properties: any
// contents of package.json, composer.json, Cargo.toml or go.mod (or a folder
// of that name) give that marker's stack with a suggested name or none,
// never a crash or an exception; a name is valid UTF-8, holds no "/" when it
// is taken after the last one, and package.json's is its top-level "name".
//
// Input: one byte choosing the manifest (its high bit: a folder instead),
// then the file's contents.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "client_error.hpp"
#include "commands/ship/stack.hpp"
#include "fuzz_check.hpp"
#include "sys/text.hpp"

namespace {

namespace fs = std::filesystem;
namespace ship = cli::commands::ship;

struct Manifest {
    const char* file;
    const char* stack;
};
constexpr Manifest kManifests[] = {
    {"package.json", "node"}, {"composer.json", "php"}, {"Cargo.toml", "rust"}, {"go.mod", "go"}};

// One source directory for the whole run, emptied before each input.
class SourceDir {
public:
    SourceDir() {
        std::string pattern = (fs::temp_directory_path() / "olvy-fuzz-manifest-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        path_ = pattern;
    }
    ~SourceDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    void clear() const {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(path_, ec)) fs::remove_all(entry.path(), ec);
    }

private:
    fs::path path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const SourceDir dir;
    dir.clear();
    const Manifest& manifest = kManifests[data[0] % std::size(kManifests)];
    const bool folder = (data[0] & 0x80) != 0;
    const std::string_view contents(reinterpret_cast<const char*>(data) + 1, size - 1);
    const fs::path file = dir.path() / manifest.file;
    if (folder) {
        std::error_code ec;
        fs::create_directory(file, ec);
    } else {
        std::ofstream out(file, std::ios::binary);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    }

    const auto found = ship::detect_stack(dir.path());
    FUZZ_CHECK(found.has_value() && found->stack == manifest.stack);
    const auto& name = found->suggested_name;
    if (folder) {
        FUZZ_CHECK(!name);
        return 0;
    }
    if (name) {
        FUZZ_CHECK(cli::sys::is_valid_utf8(*name));
        if (std::string_view(manifest.file) == "composer.json" || std::string_view(manifest.file) == "go.mod")
            FUZZ_CHECK(name->find('/') == std::string::npos);
    }
    if (std::string_view(manifest.file) == "package.json") {
        FUZZ_CHECK(name == ship::read_json_field(file));
        std::optional<std::string> expected;
        if (cli::sys::is_valid_utf8(contents)) {
            auto doc = cli::client_error::parse_json_text(contents);
            if (doc && doc->is_object()) {
                auto it = doc->find("name");
                if (it != doc->end() && it->is_string()) expected = it->get<std::string>();
            }
        }
        FUZZ_CHECK(name == expected);
    }
    return 0;
}
