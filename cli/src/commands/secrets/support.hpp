// Turning what an operator types, or keeps in a file, into the secret pairs
// and keys that the secrets commands send. Nothing here prompts, prints or
// talks to the platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"

namespace cli::commands::secrets_support {

// A key is never empty and has no white space at either end; a value may be
// empty and hold anything.
struct SecretPair {
    std::string key;
    std::string value;
    bool operator==(const SecretPair&) const = default;
};

// One KEY=VALUE item: trimmed, trailing commas dropped, split at the first
// "="; a value quoted with one matching pair of ' or " loses them. On
// failure the operator's message, for the caller to place.
std::variant<SecretPair, std::string> parse_item(std::string_view item);

// The words of `secrets set` as items: a word, a lone "=" and a word are
// joined into one item; any other word is split at every ",".
std::vector<std::string> normalize_set_args(const std::vector<std::string>& words);

// The lines of a file's text: each ends at a line feed, a carriage return
// just before it included; a non-empty rest after the last one is a line.
std::vector<std::string_view> file_lines(std::string_view text);

// The pairs of an items file's text, in line order; `path` names the file
// in the error about a bad line, which gives the line's number but never its
// text. Blank lines and lines starting with "#" (after trimming) are skipped
// but counted.
CliResult<std::vector<SecretPair>> items_from_text(std::string_view text, const std::string& path);

// Appends the keys of a keys file's text to `keys`: trimmed lines that are
// not blank, not comments and not equal to a key already there.
void append_keys_from_text(std::string_view text, std::vector<std::string>& keys);

// The --item pairs, then the items file's pairs.
CliResult<std::vector<SecretPair>> resolve_bulk_upsert_items(const std::vector<SecretPair>& items,
                                                             const std::optional<std::string>& items_file);

// The positional keys as typed, then the keys file's new keys.
CliResult<std::vector<std::string>> resolve_bulk_delete_keys(const std::vector<std::string>& secret_keys,
                                                             const std::optional<std::string>& keys_file);

}  // namespace cli::commands::secrets_support
