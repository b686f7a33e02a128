// Help text rendered from the declarations, so its layout and colours are ours.
#include <algorithm>

#include "output/color.hpp"
#include "parser.hpp"
#include "sys/text.hpp"

namespace cli::parser {

using decl::CommandDecl;
using decl::OptionDecl;

namespace {

// Holds the colour decision for one rendering, so the layout code below is the same with and
// without colour.
struct Painter {
    bool on;
    std::string operator()(const std::string& text, const char* code) const {
        return output::color::paint_if(on, text, code);
    }
    std::string header(const std::string& t) const { return (*this)(t, "32"); }
    std::string literal(const std::string& t) const { return (*this)(t, "33"); }
    std::string placeholder(const std::string& t) const { return (*this)(t, "36"); }
};

// Counts code points outside colour sequences, so painted and plain text pad alike:
// "\x1b[33m--app\x1b[0m" is 5 wide. Double-width characters still count as one.
size_t visible_width(const std::string& s) {
    size_t n = 0;
    size_t pos = 0;
    while (pos < s.size()) {
        if (s[pos] == '\x1b') {
            while (pos < s.size() && s[pos] != 'm') ++pos;
            // Steps over the `m`. If the sequence never ends, `pos` lands one past the size, which
            // still stops the loop.
            ++pos;
            continue;
        }
        // Advances `pos` itself; the loop relies on that to end.
        sys::next_code_point(s, pos);
        ++n;
    }
    return n;
}

struct Row {
    std::string left;
    std::string right;
};

// Needs all rows at once, since the widest left cell sets the column. With cells 4 and 9 wide, the
// short one gets 7 spaces and the long one 2, so both right texts start at column 13.
std::string render_rows(const std::vector<Row>& rows) {
    size_t width = 0;
    for (const auto& r : rows) width = std::max(width, visible_width(r.left));
    std::string out;
    for (const auto& r : rows) {
        out += "  " + r.left;
        // `width` is the maximum, so the subtraction cannot wrap below zero. An empty right text
        // gets no padding, which avoids trailing spaces.
        if (!r.right.empty()) out += std::string(width - visible_width(r.left) + 2, ' ') + r.right;
        out += "\n";
    }
    return out;
}

}  // namespace

std::string render_help(const CommandDecl& cmd, const std::string& path, bool long_form, bool color, bool is_root,
                        const std::vector<const OptionDecl*>& inherited) {
    Painter p{color};
    std::string out;
    // The long form falls back to the short text when no long one is declared.
    const std::string& about = (long_form && !cmd.long_about.empty()) ? cmd.long_about : cmd.about;
    if (!about.empty()) out += about + "\n\n";

    // Options accepted at every depth are listed where they are accepted.
    std::vector<const OptionDecl*> shown;
    for (const auto& o : cmd.options) shown.push_back(&o);
    for (const OptionDecl* g : inherited) {
        // The command's own option replaces an inherited one of the same name. This holds for a
        // hidden one too, so hiding it also removes the inherited entry.
        bool own = std::any_of(cmd.options.begin(), cmd.options.end(), [&](const OptionDecl& o) { return o.name == g->name; });
        if (!own) shown.push_back(g);
    }
    // -h and --help alone do not earn the placeholder.
    const bool has_options = std::any_of(shown.begin(), shown.end(), [](const OptionDecl* o) { return !o->hidden; });
    std::string usage = p(std::string("Usage:"), "36") + " " + p.literal(path);
    if (has_options) usage += " " + p.placeholder("[OPTIONS]");
    for (const auto& pos : cmd.positionals) {
        std::string v = "<" + pos.name + ">" + (pos.list ? "..." : "");
        usage += " " + p.placeholder(pos.required ? v : "[" + v + "]");
    }
    if (!cmd.subcommands.empty()) usage += " " + p.placeholder("<COMMAND>");
    if (cmd.any_words) usage += " " + p.placeholder("[ARGS]...");
    out += usage + "\n";

    std::vector<Row> commands;
    for (const auto& s : cmd.subcommands)
        if (!s.hidden) commands.push_back({p.literal(s.name), s.about});
    if (!commands.empty()) out += "\n" + p.header("Commands:") + "\n" + render_rows(commands);

    std::vector<Row> positionals;
    for (const auto& pos : cmd.positionals)
        positionals.push_back({p.placeholder("<" + pos.name + ">" + (pos.list ? "..." : "")), pos.help});
    if (!positionals.empty()) out += "\n" + p.header("Arguments:") + "\n" + render_rows(positionals);

    std::vector<Row> options;
    for (const OptionDecl* op : shown) {
        const OptionDecl& o = *op;
        if (o.hidden) continue;
        // The four spaces are as wide as the "-h, " of the help row, so the long names line up.
        std::string left = "    " + p.literal(o.name);
        if (!o.flag) {
            const std::string value = "<" + o.value_name + ">";
            // Square brackets tell the reader that the option may stand without its value.
            left += " " + p.placeholder(o.bare_value ? "[" + value + "]" : value);
        }
        std::string right = o.help;
        // Joins notes with one space, and adds none in front when the option has no help text.
        auto append = [&](const std::string& t) { right += right.empty() ? t : " " + t; };
        if (o.default_value) append("[default: " + *o.default_value + "]");
        // Declared choices take precedence, so an option never shows two lists of possible values.
        if (!o.choices.empty()) {
            std::string c;
            for (size_t i = 0; i < o.choices.size(); ++i) c += (i ? ", " : "") + o.choices[i];
            append("[possible values: " + c + "]");
        } else if (o.kind == decl::ValueKind::BoolWord) {
            append("[possible values: true, false]");
        }
        options.push_back({left, right});
    }
    // The two forms differ only where a long description exists.
    std::string help_line = "Print help";
    if (!cmd.long_about.empty())
        help_line = long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
    // This row is added here, not taken from `shown`, so the options section always has at least
    // one row.
    options.push_back({p.literal("-h") + ", " + p.literal("--help"), help_line});
    if (is_root) options.push_back({"    " + p.literal("--version"), "Print version"});
    out += "\n" + p.header("Options:") + "\n" + render_rows(options);

    if (!cmd.footer.empty()) out += "\n" + cmd.footer + "\n";
    return out;
}

}  // namespace cli::parser
