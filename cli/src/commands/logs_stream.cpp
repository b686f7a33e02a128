#include "commands/logs_stream.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "client_error.hpp"
#include "json.hpp"
#include "sys/text.hpp"

namespace cli::commands::logs {

namespace {

// Parser events of one line, keeping the two members of a top-level object.
// Nothing counts until the whole line has parsed: a broken line is no record.
class TopMembers {
public:
    using Json = JsonValue;

    bool null() { return settle(false, nullptr); }
    bool boolean(bool value) { return settle(value, nullptr); }
    bool number_integer(Json::number_integer_t) { return settle(false, nullptr); }
    bool number_unsigned(Json::number_unsigned_t) { return settle(false, nullptr); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return settle(false, nullptr); }
    bool string(Json::string_t& value) { return settle(false, &value); }
    bool binary(Json::binary_t&) { return settle(false, nullptr); }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(Json::string_t& name) {
        if (depth_ == 1) next_ = name == "msg" ? Member::Msg : name == "terminal" ? Member::Terminal : Member::Other;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    LineRecord take() && { return std::move(record_); }

private:
    enum class Member { Other, Msg, Terminal };

    // A value; at depth 1 it belongs to the member named last, and a later
    // member of the same name replaces it.
    bool settle(bool is_true, Json::string_t* text) {
        if (depth_ != 1) return true;
        if (next_ == Member::Terminal) record_.terminal = is_true;
        if (next_ == Member::Msg) record_.msg = text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
        next_ = Member::Other;
        return true;
    }
    // Deeper than the documents the program reads at all is no record.
    bool open() {
        settle(false, nullptr);
        return ++depth_ <= client_error::kMaxJsonDepth;
    }
    bool close() {
        --depth_;
        return true;
    }

    int depth_ = 0;
    Member next_ = Member::Other;
    LineRecord record_;
};

// The parser skips a byte order mark at the very start, then JSON white
// space: the first byte after those opens an object or the line is none.
bool opens_object(std::string_view line) {
    size_t at = line.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\n' || line[at] == '\r')) ++at;
    return at < line.size() && line[at] == '{';
}

// The common log line, read by hand: one flat object whose keys and strings
// hold no escape, control or non-ASCII byte, whose numbers are short
// integers, and nothing around it but JSON white space. Within that shape
// the parser could only agree; for any other line this says nothing and the
// parser decides.
class FlatRecordScan {
public:
    explicit FlatRecordScan(std::string_view line) : line_(line) {}

