#include "commands/audit/answer.hpp"

#include <utility>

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
// elements; a visit builds the elements of one array member, one at a time,
// and stops where that array ends.
class AnswerEvents {
public:
    using Json = JsonValue;

    // A survey.
    AnswerEvents(JsonValue& skeleton, std::map<std::string, ArrayMember>& arrays)
        : skeleton_(&skeleton), arrays_(&arrays) {}
    // A visit of the array member at `position`.
    AnswerEvents(std::size_t position, const std::function<void(const JsonValue&)>& visit)
        : wanted_(position), visit_(&visit) {}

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
        if (depth_ == 1) {
            ++position_;
            if (skeleton_) name_ = name;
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

    // The visit stopped the parse on purpose.
    bool done() const { return done_; }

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
            if (visit_ && position_ == wanted_) {
                done_ = true;
                return false;  // the rest of the text is of no use
            }
            return true;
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
                    (*arrays_)[name_] = ArrayMember{position_, 0};
                }
            } else if (skeleton_) {
                // A later member of the same name replaces an earlier one.
                arrays_->erase(name_);
                build(&(*skeleton_)[name_]);
            }
        } else if (depth_ == 2 && in_array_) {
            if (skeleton_)
                ++(*arrays_)[name_].length;
            else if (position_ == wanted_)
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
    std::size_t wanted_ = 0;
    const std::function<void(const JsonValue&)>* visit_ = nullptr;

    int depth_ = 0;             // objects and arrays open
    std::size_t position_ = 0;  // top-level members met so far
    std::string name_;          // the name of the last of them (a survey's)
    bool in_array_ = false;     // within a top-level member that is an array
    std::optional<ValueBuilder> builder_;
    int built_at_ = 0;  // the depth the value being built began at
    JsonValue element_;
    bool done_ = false;
};

bool parse_answer(std::string_view text, AnswerEvents& events) {
    return JsonValue::sax_parse(text.data(), text.data() + text.size(), &events, nlohmann::json::input_format_t::json,
                                /*strict=*/true, /*ignore_comments=*/false);
}

// The parser's events again over a text it has accepted whole, read without
// its checks, which cost as much as all the rest. Strings are decoded as the
// parser decodes them; a number is handed to the parser itself.
class AcceptedText {
public:
    explicit AcceptedText(std::string_view text) : text_(text) {}

    // Until the text ends or `events` asks to stop.
    void replay(AnswerEvents& events) {
        constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
        if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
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

private:
    void skip_space() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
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

    bool number(AnswerEvents& events) {
        const std::size_t from = at_;
        while (at_ < text_.size() && std::string_view("0123456789+-.eE").find(text_[at_]) != std::string_view::npos)
            ++at_;
        const std::string token(text_.substr(from, at_ - from));
        JsonValue value = JsonValue::parse(token);
        if (value.is_number_unsigned()) return events.number_unsigned(value.get<JsonValue::number_unsigned_t>());
        if (value.is_number_integer()) return events.number_integer(value.get<JsonValue::number_integer_t>());
        return events.number_float(value.get<JsonValue::number_float_t>(), token);
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::string text_buffer_;
};

// A line break and the indentation of `level` in the pretty form; nothing
// in the one-line form.
void add_break(StdoutChunks& out, OutputMode mode, int level) {
    if (mode != OutputMode::Json) return;
    out.add('\n');
    out.add(std::string(static_cast<std::size_t>(level) * 2, ' '));
}

// A value that begins `level` levels deep: its own form, each line after
// the first indented that much further. Strings hold no raw line feed.
void add_value(StdoutChunks& out, OutputMode mode, const JsonValue& value, int level) {
    if (mode != OutputMode::Json) {
        out.add(sys::dump_json(value));
        return;
    }
    const std::string text = sys::dump_json(value, 2);
    const std::string_view rest(text);
    const std::string indent(static_cast<std::size_t>(level) * 2, ' ');
    std::size_t start = 0;
    for (std::size_t end; (end = rest.find('\n', start)) != std::string_view::npos; start = end + 1) {
        out.add(rest.substr(start, end + 1 - start));
        out.add(indent);
    }
    out.add(rest.substr(start));
}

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
    AnswerEvents events(member.position, visit);
    AcceptedText(body_).replay(events);
}

Status EventsAnswer::print_json(OutputMode mode, StdoutChunks& out) const {
    if (!skeleton_) {
        // Any answer but an object has no events.
        out.flush();
        return output::print_payload(mode, {{"events_count", "0"}},
                                     JsonValue{{"events_count", 0}, {"response", document_}});
    }
    const char* colon = mode == OutputMode::Json ? ": " : ":";
    out.add('{');
    add_break(out, mode, 1);
    out.add("\"events_count\"");
    out.add(colon);
    out.add(std::to_string(events_count()));
    out.add(',');
    add_break(out, mode, 1);
    out.add("\"response\"");
    out.add(colon);
    if (skeleton_->empty()) {
        out.add("{}");
    } else {
        out.add('{');
        bool first = true;
        for (const auto& [name, value] : skeleton_->items()) {
            if (!first) out.add(',');
            first = false;
            add_break(out, mode, 2);
            add_value(out, mode, JsonValue(name), 0);
            out.add(colon);
            const auto array = arrays_.find(name);
            if (array == arrays_.end() || array->second.length == 0) {
                add_value(out, mode, value, 2);
                continue;
            }
            out.add('[');
            bool first_element = true;
            visit_array(array->second, [&](const JsonValue& element) {
                if (!first_element) out.add(',');
                first_element = false;
                add_break(out, mode, 3);
                add_value(out, mode, element, 3);
            });
            add_break(out, mode, 2);
            out.add(']');
        }
        add_break(out, mode, 1);
        out.add('}');
    }
    add_break(out, mode, 0);
    out.add("}\n");
    return ok();
}

}  // namespace cli::commands::audit
