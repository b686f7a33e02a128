// The only translation unit that includes the command-line library: it is
// slow to compile, and keeping it here lets every group declare plain records.
#include "parser.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "output/color.hpp"
#include "sys/text.hpp"

namespace cli::parser {

using decl::CommandDecl;
using decl::OptionDecl;
using decl::PositionalDecl;
using decl::ValueKind;

namespace {

// Marks a word that the library must take as a value although it begins with
// "-": joined "--opt=-x" values and words after "--". Stripped afterwards,
// once; a typed word or joined value that itself begins with the mark gets
// one more, so that the strip gives it back as typed.
const char kMark = '\x1f';

std::string unmark(const std::string& s) {
    return (!s.empty() && s[0] == kMark) ? s.substr(1) : s;
}

bool marked(const std::string& s) { return !s.empty() && s[0] == kMark; }

// A left-over word as it was typed: also without the mark put after the "="
// of a switch's joined value.
std::string as_typed(const std::string& w) {
    if (marked(w)) return w.substr(1);
    size_t eq = w.find('=');
    if (w.size() > 2 && w.compare(0, 2, "--") == 0 && eq != std::string::npos && eq + 1 < w.size() &&
        w[eq + 1] == kMark)
        return w.substr(0, eq + 1) + w.substr(eq + 2);
    return w;
}

template <class T>
bool unsigned_ok(const std::string& s, bool minus_sign = false) {
    const bool minus = minus_sign && !s.empty() && s[0] == '-';
    size_t start = (!s.empty() && (s[0] == '+' || minus)) ? 1 : 0;
    if (start == s.size()) return false;
    for (size_t i = start; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    T v{};
    auto [p, ec] = std::from_chars(s.data() + start, s.data() + s.size(), v, 10);
    // Below zero is out of range; "-0" is zero.
    return ec == std::errc() && p == s.data() + s.size() && (!minus || v == 0);
}

bool i64_ok(const std::string& s) {
    size_t start = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (start == s.size()) return false;
    for (size_t i = start; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    std::int64_t v{};
    const char* b = s.data() + (s[0] == '+' ? 1 : 0);
    auto [p, ec] = std::from_chars(b, s.data() + s.size(), v, 10);
    return ec == std::errc() && p == s.data() + s.size();
}

bool f64_ok(const std::string& s) {
    if (s.empty()) return false;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() && std::isfinite(v);
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
    return out;
}

std::string paint(const std::string& text, const char* code, bool on) {
    return output::color::paint_if(on, text, code);
}

// Empty when the value is acceptable, else the reason; valid values green.
std::string check_value(const std::string& raw, ValueKind kind, const std::vector<std::string>& choices,
                        bool color = false, bool minus_sign = false) {
    const std::string s = unmark(raw);
    switch (kind) {
        case ValueKind::Text: return {};
        case ValueKind::U16:
            return unsigned_ok<std::uint16_t>(s, minus_sign) ? "" : "expected an integer from 0 to 65535";
        case ValueKind::U32:
            return unsigned_ok<std::uint32_t>(s, minus_sign) ? "" : "expected an integer from 0 to 4294967295";
        case ValueKind::U64:
            return unsigned_ok<std::uint64_t>(s) ? "" : "expected an integer from 0 to 18446744073709551615";
        case ValueKind::I64: return i64_ok(s) ? "" : "expected a signed 64-bit integer";
        case ValueKind::F64: return f64_ok(s) ? "" : "expected a number";
        case ValueKind::BoolWord:
            return (s == "true" || s == "false")
                       ? ""
                       : "possible values: " + paint("true", "32", color) + ", " + paint("false", "32", color);
        case ValueKind::Choice: {
            if (std::find(choices.begin(), choices.end(), s) != choices.end()) return {};
            std::vector<std::string> painted;
            for (const auto& c : choices) painted.push_back(paint(c, "32", color));
            return "possible values: " + join(painted, ", ");
        }
    }
    return {};
}

std::string option_label(const OptionDecl& o) {
    if (o.flag) return o.name;
    return o.bare_value ? o.name + " [<" + o.value_name + ">]" : o.name + " <" + o.value_name + ">";
}

struct Node {
    CLI::App* app = nullptr;
    const CommandDecl* decl = nullptr;
    std::string path;
    std::vector<std::pair<const OptionDecl*, CLI::Option*>> options;
    std::vector<std::pair<const PositionalDecl*, CLI::Option*>> positionals;
    std::vector<std::unique_ptr<Node>> subs;
    // A command added by name only: building every option costs more than
    // the rest of a short run, so only the commands the words name are built.
    bool stub = false;
};

// Bodies of commands declared by name, built on first need and kept for the
// whole parse, so that nodes and matches may point into them.
class Bodies {
public:
    const CommandDecl& of(const CommandDecl& d) {
        if (!d.body) return d;
        auto it = made_.find(&d);
        if (it == made_.end()) it = made_.emplace(&d, d.body()).first;
        return it->second;
    }

private:
    std::map<const CommandDecl*, CommandDecl> made_;
};

// What every value of one option or positional must pass.
struct ValueRules {
    ValueKind kind = ValueKind::Text;
    std::vector<std::string> choices;
    bool require_utf8 = true;
    std::function<std::string(const std::string&)> check;
    bool minus_sign = false;

    bool any() const { return kind != ValueKind::Text || require_utf8 || static_cast<bool>(check); }
};

// The refused value is painted red, as the error styles ask; bytes that are
// not UTF-8 are shown as U+FFFD.
CLI::Validator make_validator(ValueRules rules, bool color) {
    return CLI::Validator(
        [rules = std::move(rules), color](std::string& value) -> std::string {
            const std::string plain = unmark(value);
            std::string why;
            if (rules.require_utf8 && !sys::is_valid_utf8(plain)) why = "the value is not valid UTF-8";
            if (why.empty()) why = check_value(value, rules.kind, rules.choices, color, rules.minus_sign);
            if (why.empty() && rules.check) why = rules.check(plain);
            if (why.empty()) return {};
            return "invalid value '" + paint(sys::lossy_utf8(plain), "31", color) + "' (" + why + ")";
        },
        "");
}

void declare_option(Node& node, const OptionDecl& o, bool color) {
    CLI::Option* opt;
    if (o.flag) {
        opt = node.app->add_flag(o.name);
        // Repeats are kept and refused after parsing, with a message of our own.
        opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->disable_flag_override();
    } else {
        opt = node.app->add_option(o.name);
        // An option word that follows is never taken as the value: the
        // library stops there and records an empty result, read as bare.
        opt->type_name(o.value_name)->expected(o.bare_value ? 0 : 1, 1)->allow_extra_args(false);
        opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        ValueRules rules{o.kind, o.choices, o.require_utf8, o.check, o.minus_sign};
        if (rules.any()) opt->check(make_validator(std::move(rules), color));
    }
    if (!o.env.empty()) opt->envname(o.env);
    if (o.required) opt->required();
    node.options.emplace_back(&o, opt);
}

// Builds `d` below `node`. With `only_path`, the subcommands it names from
// `depth` on are built and every other one is a stub.
void build(Node& node, const CommandDecl& d, const std::vector<const OptionDecl*>& globals, bool color,
           Bodies& bodies, const std::vector<std::string>* only_path, size_t depth) {
    node.decl = &d;
    for (const auto& o : d.options) declare_option(node, o, color);
    // Global options are declared again below the root so that they are
    // accepted after the subcommand; their counts are added up later.
    if (!node.path.empty() && node.app->get_parent() != nullptr) {
        for (const OptionDecl* g : globals) {
            bool own = std::any_of(d.options.begin(), d.options.end(), [&](const OptionDecl& o) { return o.name == g->name; });
            if (!own) declare_option(node, *g, color);
        }
    }
    for (const auto& p : d.positionals) {
        CLI::Option* opt = node.app->add_option(p.name);
        opt->type_name(p.name);
        if (p.list) {
            opt->expected(-1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        } else {
            opt->expected(1);
        }
        if (p.required) opt->required();
        ValueRules rules{p.kind, {}, p.require_utf8, nullptr};
        if (rules.any()) opt->check(make_validator(std::move(rules), color));
        node.positionals.emplace_back(&p, opt);
    }
    if (d.any_words) node.app->allow_extras();
    if (!d.subcommands.empty()) node.app->require_subcommand(0, 1);
    for (const auto& s : d.subcommands) {
        auto child = std::make_unique<Node>();
        child->app = node.app->add_subcommand(s.name, s.about);
        child->path = node.path + " " + s.name;
        if (only_path != nullptr && (depth >= only_path->size() || s.name != (*only_path)[depth])) {
            child->decl = &s;
            child->stub = true;
        } else {
            build(*child, bodies.of(s), globals, color, bodies, only_path, depth + 1);
        }
        node.subs.push_back(std::move(child));
    }
}

// The root and each chosen subcommand below it.
std::vector<Node*> parsed_chain(Node& root) {
    std::vector<Node*> chain{&root};
    for (Node* cur = &root;;) {
        Node* next = nullptr;
        for (auto& s : cur->subs)
            if (s->app->parsed()) next = s.get();
        if (!next) break;
        chain.push_back(next);
        cur = next;
    }
    return chain;
}

Node* deepest(Node& root) {
    Node* cur = &root;
    for (;;) {
        Node* next = nullptr;
        for (auto& s : cur->subs)
            if (s->app->parsed()) next = s.get();
        if (!next) return cur;
        cur = next;
    }
}

size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t sub = prev[j - 1] + (std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                                                std::tolower(static_cast<unsigned char>(b[j - 1]))
                                            ? 0
                                            : 1);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
        }
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

std::string suggestion(const Node& node, const std::vector<std::string>& words, bool color) {
    for (const auto& w : words) {
        for (const auto& s : node.decl->subcommands) {
            if (s.hidden) continue;
            if (edit_distance(w, s.name) <= 2)
                return "\n\n  tip: a similar subcommand exists: '" + paint(s.name, "32", color) + "'";
        }
    }
    // An unknown option is compared with those this command accepts.
    for (const auto& w : words) {
        if (w.size() <= 2 || w.compare(0, 2, "--") != 0) continue;
        const std::string name = w.substr(0, w.find('='));
        const OptionDecl* best = nullptr;
        size_t best_distance = 3;
        for (const auto& [o, opt] : node.options) {
            if (o->hidden) continue;
            size_t d = edit_distance(name, o->name);
            if (d < best_distance) {
                best = o;
                best_distance = d;
            }
        }
        if (best) return "\n\n  tip: a similar argument exists: '" + paint(best->name, "32", color) + "'";
    }
    return {};
}

// Every word the library left over, in the order they were typed and still
// marked. The library reports them reversed, and values with blanks cannot
// be split back out of its message.
std::vector<std::string> leftover_words(Node& root, const std::vector<std::string>& typed) {
    std::vector<std::string> left;
    for (Node* n : parsed_chain(root))
        for (const auto& w : n->app->remaining(false)) left.push_back(w);
    std::vector<bool> used(typed.size(), false);
    std::vector<std::pair<size_t, std::string>> placed;
    for (const auto& w : left) {
        size_t at = typed.size();
        for (size_t i = 0; i < typed.size(); ++i)
            if (!used[i] && typed[i] == w) {
                used[i] = true;
                at = i;
                break;
            }
        placed.emplace_back(at, w);
    }
    std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [at, w] : placed) out.push_back(std::move(w));
    return out;
}

void collect_switches(const CommandDecl& d, Bodies& bodies, std::set<std::string>& out) {
    const CommandDecl& full = bodies.of(d);
    for (const auto& o : full.options)
        if (o.flag) out.insert(o.name);
    for (const auto& s : full.subcommands) collect_switches(s, bodies, out);
}

// The declaration of an option named in a message, searched from the deepest
// command up to the root.
const OptionDecl* find_option(Node& root, const std::string& name) {
    std::vector<Node*> chain = parsed_chain(root);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        for (auto& [o, opt] : (*it)->options)
            if (o->name == name) return o;
    return nullptr;
}

// The commands the words name, read the way the library will: the options
// of each command before the next name, with the values they take. Stops at
// the first word it cannot place; a wrong guess only costs a second build.
std::vector<std::string> named_path(const CommandDecl& root, const std::vector<const OptionDecl*>& globals,
                                    const std::vector<std::string>& words, Bodies& bodies) {
    std::vector<std::string> path;
    const CommandDecl* d = &root;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (marked(w)) break;
        if (w.size() > 1 && w[0] == '-') {
            if (w.find('=') != std::string::npos) continue;
            const OptionDecl* o = nullptr;
            for (const auto& own : d->options)
                if (own.name == w) o = &own;
            if (o == nullptr && d != &root)
                for (const OptionDecl* g : globals)
                    if (g->name == w) o = g;
            if (o == nullptr || o->bare_value) break;
            if (!o->flag) ++i;
            continue;
        }
        auto s = std::find_if(d->subcommands.begin(), d->subcommands.end(),
                              [&](const CommandDecl& c) { return c.name == w; });
        if (s == d->subcommands.end()) break;
        path.push_back(w);
        d = &bodies.of(*s);
    }
    return path;
}

Outcome parse_words(const CommandDecl& root, const std::vector<std::string>& words,
                    const std::vector<const OptionDecl*>& globals, const std::string& version_text, Style style,
                    Bodies& bodies, const std::vector<std::string>* only_path, bool& built_too_little);

}  // namespace

Outcome parse(const CommandDecl& root, const std::vector<std::string>& args, const std::string& version_text,
              Style style) {

    std::vector<const OptionDecl*> globals;
    for (const auto& o : root.options)
        if (o.global) globals.push_back(&o);

    // The library lets a switch through with "=true"; a marked value is
    // never one it accepts, so every joined value of a switch is refused.
    // Only a joined value needs the switches, and they are in every body.
    Bodies bodies;
    std::set<std::string> switches;
    const bool joined = std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return a.size() > 2 && a.compare(0, 2, "--") == 0 && a.find('=') != std::string::npos;
    });
    if (joined) collect_switches(root, bodies, switches);

    // Mark values the library must not read as options. Every word after
    // "--" is marked and the separator itself dropped: the library would
    // refuse words after it once a list of positionals has values.
    std::vector<std::string> words;
    bool after_separator = false;
    for (const auto& a : args) {
        if (after_separator || a.empty()) {
            // An empty mark keeps a typed "" apart from an option given
            // without its value.
            words.push_back(kMark + a);
            continue;
        }
        if (a == "--") {
            after_separator = true;
            continue;
        }
        size_t eq = a.find('=');
        if (a.size() > 2 && a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            if (switches.count(a.substr(0, eq)) > 0) {
                words.push_back(a.substr(0, eq + 1) + kMark + a.substr(eq + 1));
                continue;
            }
            std::string value = a.substr(eq + 1);
            // An empty joined value would otherwise swallow the next word.
            if (value.empty() || value[0] == '-') {
                words.push_back(a.substr(0, eq));
                words.push_back(kMark + value);
                continue;
            }
            if (value[0] == kMark) {
                words.push_back(a.substr(0, eq + 1) + kMark + value);
                continue;
            }
        }
        words.push_back(a[0] == kMark ? kMark + a : a);
    }

    // Only the named commands are built; should the library choose another
    // (a guess that read the words differently), the whole tree is built again.
    const std::vector<std::string> path = named_path(root, globals, words, bodies);
    bool built_too_little = false;
    Outcome lazy = parse_words(root, words, globals, version_text, style, bodies, &path, built_too_little);
    if (!built_too_little) return lazy;
    return parse_words(root, words, globals, version_text, style, bodies, nullptr, built_too_little);
}