    std::optional<LineRecord> run() {
        skip_space();
        if (!take('{')) return std::nullopt;
        skip_space();
        if (!take('}')) {
            for (;;) {
                std::string_view name;
                if (!plain_string(name)) return std::nullopt;
                skip_space();
                if (!take(':')) return std::nullopt;
                skip_space();
                if (!value(name)) return std::nullopt;
                skip_space();
                if (take('}')) break;
                if (!take(',')) return std::nullopt;
                skip_space();
            }
        }
        skip_space();
        if (at_ != line_.size()) return std::nullopt;
        return std::move(record_);
    }

private:
    bool take(char c) {
        if (at_ >= line_.size() || line_[at_] != c) return false;
        ++at_;
        return true;
    }
    bool take_word(std::string_view word) {
        if (line_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }
    void skip_space() {
        while (at_ < line_.size() && (line_[at_] == ' ' || line_[at_] == '\t' || line_[at_] == '\n' || line_[at_] == '\r'))
            ++at_;
    }
    bool plain_string(std::string_view& text) {
        if (!take('"')) return false;
        const size_t start = at_;
        for (; at_ < line_.size(); ++at_) {
            const auto c = static_cast<unsigned char>(line_[at_]);
            if (c == '"') {
                text = line_.substr(start, at_ - start);
                ++at_;
                return true;
            }
            if (c == '\\' || c < 0x20 || c >= 0x80) return false;
        }
        return false;
    }
    // -?(0|[1-9][0-9]*) of at most 18 digits, nothing of a fraction or an exponent after it.
    bool short_integer() {
        take('-');
        const size_t digits = at_;
        while (at_ < line_.size() && line_[at_] >= '0' && line_[at_] <= '9') ++at_;
        const size_t count = at_ - digits;
        if (count == 0 || count > 18 || (count > 1 && line_[digits] == '0')) return false;
        return at_ == line_.size() || (line_[at_] != '.' && line_[at_] != 'e' && line_[at_] != 'E');
    }
    bool value(std::string_view name) {
        bool is_true = false;
        std::string_view text;
        bool is_text = false;
        if (at_ < line_.size() && line_[at_] == '"') {
            if (!plain_string(text)) return false;
            is_text = true;
        } else if (take_word("true")) {
            is_true = true;
        } else if (!take_word("false") && !take_word("null") && !short_integer()) {
            return false;
        }
        // A later member of the same name replaces an earlier one.
        if (name == "terminal") record_.terminal = is_true;
        if (name == "msg") record_.msg = is_text ? std::optional<std::string>(text) : std::nullopt;
        return true;
    }

    std::string_view line_;
    size_t at_ = 0;
    LineRecord record_;
};

// A burst is written in pieces of this: the batch stays small however much
// arrived at once.
constexpr size_t kBatchBytes = 32 * 1024;

}  // namespace

LineRecord read_line_record(std::string_view line) {
    if (!opens_object(line)) return {};
    if (std::optional<LineRecord> flat = FlatRecordScan(line).run()) return std::move(*flat);
    TopMembers members;
    const bool parsed = JsonValue::sax_parse(line.begin(), line.end(), &members, nlohmann::json::input_format_t::json,
                                             /*strict=*/true, /*ignore_comments=*/false);
    if (!parsed) return {};
    return std::move(members).take();
}

bool may_end_stream(std::string_view line) {
    return line.find("terminal") != std::string_view::npos || line.find("\\u") != std::string_view::npos;
}

namespace {

// Printable ASCII is what the cleaner keeps as it is: such text (most log
// lines) is not copied through it.
bool printable_ascii(std::string_view text) {
    for (char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// Appends what the line prints, without its line feed; false when the line
// ends the stream instead.
bool append_printed(std::string& out, std::string_view line, OutputMode mode, bool to_terminal) {
    auto append_cleaned = [&out](std::string_view text) {
        if (printable_ascii(text))
            out += text;
        else
            out += sys::clean_platform_text(text);
    };
    if (mode != OutputMode::Table) {
        if (may_end_stream(line) && read_line_record(line).terminal) return false;
        if (to_terminal)
            append_cleaned(line);
        else
            out += line;
        return true;
    }
    LineRecord record = read_line_record(line);
    if (record.terminal) return false;
    append_cleaned(record.msg ? std::string_view(*record.msg) : line);
    return true;
}

// A line with a visible ASCII character at both ends has nothing to trim.
bool may_need_trim(std::string_view line) {
    auto visible = [](char c) { return c > 0x20 && c < 0x7F; };
    return line.empty() || !visible(line.front()) || !visible(line.back());
}

}  // namespace

std::optional<std::string> printed_text(std::string_view line, OutputMode mode, bool to_terminal) {
    std::string out;
    if (!append_printed(out, line, mode, to_terminal)) return std::nullopt;
    return out;
}

Status print_stream(client::StreamResponse& body, std::uint32_t limit, OutputMode mode, bool to_terminal,
                    const OutputWriter& write) {
    std::uint32_t printed = 0;
    std::string batch;
    for (;;) {
        // Set once the stream is over; what was gathered before is written first.
        std::optional<Status> end;
        CliResult<std::optional<std::string>> next = body.next_line();
        if (!next) {
            end = Status(std::move(next).error());
        } else if (!*next) {
            end = ok();
        } else if (std::string line = may_need_trim(**next) ? sys::trim(**next) : std::move(**next); !line.empty()) {
            if (!append_printed(batch, line, mode, to_terminal)) {
                end = ok();
            } else {
                batch += '\n';
                if (printed < std::numeric_limits<std::uint32_t>::max()) ++printed;
                if (limit != 0 && printed >= limit) end = ok();
            }
        }
        if (!batch.empty() && (end || batch.size() >= kBatchBytes || !body.line_ready())) {
            write(batch);
            batch.clear();
        }
        if (end) return std::move(*end);
    }
}

}  // namespace cli::commands::logs
