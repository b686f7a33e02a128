// Plain declarations of commands and their options, and the parse result the
// groups read their records from. Group modules fill these; only the parser
// (parser.cpp) knows the command-line library.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace cli::decl {

enum class ValueKind {
    Text,
    U16,
    U32,
    U64,
    I64,
    F64,
    BoolWord,  // exactly "true" or "false"
    Choice,    // one of `choices`, case-sensitive
};

struct OptionDecl {
    std::string name;        // long name with dashes: "--app-id"
    std::string value_name;  // "APP_ID"; empty for a flag
    bool flag = false;       // takes no value
    ValueKind kind = ValueKind::Text;
    bool list = false;       // may repeat, one value each
    bool required = false;
    bool hidden = false;
    bool global = false;          // also accepted after subcommands, at any depth
    bool allow_hyphen = false;    // a next-word value may begin with "-"
    // A variable whose non-empty value stands in for the option when it is
    // not given (a required one is then satisfied); empty: none.
    std::string env;
    std::string help;
    std::optional<std::string> default_value;
    std::vector<std::string> choices;
    // Set when the value may be left out: the option given alone reads this
    // text. A following word that is an option is never taken as its value.
    std::optional<std::string> bare_value;
    // A value that is not valid UTF-8 is a usage error. Off only for values
    // taken as file-system paths, which may hold any bytes.
    bool require_utf8 = true;
    // An unsigned value may carry a leading "-" as well as "+": "-" followed
    // by zeros reads as 0, any other negative number is out of range.
    bool minus_sign = false;
    // The group's own check of each value, after the kind's: empty when the
    // value is accepted, else the reason the usage error shows.
    std::function<std::string(const std::string&)> check;
};

struct PositionalDecl {
    std::string name;  // key in Matches, also shown as the value name
    ValueKind kind = ValueKind::Text;
    bool required = true;
    bool list = false;
    std::string help;
    bool require_utf8 = true;  // as for options
};

struct CommandDecl {
    std::string name;
    std::string about;       // shown by -h and in the parent's listing
    std::string long_about;  // shown by --help; falls back to about
    std::string footer;      // shown after the help
    bool hidden = false;
    std::vector<OptionDecl> options;
    std::vector<PositionalDecl> positionals;
    std::vector<CommandDecl> subcommands;
    // Takes any further words (commands not built yet); they land in
    // Matches::words.
    bool any_words = false;
    // Set on a command declared by its name, texts and visibility alone:
    // builds the whole declaration, for the parser to call when the words
    // reach it. Declaring every group costs more than most short runs.
    std::function<CommandDecl()> body;
};

// Shorthands for declarations.
OptionDecl value_option(std::string name, std::string value_name, ValueKind kind = ValueKind::Text,
                        std::string help = {});
OptionDecl flag_option(std::string name, std::string help = {});
// An option whose value may be left out; alone it reads `bare_value`.
OptionDecl optional_value_option(std::string name, std::string value_name, ValueKind kind, std::string bare_value,
                                 std::string help = {});
OptionDecl list_option(std::string name, std::string value_name, ValueKind kind = ValueKind::Text);
PositionalDecl positional(std::string name, bool required = true, ValueKind kind = ValueKind::Text);
CommandDecl command(std::string name, std::string about = {});

// What the parser found for one command level.
struct Matches {
    std::string name;
    // Option values by long name ("--app-id") and positional values by name.
    // A flag that was given holds one "true".
    std::map<std::string, std::vector<std::string>> values;
    std::vector<std::string> words;  // for any_words commands
    std::shared_ptr<Matches> sub;     // the chosen subcommand, if any

    bool has(const std::string& key) const;
    bool flag(const std::string& key) const;
    std::optional<std::string> text(const std::string& key) const;
    std::vector<std::string> list(const std::string& key) const;
    // Values are validated by the parser, so these only fail on absence.
    std::optional<std::uint64_t> u64(const std::string& key) const;
    std::optional<std::uint32_t> u32(const std::string& key) const;
    std::optional<std::uint16_t> u16(const std::string& key) const;
    std::optional<std::int64_t> i64(const std::string& key) const;
    std::optional<double> f64(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    // The name of the chosen subcommand, or "".
    std::string sub_name() const { return sub ? sub->name : std::string(); }
};

// What a group's reader says of matches the parser would never produce (a
// record read from hand-made matches in a test).
CliError missing_subcommand();
CliError unknown_subcommand(const std::string& name);
CliError missing_argument(const std::string& field);

}  // namespace cli::decl
