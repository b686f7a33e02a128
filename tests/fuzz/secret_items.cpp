// Secret items and keys: one KEY=VALUE item, the words of `secrets set`, and
// the items and keys files. Properties: a pair's key is never empty, has no
// blank at either end and holds no "="; an echoed item holds no control
// character; a word split at commas leaves none in an item without "=";
// Windows line ends read like plain ones; a failing file names a line it
// has; keys from a file are trimmed, new and not comments, and reading the
// same file again adds nothing.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/secrets/support.hpp"
#include "fuzz_check.hpp"
#include "sys/text.hpp"

namespace {

namespace support = cli::commands::secrets_support;

void check_item(std::string_view item) {
    auto parsed = support::parse_item(item);
    if (const auto* pair = std::get_if<support::SecretPair>(&parsed)) {
        FUZZ_CHECK(!pair->key.empty());
        FUZZ_CHECK(cli::sys::trim(pair->key) == pair->key);
        FUZZ_CHECK(pair->key.find('=') == std::string::npos);
        if (cli::sys::is_valid_utf8(item))
            FUZZ_CHECK(cli::sys::is_valid_utf8(pair->key) && cli::sys::is_valid_utf8(pair->value));
        return;
    }
    const std::string& error = std::get<std::string>(parsed);
    if (error == "secret key must not be empty") return;
    const std::string head = "expected KEY=VALUE, got: \"";
    FUZZ_CHECK(error.rfind(head, 0) == 0 && error.size() > head.size() && error.back() == '"');
    FUZZ_CHECK(cli::sys::is_valid_utf8(error));
    for (unsigned char c : error) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
}

std::vector<std::string> words_of(std::string_view bytes) {
    std::vector<std::string> words;
    size_t start = 0;
    for (;;) {
        size_t end = bytes.find('\n', start);
        words.emplace_back(bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return words;
        start = end + 1;
    }
}

std::string without_crlf(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    check_item(bytes);

    for (const std::string& item : support::normalize_set_args(words_of(bytes))) {
        FUZZ_CHECK(!item.empty());
        if (item.find('=') == std::string::npos) FUZZ_CHECK(item.find(',') == std::string::npos);
        check_item(item);
    }

    const size_t line_count = support::file_lines(bytes).size();
    auto items = support::items_from_text(bytes, "f.env");
    auto plain = support::items_from_text(without_crlf(bytes), "f.env");
    FUZZ_CHECK(items.ok() == plain.ok());
    if (items) {
        FUZZ_CHECK(*items == *plain);
        FUZZ_CHECK(items->size() <= line_count);
        for (const auto& pair : *items) FUZZ_CHECK(!pair.key.empty() && cli::sys::trim(pair.key) == pair.key);
    } else {
        FUZZ_CHECK(items.error().chain() == plain.error().chain());
        const std::string head = "invalid item in `f.env` at line ";
        const std::string& message = items.error().message();
        FUZZ_CHECK(message.rfind(head, 0) == 0);
        const size_t number = std::stoul(message.substr(head.size()));
        FUZZ_CHECK(number >= 1 && number <= line_count);
        // The line's number, never its text.
        const std::string named = head + std::to_string(number) + ": ";
        FUZZ_CHECK(message == named + "expected KEY=VALUE" || message == named + "secret key must not be empty");
    }

    std::vector<std::string> keys = {"K1", " K1"};
    support::append_keys_from_text(bytes, keys);
    FUZZ_CHECK(keys.size() >= 2 && keys[0] == "K1" && keys[1] == " K1");
    for (size_t i = 2; i < keys.size(); ++i) {
        FUZZ_CHECK(!keys[i].empty() && keys[i].front() != '#' && cli::sys::trim(keys[i]) == keys[i]);
        FUZZ_CHECK(std::find(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(i), keys[i]) ==
                   keys.begin() + static_cast<std::ptrdiff_t>(i));
    }
    const size_t before = keys.size();
    support::append_keys_from_text(bytes, keys);
    FUZZ_CHECK(keys.size() == before);
    return 0;
}
