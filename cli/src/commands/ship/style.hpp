// The look of `ship`'s plain lines: painters, the one-line spinner and the
// waiting messages. Nothing here goes through the table or JSON printers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace cli::commands::ship {

extern const std::array<std::string_view, 20> QUIPS;
extern const std::array<std::string_view, 10> SPINNER_FRAMES;

// The quip shown for a phase's waiting count: it stays for ten waiting lines
// and the list starts over after two hundred.
std::string_view quip_for(std::uint64_t count);

// Painters; each returns a new text and prints nothing.
struct ShipStyle {
    bool color = false;

    std::string paint(std::string_view text, std::string_view code) const;
    std::string key_value(std::string_view key, std::string_view value) const;
    std::string building_line(std::string_view app_id, std::string_view short_sha) const;
    // The platform's word is shown cleaned (sys::clean_platform_text); its
    // colour is chosen by the raw word.
    std::string build_status(std::string_view status) const;
    std::string build_complete(std::string_view image_tag) const;
    std::string deploying_to(std::string_view environment) const;
    // Cleaned and coloured as build_status.
    std::string deploy_status_spinning(std::string_view state) const;
    // status line, " ", the magenta bullet, " ", the dimmed quip for `count`.
    std::string waiting_line(std::string_view status_line, std::uint64_t count) const;
};

// Redrawn in place on standard output, with or without colour and console.
class Spinner {
public:
    void tick(std::string_view message);
    // Erases the spinner line when one stands; otherwise writes nothing.
    void clear();
    bool active() const { return active_; }

private:
    std::uint64_t frame_ = 0;
    bool active_ = false;
};

}  // namespace cli::commands::ship
