/*
 * Reads secret pairs and keys from command-line words and from files, and refuses input that
 * yields none. Both sources of pairs go through item_text() and then split_item(), so the quoting
 * and trimming rules are the same, but each words its own errors. For the bulk commands the
 * resolve functions start from what was given on the command line, then append what the file adds.
 * Everything is read and checked before a result is returned, so one bad line fails the whole
 * call.
 */
#include "commands/secrets/support.hpp"

#include <filesystem>
#include <utility>

#include "sys/literal.hpp"
#include "sys/read_file.hpp"
#include "sys/text.hpp"

namespace cli::commands::secrets_support {

namespace {

// Drops the separators left when pairs are typed with commas between words: "A=1,," becomes "A=1".
// Commas inside the text stay.
std::string without_trailing_commas(std::string text) {
    while (!text.empty() && text.back() == ',') text.pop_back();
    return text;
}

// Expects trimmed text, so an indented "#" also marks a comment line. It follows that a key
// beginning with "#" cannot be given in a file.
bool skipped_line(const std::string& trimmed) { return trimmed.empty() || trimmed.front() == '#'; }

// Reads the whole file as UTF-8 text; the reason when that fails.
std::optional<std::string> read_text(const std::string& path, std::string& text) {
    // The result is the reason for failure, so an empty optional means success and only then is
    // `text` usable.
    if (auto failed = sys::read_whole_file(std::filesystem::path(path), text)) return failed;
    if (!sys::is_valid_utf8(text)) return std::string("stream did not contain valid UTF-8");
    return std::nullopt;
}

const char* const kEmptyKey = "secret key must not be empty";

// Why an item is no pair: no "=" at all, or nothing before the first one.
enum class ItemFault { no_equals, empty_key };

// An item as it is read: trimmed, trailing commas dropped.
std::string item_text(std::string_view item) { return sys::trim(without_trailing_commas(sys::trim(item))); }

// The pair of an item_text, or why it is none.
std::variant<SecretPair, ItemFault> split_item(const std::string& t) {
    // Splits at the first "=", so later ones belong to the value: "URL=a=b" gives the key "URL"
    // and the value "a=b".
    const auto eq = t.find('=');
    if (eq == std::string::npos) return ItemFault::no_equals;
    std::string key = sys::trim(std::string_view(t).substr(0, eq));
    if (key.empty()) return ItemFault::empty_key;
    // The value may be empty: "K=" is a valid pair, unlike "=v", which has no key.
    std::string value = sys::trim(std::string_view(t).substr(eq + 1));
    // One pair of matching quotes keeps blanks and commas a value needs.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    // By now `K=" a,"` has the value ` a,` with its blank and comma kept. A lone quote, or two
    // that differ, stays part of the value.
    return SecretPair{std::move(key), std::move(value)};
}

}  // namespace

// Wording the message is left to this function, not split_item(), because items_from_text()
// reports the same faults by line number.
std::variant<SecretPair, std::string> parse_item(std::string_view item) {
    const std::string t = item_text(item);
    auto split = split_item(t);
    if (auto* pair = std::get_if<SecretPair>(&split)) return std::move(*pair);
    if (std::get<ItemFault>(split) == ItemFault::empty_key) return std::string(kEmptyKey);
    return "expected KEY=VALUE, got: " + sys::quoted_literal(t);
}

std::vector<std::string> normalize_set_args(const std::vector<std::string>& words) {
    std::vector<std::string> items;
    size_t i = 0;
    while (i < words.size()) {
        // Recognises a pair typed with blanks around the sign, which the shell delivers as three
        // words: `A`, `=`, `1,` become "A=1". Commas inside the value word do not split it in this
        // form.
        if (i + 2 < words.size() && sys::trim(words[i + 1]) == "=") {
            items.push_back(without_trailing_commas(sys::trim(words[i])) + "=" +
                            without_trailing_commas(sys::trim(words[i + 2])));
            i += 3;
            continue;
        }
        const std::string& word = words[i];
        size_t start = 0;
        // Cuts a single word at its commas and drops empty pieces, so "A=1,,B=2" gives two items.
        // Pieces are not checked for "=" here; parse_item() does that.
        for (;;) {
            const size_t comma = word.find(',', start);
            const size_t end = comma == std::string::npos ? word.size() : comma;
            std::string piece = sys::trim(std::string_view(word).substr(start, end - start));
            if (!piece.empty()) items.push_back(std::move(piece));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        ++i;
    }
    return items;
}

// The lines are views into `text`, which must outlive them. Blank lines are kept so that callers
// can count, and a final line feed adds no extra empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> file_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t feed = text.find('\n', start);
        if (feed == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        size_t end = feed;
        // Drops the carriage return of a Windows line ending; the test on start keeps an empty
        // line from reaching back into the one before.
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = feed + 1;
    }
    return lines;
}

CliResult<std::vector<SecretPair>> items_from_text(std::string_view text, const std::string& path) {
    std::vector<SecretPair> pairs;
    size_t number = 0;
    for (std::string_view line : file_lines(text)) {
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // what an editor shows.
        ++number;
        const std::string trimmed = sys::trim(line);
        if (skipped_line(trimmed)) continue;
        auto split = split_item(item_text(trimmed));
        // The file keeps its values off the command line: a bad line is
        // named by its number, never quoted, so no value reaches the error.
        if (auto* fault = std::get_if<ItemFault>(&split))
            return CliError("invalid item in `" + path + "` at line " + std::to_string(number) + ": " +
                            (*fault == ItemFault::empty_key ? kEmptyKey : "expected KEY=VALUE"));
        pairs.push_back(std::get<SecretPair>(std::move(split)));
    }
    return pairs;
}

// Adds to the keys already present, so a file key that repeats one from the command line is
// dropped too. The first occurrence keeps its place: with "a" given and a file of "b", "a", "b"
// the result is "a", "b".
void append_keys_from_text(std::string_view text, std::vector<std::string>& keys) {
    for (std::string_view line : file_lines(text)) {
        std::string key = sys::trim(line);
        if (skipped_line(key)) continue;
        bool seen = false;
        for (const auto& existing : keys) seen = seen || existing == key;
        if (!seen) keys.push_back(std::move(key));
    }
}

CliResult<std::vector<SecretPair>> resolve_bulk_upsert_items(const std::vector<SecretPair>& items,
                                                             const std::optional<std::string>& items_file) {
    // Command-line pairs come first and the file's follow in order. Unlike keys for deletion,
    // repeated pairs are all kept.
    std::vector<SecretPair> pairs = items;
    if (items_file) {
        std::string text;
        if (auto failed = read_text(*items_file, text))
            return CliError("failed to read items file `" + *items_file + "`: " + *failed);
        OLVY_TRY_ASSIGN(std::vector<SecretPair> from_file, items_from_text(text, *items_file));
        for (auto& pair : from_file) pairs.push_back(std::move(pair));
    }
    // Tested after the file is merged in, so a file of only blanks and comments is refused when no
    // item was given either.
    if (pairs.empty())
        return CliError("bulk-upsert requires at least one secret; use --item KEY=VALUE or --items-file");
    return pairs;
}

CliResult<std::vector<std::string>> resolve_bulk_delete_keys(const std::vector<std::string>& secret_keys,
                                                             const std::optional<std::string>& keys_file) {
    std::vector<std::string> keys = secret_keys;
    if (keys_file) {
        std::string text;
        if (auto failed = read_text(*keys_file, text))
            return CliError("failed to read keys file `" + *keys_file + "`: " + *failed);
        // The keys are copied out of `text` as strings, so they remain valid once this block ends.
        append_keys_from_text(text, keys);
    }
    if (keys.empty()) return CliError("bulk-delete requires at least one key; pass positional keys or --keys-file");
    return keys;
}

}  // namespace cli::commands::secrets_support
