#include "keys/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <cstdlib>
#include <unistd.h>
#include <zmq.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace key_file {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kMaxFileBytes = kKeyText + 1;  // the key and a line feed

Result failure(const std::string& path, const std::string& why)
{
    return {std::nullopt, "key file '" + path + "': " + why};
}

// A path as a shell reads it back: in single quotes, each one inside escaped.
std::string shell_word(const std::string& path)
{
    std::string quoted = "'";
    for (char c : path) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::optional<std::string> public_of(const std::string& secret)
{
    std::array<char, kKeyText + 1> text{};
    if (zmq_curve_public(text.data(), secret.c_str()) != 0) {
        return std::nullopt;
    }
    return std::string(text.data(), kKeyText);
}

constexpr std::size_t kMaxCertificateBytes = std::size_t{64} << 10U;  // 64 KiB

std::string_view trimmed(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// What fd holds, up to limit bytes and one more, so that a longer file is
// told apart; fd is closed.
std::string read_and_close(int fd, std::size_t limit)
{
    std::string text(limit + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || (got += static_cast<std::size_t>(n)) == text.size()) {
            break;
        }
    }
    close(fd);
    text.resize(got);
    return text;
}

// The value of public-key in the "curve" section of a ZPL text; empty when
// there is none. A value may stand in double or single quotes.
std::string zpl_public_key(std::string_view text)
{
    std::string section;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // A comment is a line of its own; Z85 itself holds '#'.
        const std::string_view content = trimmed(line);
        if (content.empty() || content.front() == '#') {
            continue;
        }
        const bool topLevel = line.front() != ' ' && line.front() != '\t';
        const std::size_t equals = content.find('=');
        if (topLevel && equals == std::string_view::npos) {
            section = std::string(content);
            continue;
        }
        if (section != "curve" || equals == std::string_view::npos ||
            trimmed(content.substr(0, equals)) != "public-key") {
            continue;
        }
        std::string_view value = trimmed(content.substr(equals + 1));
        if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
            // Quoted: up to the closing quote, a comment after it allowed.
            const std::size_t close = value.find(value.front(), 1);
            return close == std::string_view::npos ? std::string()
                                                   : std::string(value.substr(1, close - 1));
        }
        return std::string(trimmed(value.substr(0, value.find(" #"))));
    }
    return {};
}

}  // namespace

void wipe(std::string& secret)
{
    volatile char* bytes = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) {
        bytes[i] = '\0';
    }
    secret.clear();
}

bool is_key_text(std::string_view text)
{
    if (text.size() != kKeyText) {
        return false;
    }
    // zmq_z85_decode does not check its characters against the alphabet.
    constexpr std::string_view kAlphabet =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    for (char c : text) {
        if (kAlphabet.find(c) == std::string_view::npos) {
            return false;
        }
    }
    std::array<std::uint8_t, kKeyBytes> bytes{};
    const std::string copy(text);
    return zmq_z85_decode(bytes.data(), copy.c_str()) != nullptr;
}

Result read_public(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return failure(path, std::strerror(errno));
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return failure(path, "not a regular file");
    }
    std::string text = read_and_close(fd, kMaxCertificateBytes);
    std::string key = text;
    if (!key.empty() && key.back() == '\n') {
        key.pop_back();
    }
    if (!is_key_text(key)) {
        key = zpl_public_key(text);
    }
    if (!is_key_text(key)) {
        return failure(path,
                       "holds no public key (40 characters of Z85, alone or as the public-key "
                       "of a certificate's curve section)");
    }
    return {KeyPair{key, {}}, {}};
}

Result read(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return failure(path, std::string(std::strerror(errno)) +
                                 (errno == ELOOP ? " (a symbolic link is not taken)" : ""));
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return failure(path, "not a regular file");
    }
    // A secret key is its owner's alone, as ssh takes one: a file of
    // another user's (even one that root can read) is not this user's key.
    if (info.st_uid != geteuid()) {
        close(fd);
        return failure(path, "it belongs to another user (uid " + std::to_string(info.st_uid) +
                                 "); a secret key file must be owned by the user who runs this");
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777U));
        return failure(path, std::string("its group or others may use it (mode ") + mode +
                                 "); make it yours alone with: chmod 600 " + shell_word(path));
    }
    std::string text = read_and_close(fd, kMaxFileBytes);
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    if (!is_key_text(text)) {
        wipe(text);
        return failure(path,
                       "does not hold one secret key (40 characters of Z85 and at most a "
                       "line feed); make one with: corvane-client --genkey FILE");
    }
    const std::optional<std::string> publicKey = public_of(text);
    if (!publicKey) {
        wipe(text);
        return failure(path, "its key cannot be used");
    }
    return {KeyPair{*publicKey, text}, {}};
}

std::optional<KeyPair> fresh_pair()
{
    std::array<char, kKeyText + 1> publicText{};
    std::array<char, kKeyText + 1> secretText{};
    if (zmq_curve_keypair(publicText.data(), secretText.data()) != 0) {
        return std::nullopt;
    }
    KeyPair pair{std::string(publicText.data(), kKeyText),
                 std::string(secretText.data(), kKeyText)};
    std::memset(secretText.data(), 0, secretText.size());
    return pair;
}

Result save(const std::string& path, const KeyPair& pair)
{
    std::string aside = path + ".XXXXXX";
    const int fd = mkostemp(aside.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        return failure(path, std::string("cannot be written: ") + std::strerror(errno));
    }
    const std::string line = pair.secretKey + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const bool closed = ::close(fd) == 0;
    const int writeError = errno;
    const bool linked = written && closed && ::link(aside.c_str(), path.c_str()) == 0;
    const int linkError = errno;
    unlink(aside.c_str());
    if (!written || !closed) {
        return failure(path, std::string("cannot be written: ") + std::strerror(writeError));
    }
    if (!linked) {
        return failure(path, linkError == EEXIST
                                 ? std::string("exists already; a key is never overwritten")
                                 : std::string("cannot be written: ") + std::strerror(linkError));
    }
    return {pair, {}};
}

Result create(const std::string& path)
{
    std::optional<KeyPair> pair = fresh_pair();
    if (!pair) {
        return failure(path, std::string("no key could be made: ") + zmq_strerror(errno));
    }
    Result result = save(path, *pair);
    wipe(pair->secretKey);
    return result;
}

}  // namespace key_file
