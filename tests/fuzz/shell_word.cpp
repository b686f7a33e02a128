// The shell word an error suggests for a folder another user may have
// named. Properties: the error line prints it as it is, and reading it back
// by the shell's quoting rules gives the folder's bytes exactly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "sys/literal.hpp"
#include "sys/text.hpp"

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads the word as a shell would, for the forms it may hold: plain
// characters, '...', \' and $'\xHH...'. None for anything else.
std::optional<std::string> read_back(std::string_view word) {
    std::string out;
    std::size_t i = 0;
    while (i < word.size()) {
        if (word.compare(i, 2, "\\'") == 0) {
            out += '\'';
            i += 2;
        } else if (word.compare(i, 2, "$'") == 0) {
            i += 2;
            while (i < word.size() && word[i] != '\'') {
                if (word.compare(i, 2, "\\x") != 0 || i + 4 > word.size()) return std::nullopt;
                const int high = hex_value(word[i + 2]), low = hex_value(word[i + 3]);
                if (high < 0 || low < 0) return std::nullopt;
                out += static_cast<char>(high * 16 + low);
                i += 4;
            }
            if (i++ == word.size()) return std::nullopt;
        } else if (word[i] == '\'') {
            const std::size_t end = word.find('\'', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            out += word.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            const char c = word[i++];
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                               std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
            if (!plain) return std::nullopt;
            out += c;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string word = cli::sys::shell_word(text);
    FUZZ_CHECK(cli::sys::clean_message_text(word) == word);
    FUZZ_CHECK(read_back(word) == std::optional<std::string>(text));
    return 0;
}
