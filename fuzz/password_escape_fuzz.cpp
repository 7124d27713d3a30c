// Any bytes as the preset password: each request formed from them is one JSON
// object with its members in order, and its password decodes back to exactly
// those bytes. A decoder of its own checks the escaping for every input; the
// JSON library checks the whole text where the bytes are valid UTF-8.
#include "requests/request_catalogue.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes a JSON string starting at its opening quotation mark; bytes of 0x80
// and above stand for themselves, as the request carries them. Control bytes
// must be escaped and \u escapes may only stand for them.
std::optional<std::string> decode_string(std::string_view text, std::size_t& at)
{
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    std::string out;
    for (++at; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            ++at;
            return out;
        }
        if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++at >= text.size()) return std::nullopt;
        switch (text[at]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            if (at + 4 >= text.size()) return std::nullopt;
            int code = 0;
            for (int i = 1; i <= 4; ++i) {
                const int digit = hex_digit(text[at + i]);
                if (digit < 0) return std::nullopt;
                code = code * 16 + digit;
            }
            if (code >= 0x20) return std::nullopt;
            out += static_cast<char>(code);
            at += 4;
            break;
        }
        default: return std::nullopt;
        }
    }
    return std::nullopt;
}

using Members = std::vector<std::pair<std::string, std::string>>;

// The members of a flat object of strings laid out as the catalogue lays them out.
std::optional<Members> decode_object(std::string_view text)
{
    std::size_t at = 0;
    if (text.empty() || text[at++] != '{') return std::nullopt;
    Members members;
    for (;;) {
        auto name = decode_string(text, at);
        if (!name || text.substr(at, 2) != ": ") return std::nullopt;
        at += 2;
        auto value = decode_string(text, at);
        if (!value) return std::nullopt;
        members.emplace_back(std::move(*name), std::move(*value));
        if (text.substr(at, 2) == ", ") {
            at += 2;
            continue;
        }
        if (at + 1 == text.size() && text[at] == '}') return members;
        return std::nullopt;
    }
}

// The JSON library refuses to write a string that is not valid UTF-8.
bool is_utf8(const std::string& bytes)
{
    try {
        (void)nlohmann::json(bytes).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string password(reinterpret_cast<const char*>(data), size);
    const request_catalogue::UserRequests users = request_catalogue::form_user_requests(password);
    const char* const roles[] = {"admin", "operator", "operator", "operator"};
    const bool utf8 = is_utf8(password);
    for (int i = 0; i < request_catalogue::kPresetUserCount; ++i) {
        const std::string name = "user" + std::to_string(i + 1);
        const Members add{
            {"command", "addUser"}, {"username", name}, {"role", roles[i]}, {"password", password}};
        const Members login{{"command", "loginUser"}, {"username", name}, {"password", password}};
        for (const auto& [text, expected] :
             {std::pair{&users.ADD_USER[i], &add}, std::pair{&users.LOGIN_USER[i], &login}}) {
            check(decode_object(*text) == *expected);
            check(text->find('\n') == std::string::npos && text->back() == '}');
            if (utf8) {
                const auto parsed = nlohmann::ordered_json::parse(*text);
                check(parsed.size() == expected->size());
                std::size_t k = 0;
                for (const auto& [key, value] : parsed.items()) {
                    check(key == (*expected)[k].first &&
                          value.get<std::string>() == (*expected)[k].second);
                    ++k;
                }
            }
        }
    }
    return 0;
}
