// The studio UI host's answer to any request bytes, over a small UI folder
// with a file beside it and a link out of it. Properties: the method alone
// decides 405; everything else is served from inside the folder (the
// outside file's bytes never come back), with the status and type the
// chosen file gives; the runtime path answers JSON.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "commands/studio/ui_server.hpp"
#include "fuzz_check.hpp"
#include "json.hpp"
#include "sys/http_request.hpp"
#include "sys/text.hpp"

namespace {

namespace fs = std::filesystem;
namespace ui_server = cli::commands::studio_ui_server;

void put(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Made once per run and removed at its end.
struct Folder {
    fs::path base;
    fs::path ui;
    Folder() {
        std::string tmpl = (fs::temp_directory_path() / "olvy-fuzz-ui-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
        base = tmpl;
        ui = base / "dist";
        fs::create_directories(ui / "sub");
        fs::create_directories(ui / "bare");
        fs::create_directories(base / "dist2");
        put(ui / "index.html", "INDEX");
        put(ui / "app.js", "APP");
        put(ui / "sub" / "index.html", "SUB");
        put(base / "outside.txt", "OUTSIDE");
        put(base / "dist2" / "x.html", "OUTSIDE");
        fs::create_symlink(base / "outside.txt", ui / "link.txt");
        // The runtime path reads a state file that is not there.
        ::setenv("OLVY_STUDIO_STATE_PATH", (base / "no-state.json").c_str(), 1);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Folder folder;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const ui_server::Response r = ui_server::respond(bytes, folder.ui, [] { return true; });

    const auto words = cli::sys::split_white_space(cli::sys::http_request::request_line(bytes));
    const std::string method = words.empty() ? "" : words[0];
    if (method != "GET" && method != "HEAD") {
        FUZZ_CHECK(r.status == 405 && r.body == "method_not_allowed" && !r.head_only);
        return 0;
    }
    FUZZ_CHECK(r.head_only == (method == "HEAD"));
    FUZZ_CHECK(r.status == 200);
    FUZZ_CHECK(r.body != "OUTSIDE");
    if (r.body == "{}") {
        FUZZ_CHECK(r.content_type == "application/json; charset=utf-8");
    } else {
        FUZZ_CHECK(r.body == "INDEX" || r.body == "APP" || r.body == "SUB");
        FUZZ_CHECK(r.content_type == (r.body == "APP" ? "application/javascript; charset=utf-8" : "text/html; charset=utf-8"));
    }
    const std::string head = ui_server::response_head(r.status, r.content_type, r.body.size());
    FUZZ_CHECK(head.find("\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n") != std::string::npos);
    FUZZ_CHECK(ui_server::response_bytes(r) == head + (r.head_only ? std::string() : r.body));
    return 0;
}