namespace {

Outcome parse_words(const CommandDecl& root, const std::vector<std::string>& words,
                    const std::vector<const OptionDecl*>& globals, const std::string& version_text, Style style,
                    Bodies& bodies, const std::vector<std::string>* only_path, bool& built_too_little) {
    Outcome out;
    CLI::App app(root.about, root.name);
    app.set_help_flag("-h");
    app.set_help_all_flag("--help");
    app.set_version_flag("--version", version_text);

    Node tree;
    tree.app = &app;
    tree.path = root.name;
    build(tree, root, globals, style.stderr_color, bodies, only_path, 0);
    std::function<bool(const Node&)> stub_entered = [&](const Node& n) {
        if (n.stub) return n.app->parsed();
        return std::any_of(n.subs.begin(), n.subs.end(), [&](const auto& s) { return stub_entered(*s); });
    };
    auto entered_stub = [&] { return built_too_little = stub_entered(tree); };

    auto help_of = [&](Node& n, bool long_form, bool color) {
        bool is_root = n.app == &app;
        return render_help(*n.decl, n.path, long_form, color, is_root,
                           is_root ? std::vector<const OptionDecl*>{} : globals);
    };

    std::vector<std::string> reversed(words.rbegin(), words.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        if (entered_stub()) return out;
        out.out = help_of(*deepest(tree), false, style.stdout_color);
        out.exit_code = 0;
        return out;
    } catch (const CLI::CallForAllHelp&) {
        if (entered_stub()) return out;
        out.out = help_of(*deepest(tree), true, style.stdout_color);
        out.exit_code = 0;
        return out;
    } catch (const CLI::CallForVersion& e) {
        if (entered_stub()) return out;
        out.out = std::string(e.what()) + "\n";
        out.exit_code = 0;
        return out;
    } catch (const CLI::ParseError& e) {
        if (entered_stub()) return out;
        Node* at = deepest(tree);
        std::string msg = e.what();
        msg.erase(std::remove(msg.begin(), msg.end(), kMark), msg.end());
        std::string tip;
        const std::string override_text = " was given a disallowed flag override";
        if (msg.size() > override_text.size() &&
            msg.compare(msg.size() - override_text.size(), override_text.size(), override_text) == 0) {
            msg = "the flag '--" + msg.substr(0, msg.size() - override_text.size()) + "' takes no value";
        }
        if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
            std::vector<std::string> leftovers;
            std::string misplaced;
            for (const auto& w : leftover_words(tree, words)) {
                leftovers.push_back(as_typed(w));
                if (!misplaced.empty() || marked(w) || w.size() <= 2 || w.compare(0, 2, "--") != 0) continue;
                std::string name = w.substr(0, w.find('='));
                bool root_only = std::any_of(root.options.begin(), root.options.end(),
                                             [&](const OptionDecl& o) { return o.name == name && !o.global; });
                if (root_only) misplaced = name;
            }
            if (!misplaced.empty()) {
                msg = "unexpected argument '" + misplaced + "' found (global options go before the command group)";
            } else if (!leftovers.empty()) {
                msg = std::string(leftovers.size() > 1 ? "The following arguments were not expected: "
                                                       : "The following argument was not expected: ") +
                      join(leftovers, " ");
            }
            tip = suggestion(*at, leftovers, style.stderr_color);
        } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
            // "--x: 1 required X missing": an option written without its value.
            auto colon = msg.find(": ");
            const OptionDecl* o = colon == std::string::npos ? nullptr : find_option(tree, msg.substr(0, colon));
            if (o && !o->flag)
                msg = "a value is required for '" + option_label(*o) + "' but none was supplied";
        } else if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
            // "NAME is required": a positional argument left out.
            const std::string tail = " is required";
            if (msg.size() > tail.size() && msg.compare(msg.size() - tail.size(), tail.size(), tail) == 0 &&
                msg.find(' ') == msg.size() - tail.size())
                msg = "the required argument '<" + msg.substr(0, msg.size() - tail.size()) + ">' was not provided";
        }
        out.err = paint("error:", "31", style.stderr_color) + " " + msg + tip + "\n\nFor more information, try '--help'.\n";
        out.exit_code = 2;
        return out;
    }

    if (entered_stub()) return out;

    // Walk the chosen chain, applying the rules the library does not.
    auto fail = [&](const std::string& msg) {
        out.err = paint("error:", "31", style.stderr_color) + " " + msg + "\n\nFor more information, try '--help'.\n";
        out.exit_code = 2;
        return out;
    };

    std::map<std::string, size_t> global_counts;
    decl::Matches result;
    decl::Matches* cur_match = &result;
    Node* node = &tree;
    for (;;) {
        cur_match->name = node->decl->name;
        for (auto& [o, opt] : node->options) {
            const auto& raw = opt->results();
            if (o->global) global_counts[o->name] += opt->count();
            if (opt->count() == 0) continue;
            if (o->flag) {
                if (opt->count() > 1) return fail("the argument '" + o->name + "' cannot be used multiple times");
                cur_match->values[o->name] = {"true"};
                continue;
            }
            if (!o->list && raw.size() > 1)
                return fail("the argument '" + option_label(*o) + "' cannot be used multiple times");
            std::vector<std::string> vals;
            for (const auto& r : raw) {
                // Typed empty words are marked, so an empty result is the option alone.
                if (o->bare_value && r.empty()) {
                    vals.push_back(*o->bare_value);
                    continue;
                }
                if (!marked(r) && !r.empty() && r[0] == '-' && !o->allow_hyphen)
                    return fail("a value is required for '" + option_label(*o) + "' but none was supplied (a value that begins with '-' must be joined: " + o->name + "=" + r + ")");
                vals.push_back(unmark(r));
            }
            auto& slot = cur_match->values[o->name];
            slot.insert(slot.end(), vals.begin(), vals.end());
        }
        for (auto& [p, opt] : node->positionals) {
            if (opt->count() == 0) continue;
            std::vector<std::string> vals;
            for (const auto& r : opt->results()) {
                if (!marked(r) && !r.empty() && r[0] == '-')
                    return fail("unexpected argument '" + r + "' (to pass a value that begins with '-', put it after '--')");
                vals.push_back(unmark(r));
            }
            cur_match->values[p->name] = vals;
        }
        if (node->decl->any_words) {
            for (const auto& w : node->app->remaining()) {
                if (!marked(w) && w.size() > 2 && w.compare(0, 2, "--") == 0) {
                    std::string name = w.substr(0, w.find('='));
                    bool is_root_option = std::any_of(root.options.begin(), root.options.end(),
                                                      [&](const OptionDecl& o) { return o.name == name && !o.global; });
                    if (is_root_option)
                        return fail("unexpected argument '" + name + "' found (global options go before the command group)");
                }
                cur_match->words.push_back(as_typed(w));
            }
        }
        Node* next = nullptr;
        for (auto& s : node->subs)
            if (s->app->parsed()) next = s.get();
        if (!next) break;
        cur_match->sub = std::make_shared<decl::Matches>();
        cur_match = cur_match->sub.get();
        node = next;
    }

    for (const auto& [name, count] : global_counts) {
        if (count > 1) {
            const OptionDecl* g = nullptr;
            for (auto* o : globals)
                if (o->name == name) g = o;
            return fail("the argument '" + option_label(*g) + "' cannot be used multiple times");
        }
        if (count == 1) {
            // Move a global option's value found at any depth to the root.
            decl::Matches* m = &result;
            while (m) {
                auto it = m->values.find(name);
                if (it != m->values.end() && m != &result) {
                    result.values[name] = it->second;
                    m->values.erase(it);
                }
                m = m->sub.get();
            }
        }
    }

    // A command that has subcommands must be given one: with nothing at all
    // after it, its help says what there is; after other words it is an error.
    if (!node->decl->subcommands.empty()) {
        const bool anything_followed =
            std::any_of(node->options.begin(), node->options.end(), [](const auto& o) { return o.second->count() > 0; });
        if (anything_followed) return fail("a subcommand is required but one was not provided");
        out.err = help_of(*node, false, style.stderr_color);
        out.exit_code = 2;
        return out;
    }

    // Defaults for options not given.
    decl::Matches* m = &result;
    for (Node* n : parsed_chain(tree)) {
        if (m == nullptr) break;
        for (const auto& o : n->decl->options)
            if (!o.flag && o.default_value && !m->has(o.name)) m->values[o.name] = {*o.default_value};
        m = m->sub.get();
    }

    out.matches = std::move(result);
    return out;
}

}  // namespace

}  // namespace cli::parser
