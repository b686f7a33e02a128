// The line splitting of a streamed body (the log stream). Properties: for
// any body cut into any chunks, the lines come out whole and in order, as
// splitting the whole body at its line feeds gives them, nothing lost at a
// cut (a character cut in two included); the first line that is not UTF-8
// is an error, in its place; before the end of the body the splitter knows
// beforehand whether it has a line (or that error) to hand out.
//
// Input: a count k, k chunk lengths used in turn (0 feeds an empty chunk),
// a repeat count (so that bodies grow past the splitter's compaction), then
// the body.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_http.hpp"
#include "fuzz_check.hpp"
#include "sys/text.hpp"

namespace {

// Every line of the whole body at once, as the stream must hand them out.
std::vector<std::string> lines_of(std::string_view body) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < body.size()) {
        size_t nl = body.find('\n', start);
        std::string line(body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const size_t k = data[0] % 16;
    if (size < 2 + k) return 0;
    const std::vector<size_t> cuts(data + 1, data + 1 + k);
    const size_t repeat = data[1 + k] % 64 + 1;
    std::string body;
    for (size_t i = 0; i < repeat; ++i) body.append(reinterpret_cast<const char*>(data) + 2 + k, size - 2 - k);

    const std::vector<std::string> expected = lines_of(body);
    std::vector<std::string> got;
    bool failed = false;
    cli::client::LineSplitter splitter;
    auto drain = [&](bool ended) {
        while (!failed) {
            const bool announced = splitter.has_line();
            auto line = splitter.next(ended);
            if (!ended) FUZZ_CHECK(announced == (!line || line.value().has_value()));
            if (!line) {
                failed = true;
                FUZZ_CHECK(got.size() < expected.size() && !cli::sys::is_valid_utf8(expected[got.size()]));
                FUZZ_CHECK(line.error().message() == "stream did not contain valid UTF-8");
                return;
            }
            if (!line.value()) return;
            got.push_back(std::move(*line.value()));
        }
    };
    // Lengths of nothing alone would never get through the body.
    const bool moves = std::any_of(cuts.begin(), cuts.end(), [](size_t c) { return c > 0; });
    size_t at = 0;
    for (size_t i = 0; at < body.size() && (moves || i < cuts.size()); ++i) {
        const size_t length = cuts[i % cuts.size()];
        splitter.feed(std::string_view(body).substr(at, length));
        at += std::min(length, body.size() - at);
        // Now and then several chunks arrive before the next read.
        if (i % 3 != 2) drain(false);
    }
    if (at < body.size()) splitter.feed(std::string_view(body).substr(at));
    drain(true);
    if (failed) {
        for (size_t i = 0; i < got.size(); ++i) FUZZ_CHECK(got[i] == expected[i]);
    } else {
        FUZZ_CHECK(got == expected);
        FUZZ_CHECK(splitter.rest().empty());
    }
    return 0;
}
