#include "commands/audit/answer.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "client_error.hpp"
#include "output/output.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace cli::commands::audit {

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

// Values are made by the library's own document builder, so each is the
// value the client's parse of the whole text would hold.
using ValueBuilder = nlohmann::detail::json_sax_dom_parser<JsonValue>;

// The parser's events over the answer, by where they fall: the top-level
// object, the values of its members, and the elements of a member that is an
// array. A survey builds the members other than arrays and counts the arrays'
// elements; a visit, given the events from the opening bracket of one array
// member on, builds its elements one at a time and stops where it ends.
class AnswerEvents {
public:
    using Json = JsonValue;

    // A survey.
    AnswerEvents(JsonValue& skeleton, std::map<std::string, ArrayMember>& arrays)
        : skeleton_(&skeleton), arrays_(&arrays) {}
    // A visit: the events begin within the top-level object.
    explicit AnswerEvents(const std::function<void(const JsonValue&)>& visit) : visit_(&visit), depth_(1) {}

    bool null() {
        return scalar([](ValueBuilder& b) { b.null(); });
    }
    bool boolean(bool v) {
        return scalar([v](ValueBuilder& b) { b.boolean(v); });
    }
    bool number_integer(Json::number_integer_t v) {
        return scalar([v](ValueBuilder& b) { b.number_integer(v); });
    }
    bool number_unsigned(Json::number_unsigned_t v) {
        return scalar([v](ValueBuilder& b) { b.number_unsigned(v); });
    }
    bool number_float(Json::number_float_t v, const Json::string_t& text) {
        return scalar([v, &text](ValueBuilder& b) { b.number_float(v, text); });
    }
    bool string(Json::string_t& v) {
        return scalar([&v](ValueBuilder& b) { b.string(v); });
    }
    bool binary(Json::binary_t&) { return false; }  // never in JSON text
    bool start_object(std::size_t n) {
        return open(Kind::Object, [n](ValueBuilder& b) { b.start_object(n); });
    }
    bool start_array(std::size_t n) {
        return open(Kind::Array, [n](ValueBuilder& b) { b.start_array(n); });
    }
    bool key(Json::string_t& name) {
        if (builder_) return builder_->key(name);
        if (depth_ == 1 && skeleton_) {
            ++position_;
            name_ = name;
        }
        return true;
    }
    bool end_object() {
        return close([](ValueBuilder& b) { b.end_object(); });
    }
    bool end_array() {
        return close([](ValueBuilder& b) { b.end_array(); });
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    enum class Kind { Scalar, Object, Array };

    template <class Event>
    bool scalar(Event event) {
        if (!begin(Kind::Scalar)) return false;
        if (builder_) {
            event(*builder_);
            if (depth_ == built_at_) finish();
        }
        return true;
    }

    template <class Event>
    bool open(Kind kind, Event event) {
        if (depth_ == 0) {
            if (kind != Kind::Object) return false;  // not an object: not for this reader
            depth_ = 1;
            return true;
        }
        // Deeper than the client reads at all: the client keeps such an
        // answer as text, and so does this reader's caller.
        if (depth_ + 1 > client_error::kMaxJsonDepth || !begin(kind)) return false;
        if (builder_) event(*builder_);
        ++depth_;
        return true;
    }

    template <class Event>
    bool close(Event event) {
        --depth_;
        if (depth_ == 1 && in_array_) {
            in_array_ = false;
            return visit_ == nullptr;  // a visit has no use for the rest of the text
        }
        if (builder_) {
            event(*builder_);
            if (depth_ == built_at_) finish();
        }
        return true;
    }

    // Where a value that no builder holds yet begins, whether to build it.
    bool begin(Kind kind) {
        if (depth_ == 0) return false;  // a scalar answer
        if (builder_) return true;
        if (depth_ == 1) {
            if (kind == Kind::Array) {
                in_array_ = true;
                if (skeleton_) {
                    (*skeleton_)[name_] = JsonValue::array();
                    // Counted through this, not by name: a long name looked
                    // up once per element would cost its length each time.
                    counted_ = &((*arrays_)[name_] = ArrayMember{position_, 0, 0});
                }
            } else if (skeleton_) {
                // A later member of the same name replaces an earlier one.
                arrays_->erase(name_);
                build(&(*skeleton_)[name_]);
            }
        } else if (depth_ == 2 && in_array_) {
            if (skeleton_)
                ++counted_->length;
            else
                build(&element_);
        }
        return true;
    }

    void build(JsonValue* target) {
        builder_.emplace(*target, false);
        built_at_ = depth_;
    }

    void finish() {
        builder_.reset();
        if (visit_) (*visit_)(element_);
    }

    JsonValue* skeleton_ = nullptr;
    std::map<std::string, ArrayMember>* arrays_ = nullptr;
    ArrayMember* counted_ = nullptr;  // the array member being surveyed
    const std::function<void(const JsonValue&)>* visit_ = nullptr;

    int depth_ = 0;             // objects and arrays open
    // A survey's: the top-level members met so far, and the last one's name.
    std::size_t position_ = 0;
    std::string name_;
    bool in_array_ = false;     // within a top-level member that is an array
    std::optional<ValueBuilder> builder_;
    int built_at_ = 0;  // the depth the value being built began at
    JsonValue element_;
};

bool parse_answer(std::string_view text, AnswerEvents& events) {
    return JsonValue::sax_parse(text.data(), text.data() + text.size(), &events, nlohmann::json::input_format_t::json,
                                /*strict=*/true, /*ignore_comments=*/false);
}

// The parser's events again over a text it has accepted whole, read without
// its checks, which cost as much as all the rest. Strings and numbers are
// read to the values the parser gives them.
class AcceptedText {
public:
    // From `at`, a value's first byte, or the start of the text.
    AcceptedText(std::string_view text, std::size_t at) : text_(text), at_(at) {
        if (at_ == 0 && text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
    }

    std::size_t at() const { return at_; }

    // Until the text ends or `events` asks to stop.
    void replay(AnswerEvents& events) {
        constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
        for (bool more = true; more;) {
            skip_space();
            if (at_ >= text_.size()) return;
            switch (text_[at_]) {
                case '{': ++at_, more = events.start_object(kUnknown); break;
                case '}': ++at_, more = events.end_object(); break;
                case '[': ++at_, more = events.start_array(kUnknown); break;
                case ']': ++at_, more = events.end_array(); break;
                case ',':
                case ':': ++at_; break;
                case '"':
                    read_string();
                    skip_space();
                    more = at_ < text_.size() && text_[at_] == ':' ? events.key(text_buffer_)
                                                                   : events.string(text_buffer_);
                    break;
                case 't': at_ += 4, more = events.boolean(true); break;
                case 'f': at_ += 5, more = events.boolean(false); break;
                case 'n': at_ += 4, more = events.null(); break;
                default: more = number(events); break;
            }
        }
    }

    // Where the value of each of `members` begins, in a text that is an
    // object, passing over the rest unread. `members` are in the text's
    // order; the walk ends at the last.
    void locate(const std::vector<ArrayMember*>& members) {
        skip_space();
        ++at_;  // '{'
        std::size_t position = 0;
        for (ArrayMember* next : members) {
            for (;;) {
                skip_space();
                skip_string();  // the name
                skip_space();
                ++at_;  // ':'
                skip_space();
                if (++position == next->position) break;
                skip_value();
                skip_space();
                ++at_;  // ','
            }
            next->offset = at_;
            skip_value();
            skip_space();
            ++at_;  // ',' or '}'
        }
    }

private:
    void skip_space() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    void skip_string() {
        for (++at_;; ++at_) {
            if (text_[at_] == '\\')
                ++at_;
            else if (text_[at_] == '"')
                break;
        }
        ++at_;
    }

    void skip_value() {
        int depth = 0;
        do {
            switch (text_[at_]) {
                case '"': skip_string(); break;
                case '[':
                case '{': ++depth, ++at_; break;
                case ']':
                case '}': --depth, ++at_; break;
                default:
                    ++at_;
                    // A scalar ends at the first byte that is none of its own.
                    if (depth == 0)
                        while (at_ < text_.size() && std::string_view(",]} \t\n\r").find(text_[at_]) == std::string_view::npos)
                            ++at_;
                    break;
            }
        } while (depth > 0);
    }

    unsigned hex4(std::size_t from) const {
        unsigned value = 0;
        for (std::size_t i = from; i < from + 4; ++i) {
            const char c = text_[i];
            value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return value;
    }

    void read_string() {
        text_buffer_.clear();
        std::size_t from = ++at_;
        for (;;) {
            while (text_[at_] != '"' && text_[at_] != '\\') ++at_;
            text_buffer_.append(text_, from, at_ - from);
            if (text_[at_] == '"') break;
            const char escaped = text_[at_ + 1];
            at_ += 2;
            switch (escaped) {
                case 'b': text_buffer_ += '\b'; break;
                case 'f': text_buffer_ += '\f'; break;
                case 'n': text_buffer_ += '\n'; break;
                case 'r': text_buffer_ += '\r'; break;
                case 't': text_buffer_ += '\t'; break;
                case 'u': {
                    char32_t code = hex4(at_);
                    at_ += 4;
                    // Accepted text pairs a high surrogate with a low one.
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        code = 0x10000 + ((code - 0xD800) << 10) + (hex4(at_ + 2) - 0xDC00);
                        at_ += 6;
                    }
                    sys::append_utf8(text_buffer_, code);
                    break;
                }
                default: text_buffer_ += escaped; break;  // '"', '\\' or '/'
            }
            from = at_;
        }
        ++at_;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // As the parser reads a number: an integer that fits in 64 bits without
    // sign, or with one when negative, is kept as such; any other is the
    // nearest double.
    bool number(AnswerEvents& events) {
        const std::size_t from = at_;
        const bool negative = text_[at_] == '-';
        if (negative) ++at_;
        std::uint64_t magnitude = 0;
        bool fits = true;
        for (; at_ < text_.size() && is_digit(text_[at_]); ++at_) {
            const auto digit = static_cast<std::uint64_t>(text_[at_] - '0');
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
            if (fits) magnitude = magnitude * 10 + digit;
        }
        const bool integral = at_ == text_.size() || (text_[at_] != '.' && text_[at_] != 'e' && text_[at_] != 'E');
        constexpr auto kMostNegative = std::uint64_t{1} << 63;
        if (integral && fits && !negative) return events.number_unsigned(magnitude);
        if (integral && fits && magnitude <= kMostNegative)
            return events.number_integer(magnitude == kMostNegative ? std::numeric_limits<std::int64_t>::min()
                                                                     : -static_cast<std::int64_t>(magnitude));
        while (at_ < text_.size() && std::string_view("0123456789+-.eE").find(text_[at_]) != std::string_view::npos)
            ++at_;
        const char* first = text_.data() + from;
        const char* last = text_.data() + at_;
        number_text_.assign(first, last);
        double value = 0;
        // Both round to nearest; this one stops short of a value too small
        // for a double, where the parser's conversion gives zero.
        if (std::from_chars(first, last, value).ec != std::errc()) value = std::strtod(number_text_.c_str(), nullptr);
        return events.number_float(value, number_text_);
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::string text_buffer_;
    std::string number_text_;
};

// The output mode's form of the payload, written in place into the output:
// values as the library's dump prints them, a value `level` levels deep
// with its lines indented to that level in the pretty form.
class PayloadPrinter {
public:
    PayloadPrinter(StdoutChunks& out, OutputMode mode)
        : out_(out),
          pretty_(mode == OutputMode::Json),
          values_(nlohmann::detail::output_adapter<char>(out.text()), ' ', JsonValue::error_handler_t::replace) {}

    void add(std::string_view text) { out_.add(text); }
    void add(char c) { out_.add(c); }
    // ": " in the pretty form, ":" else.
    void colon() { out_.add(pretty_ ? ": " : ":"); }
    // A line break and the indentation of `level`; nothing in one line.
    void line(int level) {
        if (!pretty_) return;
        out_.add('\n');
        out_.text().append(static_cast<std::size_t>(level) * 2, ' ');
    }
    void value(const JsonValue& value, int level) {
        values_.dump(value, pretty_, /*ensure_ascii=*/false, pretty_ ? 2 : 0,
                     pretty_ ? static_cast<unsigned>(level) * 2 : 0);
        out_.settle();
    }

private:
    StdoutChunks& out_;
    bool pretty_;
    nlohmann::detail::serializer<JsonValue> values_;
};

}  // namespace

void StdoutChunks::add(std::string_view text) {
    pending_.append(text);
    settle();
}

void StdoutChunks::settle() {
    if (pending_.size() >= kChunkBytes) flush();
}

void StdoutChunks::flush() {
    if (pending_.empty()) return;
    sys::write_stdout(pending_);
    pending_.clear();
}

EventsAnswer::EventsAnswer(std::string body) : body_(std::move(body)) {
    JsonValue skeleton = JsonValue::object();
    AnswerEvents survey(skeleton, arrays_);
    if (parse_answer(body_, survey)) {
        skeleton_ = std::move(skeleton);
        // Each array is then read from its own bracket on: the arrays are
        // printed in the order of their names, not the text's.
        std::vector<ArrayMember*> members;
        for (auto& [name, member] : arrays_) members.push_back(&member);
        std::sort(members.begin(), members.end(),
                  [](const ArrayMember* a, const ArrayMember* b) { return a->position < b->position; });
        AcceptedText text(body_, 0);
        text.locate(members);
        bytes_read_again_ += text.at();
        return;
    }
    arrays_.clear();
    document_ = client_error::parse_response(200, std::move(body_)).value();
    body_.clear();
}

const ArrayMember* EventsAnswer::events_member() const {
    for (const char* name : {"items", "events"})
        if (auto found = arrays_.find(name); found != arrays_.end()) return &found->second;
    return nullptr;
}

std::size_t EventsAnswer::events_count() const {
    const ArrayMember* events = events_member();
    return events ? events->length : 0;
}

void EventsAnswer::for_each_event(const std::function<void(const JsonValue&)>& visit) const {
    if (const ArrayMember* events = events_member()) visit_array(*events, visit);
}

void EventsAnswer::visit_array(const ArrayMember& member, const std::function<void(const JsonValue&)>& visit) const {
    AnswerEvents events(visit);
    AcceptedText text(body_, member.offset);
    text.replay(events);
    bytes_read_again_ += text.at() - member.offset;
}

Status EventsAnswer::print_json(OutputMode mode, StdoutChunks& out) const {
    if (!skeleton_) {
        // Any answer but an object has no events.
        out.flush();
        return output::print_payload(mode, {{"events_count", "0"}},
                                     JsonValue{{"events_count", 0}, {"response", document_}});
    }
    PayloadPrinter print(out, mode);
    print.add('{');
    print.line(1);
    print.add("\"events_count\"");
    print.colon();
    print.add(std::to_string(events_count()));
    print.add(',');
    print.line(1);
    print.add("\"response\"");
    print.colon();
    if (skeleton_->empty()) {
        print.add("{}");
    } else {
        print.add('{');
        bool first = true;
        for (const auto& [name, value] : skeleton_->items()) {
            if (!first) print.add(',');
            first = false;
            print.line(2);
            print.value(JsonValue(name), 0);
            print.colon();
            const auto array = arrays_.find(name);
            if (array == arrays_.end() || array->second.length == 0) {
                print.value(value, 2);
                continue;
            }
            print.add('[');
            bool first_element = true;
            visit_array(array->second, [&](const JsonValue& element) {
                if (!first_element) print.add(',');
                first_element = false;
                print.line(3);
                print.value(element, 3);
            });
            print.line(2);
            print.add(']');
        }
        print.line(1);
        print.add('}');
    }
    print.line(0);
    print.add("}\n");
    return ok();
}

}  // namespace cli::commands::audit
