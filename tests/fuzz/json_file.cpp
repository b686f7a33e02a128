// The strict JSON reader on any bytes. Properties: a text it reads is one the
// general JSON reader reads to the same value (it is only ever stricter), and
// the value written back reads again to itself; a text it refuses is refused
// with a message in valid UTF-8 that says where; a declared record read from
// any text never fails any other way, and is written to a text that reads
// back to the same record and is written the same again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "sys/json_file.hpp"
#include "sys/text.hpp"

namespace jf = cli::sys::json_file;

namespace fuzzed {

struct Inner {
    std::string name;
    std::optional<std::uint16_t> port;

    bool operator==(const Inner&) const = default;
};

struct Outer {
    std::string id;
    bool flag = false;
    std::int32_t order = 0;
    std::uint64_t ttl = 0;
    std::optional<std::uint32_t> pid;
    std::vector<Inner> inner;
    jf::StringOrList database;

    bool operator==(const Outer&) const = default;
};

const jf::Record<Inner>& json_record(const Inner*) {
    static const jf::Record<Inner> record("Inner", {jf::required("name", &Inner::name), jf::optional("port", &Inner::port)});
    return record;
}

const jf::Record<Outer>& json_record(const Outer*) {
    static const jf::Record<Outer> record(
        "Outer", {jf::required("id", &Outer::id), jf::with_default("flag", &Outer::flag),
                  jf::with_default("order", &Outer::order), jf::with_default("ttl", &Outer::ttl),
                  jf::optional("pid", &Outer::pid), jf::with_default("inner", &Outer::inner),
                  jf::with_default("database", &Outer::database, jf::StringOrList(),
                                   [](const jf::Value& v, jf::StringOrList& out) {
                                       return jf::read_string_or_list(v, out, "Outer");
                                   })});
    return record;
}

}  // namespace fuzzed

namespace {

bool says_where(const std::string& message) {
    return message == "stream did not contain valid UTF-8" || message.find(" at line ") != std::string::npos;
}

template <class T>
bool writes_back_to_itself(const T& read) {
    const std::string written = jf::text_of(read);
    auto again = jf::parse_as<T>(written);
    return again.ok() && *again == read && jf::text_of(*again) == written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = jf::parse(text);
    if (value) {
        const cli::JsonValue ours = jf::to_json(*value);
        const cli::JsonValue general = cli::JsonValue::parse(text, nullptr, false);
        FUZZ_CHECK(!general.is_discarded() && general == ours);
        auto again = jf::parse(cli::sys::dump_json(ours));
        FUZZ_CHECK(again.ok() && jf::to_json(*again) == ours);
    } else {
        const std::string message = value.error().chain();
        FUZZ_CHECK(cli::sys::is_valid_utf8(message) && says_where(message));
    }
    auto record = jf::parse_as<fuzzed::Outer>(text);
    if (!record) FUZZ_CHECK(cli::sys::is_valid_utf8(record.error().chain()) && says_where(record.error().chain()));
    if (record) FUZZ_CHECK(value.ok() && writes_back_to_itself(*record));
    auto list = jf::parse_as<std::vector<fuzzed::Inner>>(text);
    if (list) FUZZ_CHECK(value.ok() && value->kind == jf::Value::Kind::Array && list->size() == value->items.size());
    if (list) FUZZ_CHECK(writes_back_to_itself(*list));
    return 0;
}
