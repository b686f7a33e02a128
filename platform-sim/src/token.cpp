/*
 * Encodes and decodes unpadded base64url, signs JSON claims into HS256 tokens, reads claims back
 * and supplies random bytes. Malformed input to the readers gives an empty optional, while a
 * failure of the crypto library throws. The claims reader returns the payload as it was sent;
 * whether a token is live is decided by the lookup in WorldState.
 */
#include "platform_sim/token.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace platform_sim {
namespace {

// The position of a character is its six-bit value, for encoding and decoding alike.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
    auto at = kAlphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    // Rounds up without padding: 1, 2 and 3 bytes take 2, 3 and 4 characters.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    auto rest = bytes.size() - i;
    if (rest == 1) {
        // Eight bits fill one character and a third of the next, whose low four bits are zero: "f"
        // becomes "Zg".
        auto n = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
    } else if (rest == 2) {
        auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
    }
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    // One character left over carries six bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v = sextet(c);
        if (v < 0) return std::nullopt;
        // Old bits shift out at the top, which is harmless because only the lowest `bits` are
        // still unread.
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // Rejecting them leaves one spelling for each byte string: "Zg" decodes to "f", while "Zh" is
    // refused.
    if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;  // stray trailing bits
    return out;
}

std::string make_jwt(const nlohmann::json& claims, std::string_view key) {
    static const nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
    std::string signing_input = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int mac_size = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac.data(),
             &mac_size) == nullptr) {
        throw std::runtime_error("token signing failed");
    }
    // SHA-256 gives 32 bytes, so the signature part is 43 characters long.
    return signing_input + "." +
           base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac_size));
}

std::optional<nlohmann::json> jwt_claims(std::string_view token) {
    auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = token.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto payload = base64url_decode(token.substr(first + 1, second - first - 1));
    if (!payload) return std::nullopt;
    // The false argument makes bad JSON come back as a discarded value instead of an exception.
    auto claims = nlohmann::json::parse(*payload, nullptr, false);
    if (claims.is_discarded()) return std::nullopt;
    return claims;
}

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("secure random generator failed");
    }
    return out;
}

}  // namespace platform_sim
