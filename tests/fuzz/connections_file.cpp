// The connections file, which the studio server writes too, on any bytes.
// Properties: content it reads renders to text that reads back to the same
// content and renders to the same bytes again; what it refuses it refuses
// with a message in valid UTF-8 that says where.
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/db/connections.hpp"
#include "fuzz_check.hpp"
#include "sys/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cli::commands::db;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto file = parse_connections_file(text);
    if (!file) {
        const std::string message = file.error().chain();
        FUZZ_CHECK(cli::sys::is_valid_utf8(message));
        FUZZ_CHECK(message == "stream did not contain valid UTF-8" || message.find(" at line ") != std::string::npos);
        return 0;
    }
    const std::string rendered = render_connections_file(*file);
    FUZZ_CHECK(rendered.empty() || rendered.back() != '\n');
    auto back = parse_connections_file(rendered);
    FUZZ_CHECK(back.ok() && *back == *file);
    FUZZ_CHECK(render_connections_file(*back) == rendered);
    return 0;
}
