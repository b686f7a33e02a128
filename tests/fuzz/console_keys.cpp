// Key decoding of the console. Properties: a key never takes more bytes than
// there are; a control byte (Escape included) is never swallowed inside
// another key, so Ctrl-C always interrupts and a lone Escape stays one; the
// console's byte-at-a-time reader gets the same keys as decoding all bytes
// at once; keys fed to the prompts leave valid UTF-8 answers, and what the
// prompts draw holds no bidirectional control.
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "sys/console_model.hpp"
#include "sys/text.hpp"

namespace {

namespace console = cli::sys::console;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// As the console reads: one byte at a time, waiting for more while the
// bytes so far may begin a longer key; the end of input is the end of the wait.
std::vector<console::Key> read_like_the_console(std::string_view bytes) {
    std::vector<console::Key> keys;
    size_t start = 0, end = 0;
    while (start < bytes.size()) {
        if (end == start) ++end;
        console::Decoded d = console::decode_key(bytes.substr(start, end - start), false);
        if (d.consumed == 0) {
            if (end < bytes.size()) {
                ++end;
                continue;
            }
            d = console::decode_key(bytes.substr(start, end - start), true);
        }
        FUZZ_CHECK(d.consumed > 0 && d.consumed <= end - start);
        keys.push_back(d.key);
        start += d.consumed;
        if (end < start) end = start;
    }
    return keys;
}

// What reaches the terminal: valid UTF-8 without a bidirectional control,
// whatever the items hold or the keys typed.
void check_shown(const std::string& text) {
    FUZZ_CHECK(cli::sys::is_valid_utf8(text));
    for (size_t at = 0; at < text.size();) FUZZ_CHECK(!cli::sys::is_bidi_control(cli::sys::next_code_point(text, at)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    std::vector<console::Key> keys;
    for (size_t at = 0; at < bytes.size();) {
        const std::string_view rest = bytes.substr(at);
        const console::Decoded d = console::decode_key(rest, true);
        FUZZ_CHECK(d.consumed > 0 && d.consumed <= rest.size());
        for (size_t i = 1; i < d.consumed; ++i) FUZZ_CHECK(!is_control(static_cast<unsigned char>(rest[i])));
        if (rest[0] == '\x1b' && d.consumed == 1) FUZZ_CHECK(d.key.kind == console::KeyKind::Escape);
        if (rest[0] == '\x03') FUZZ_CHECK(d.key.kind == console::KeyKind::Interrupt);
        // Waiting for more never hides a key that is already complete.
        const console::Decoded waiting = console::decode_key(rest, false);
        if (waiting.consumed > 0) FUZZ_CHECK(waiting.consumed == d.consumed && waiting.key == d.key);
        keys.push_back(d.key);
        at += d.consumed;
    }
    FUZZ_CHECK(keys == console::decode_keys(bytes));
    FUZZ_CHECK(keys == read_like_the_console(bytes));

    console::TextInput input("Name:");
    console::Picker picker("Pick",
                           {"alpha", "beta-gamma", "\xE6\x97\xA5\xE6\x9C\xAC", "Delta Echo", "", "r\u202Eevil\u2066"}, 1,
                           true);
    console::Style style;
    console::ScreenState screen;
    for (const auto& key : keys) {
        (void)input.apply(key);
        if (picker.apply(key) == console::Outcome::Answered) FUZZ_CHECK(picker.answer() < 6);
    }
    FUZZ_CHECK(cli::sys::is_valid_utf8(input.answer()));
    check_shown(console::draw_frame(screen, input.frame(style), 20));
    check_shown(console::draw_frame(screen, picker.frame(style, 20, 6), 20));
    check_shown(input.summary(style));
    check_shown(picker.summary(style));
    return 0;
}
