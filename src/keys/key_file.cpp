#include "keys/key_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <cstdlib>
#include <unistd.h>
#include <zmq.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace key_file {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::string_view kSecretSuffix = "_secret";

Result failure(const std::string& path, const std::string& why)
{
    return {std::nullopt, "key file '" + path + "': " + why, false};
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
constexpr const char* kTooLarge = "is larger than 64 KiB, which no key file is";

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

// How long a pipe may take to bring its whole key.
constexpr int kPipeWaitMs = 10'000;

// What the pipe fd brings until its writer closes it, up to limit bytes and
// one more, as read_and_close reads; false when the writer has not closed it
// within kPipeWaitMs. fd is closed.
bool read_pipe_and_close(int fd, std::size_t limit, std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPipeWaitMs);
    text.assign(limit + 1, '\0');
    std::size_t got = 0;
    bool ended = false;
    while (!ended && got < text.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd ready{fd, POLLIN, 0};
        const int n = left <= 0 ? 0 : poll(&ready, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        const ssize_t bytes = ::read(fd, text.data() + got, text.size() - got);
        if (bytes < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (bytes <= 0) {
            ended = true;
        } else {
            got += static_cast<std::size_t>(bytes);
        }
    }
    close(fd);
    text.resize(got);
    return ended || got == limit + 1;
}

// The keys of a certificate's "curve" section; a value left empty was not
// there.
struct CurveValues {
    std::string publicKey;
    std::string secretKey;
    bool publicSeen = false;
    bool secretSeen = false;
    std::string problem;  // why the text cannot be taken as one certificate; empty: none
    ~CurveValues();
};

// Where a bare value or a section name ends: at a comment, which starts
// after a blank.
std::size_t comment_start(std::string_view text)
{
    for (std::size_t at = text.find('#'); at != std::string_view::npos;
         at = text.find('#', at + 1)) {
        if (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t')) {
            return at;
        }
    }
    return std::string_view::npos;
}

// A value as ZPL writes one: in double or single quotes, up to the closing
// one, with nothing but a comment after it; or bare up to a comment.
// Nothing, with the reason in problem, when no closing quote comes or text
// follows it.
std::optional<std::string> zpl_value(std::string_view value, const char*& problem)
{
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
        const std::size_t close = value.find(value.front(), 1);
        if (close == std::string_view::npos) {
            problem = "has no closing quote";
            return std::nullopt;
        }
        const std::string_view after = trimmed(value.substr(close + 1));
        if (!after.empty() && after.front() != '#') {
            problem = "has text after the closing quote";
            return std::nullopt;
        }
        return std::string(value.substr(1, close - 1));
    }
    return std::string(trimmed(value.substr(0, comment_start(value))));
}

// Takes the value of name, if it is one of the keys, into values; false,
// with the problem set and the keys forgotten, when it cannot be taken.
bool take_curve_value(CurveValues& values, std::string_view name, std::string_view text)
{
    const bool isPublic = name == "public-key";
    if (!isPublic && name != "secret-key") {
        return true;
    }
    std::string& slot = isPublic ? values.publicKey : values.secretKey;
    bool& seen = isPublic ? values.publicSeen : values.secretSeen;
    const bool again = seen;
    seen = true;
    const char* problem = "";
    std::optional<std::string> value = zpl_value(text, problem);
    if (!again && value) {
        slot = std::move(*value);
        return true;
    }
    values.problem = again ? "its curve section holds " + std::string(name) + " more than once"
                           : "its " + std::string(name) + " " + problem;
    if (value) {
        wipe(*value);
    }
    wipe(values.secretKey);
    values.publicKey.clear();
    return false;
}

// The public-key and secret-key of the "curve" section of a ZPL text:
// sections are names at the start of a line, their values indented beneath
// them as name = value. A key given twice, or a value with text after its
// closing quote, makes the text no certificate: which key was meant cannot
// be told.
CurveValues zpl_curve(std::string_view text)
{
    CurveValues values;
    std::string_view section;
    std::size_t valueIndent = std::string_view::npos;  // of the curve section's own values
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // A comment is a line of its own; Z85 itself holds '#'.
        const std::string_view content = trimmed(line);
        if (content.empty() || content.front() == '#') {
            continue;
        }
        const std::size_t indent = line.find_first_not_of(" \t");
        const std::size_t equals = content.find('=');
        if (indent == 0) {
            // A section's name, or a value of the root, which is no
            // section's.
            section = equals == std::string_view::npos
                          ? trimmed(content.substr(0, comment_start(content)))
                          : std::string_view{};
            valueIndent = std::string_view::npos;
            continue;
        }
        if (section != "curve") {
            continue;
        }
        if (valueIndent == std::string_view::npos || indent < valueIndent) {
            valueIndent = indent;
        }
        // Deeper lines belong to a section within curve, and a line without
        // '=' names one.
        if (indent > valueIndent || equals == std::string_view::npos) {
            continue;
        }
        if (!take_curve_value(values, trimmed(content.substr(0, equals)),
                              trimmed(content.substr(equals + 1)))) {
            return values;
        }
    }
    return values;
}

// A key alone: the 40 characters, blanks and line ends after them allowed.
std::string key_alone(const std::string& text)
{
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

// Opens path for reading without waiting on it: a regular file, or a pipe
// where pipes are taken; -1 with the reason in why.
int open_regular(const std::string& path, int flags, struct stat& info, std::string& why,
                 bool pipeTaken = false)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags);
    if (fd < 0) {
        why = std::string(std::strerror(errno)) +
              (errno == ELOOP ? " (a secret key is never read through a symbolic link)" : "");
        return -1;
    }
    if (fstat(fd, &info) != 0 ||
        !(S_ISREG(info.st_mode) || (pipeTaken && S_ISFIFO(info.st_mode)))) {
        close(fd);
        why = "not a regular file";
        return -1;
    }
    return fd;
}

std::string mode_text(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777U));
    return text;
}

// The secret key that text holds, alone or in a certificate, and its public
// key; the reason in why when it holds none. keyAlone tells a key alone.
std::optional<KeyPair> secret_pair_of(const std::string& path, std::string& text, std::string& why,
                                      bool& publicOnly, bool& keyAlone)
{
    std::string alone = key_alone(text);
    CurveValues values;
    keyAlone = is_key_text(alone);
    if (keyAlone) {
        values.secretKey = alone;
    } else {
        values = zpl_curve(text);
    }
    wipe(alone);
    if (!values.problem.empty()) {
        why = values.problem;
        return std::nullopt;
    }
    if (!is_key_text(values.secretKey)) {
        const std::optional<std::string> publicPath = public_path_for(path);
        publicOnly = values.secretKey.empty() && is_key_text(values.publicKey);
        if (publicOnly && !publicPath) {
            why = "is a public certificate, with no secret key; the secret one is " +
                  shell_word(secret_path_for(path));
        } else {
            why =
                "does not hold a secret key (a secret certificate, or the 40 characters of "
                "Z85 alone); make a pair with: corvane-client --genkey FILE";
        }
        return std::nullopt;
    }
    std::optional<std::string> publicKey = public_of(values.secretKey);
    if (!publicKey) {
        why = "its key cannot be used";
        return std::nullopt;
    }
    if (!values.publicKey.empty() && values.publicKey != *publicKey) {
        why = "its public-key is not the public key of its secret-key";
        return std::nullopt;
    }
    KeyPair pair{*publicKey, values.secretKey};
    return pair;
}

// A file written whole under a name of its own beside path, to be linked
// into place; removed when it goes.
class Aside {
public:
    ~Aside()
    {
        if (!name_.empty()) {
            unlink(name_.c_str());
        }
    }
    Aside() = default;
    Aside(const Aside&) = delete;
    Aside& operator=(const Aside&) = delete;

    // Writes text beside path with mode (which the umask does not change);
    // the reason when it cannot.
    std::optional<std::string> write(const std::string& path, const std::string& text, mode_t mode)
    {
        int fd = -1;
        for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
            std::array<unsigned char, 6> noise{};
            if (getrandom(noise.data(), noise.size(), 0) != static_cast<ssize_t>(noise.size())) {
                return std::string("cannot be written: ") + std::strerror(errno);
            }
            std::string name = path + ".";
            for (const unsigned char byte : noise) {
                name += "abcdefghijklmnopqrstuvwxyz0123456789"[byte % 36];
            }
            fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd >= 0) {
                name_ = name;
            } else if (errno != EEXIST) {
                return std::string("cannot be written: ") + std::strerror(errno);
            }
        }
        if (fd < 0) {
            return std::string("cannot be written: ") + std::strerror(EEXIST);
        }
        const bool written =
            fchmod(fd, mode) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            fsync(fd) == 0;
        const int error = errno;
        if (::close(fd) != 0 || !written) {
            return std::string("cannot be written: ") + std::strerror(written ? errno : error);
        }
        return std::nullopt;
    }

    // Gives the file path as its name too; the reason when it cannot.
    std::optional<std::string> link_to(const std::string& path) const
    {
        if (::link(name_.c_str(), path.c_str()) == 0) {
            return std::nullopt;
        }
        return errno == EEXIST ? std::string("exists already; a key file is never overwritten")
                               : std::string("cannot be written: ") + std::strerror(errno);
    }

    // Whether path names this very file.
    bool is_at(const std::string& path) const
    {
        struct stat mine {};
        struct stat there {};
        return stat(name_.c_str(), &mine) == 0 && lstat(path.c_str(), &there) == 0 &&
               mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
    }

private:
    std::string name_;
};

std::string certificate(const KeyPair& pair, bool withSecret)
{
    std::string text = withSecret ? "#   ZeroMQ CURVE **Secret** Certificate\n"
                                    "#   Keep it to yourself, mode 0600: whoever reads it can "
                                    "pass for its owner.\n"
                                  : "#   ZeroMQ CURVE Public Certificate\n"
                                    "#   Give it to the peers that are to know this key.\n";
    text += "\nmetadata\ncurve\n    public-key = \"" + pair.publicKey + "\"\n";
    if (withSecret) {
        text += "    secret-key = \"" + pair.secretKey + "\"\n";
    }
    return text;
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

namespace {
CurveValues::~CurveValues()
{
    wipe(secretKey);
}
}  // namespace

std::string secret_path_for(const std::string& publicPath)
{
    return publicPath + std::string(kSecretSuffix);
}

std::optional<std::string> public_path_for(const std::string& secretPath)
{
    const std::size_t slash = secretPath.rfind('/');
    const std::size_t nameSize = secretPath.size() - (slash == std::string::npos ? 0 : slash + 1);
    if (nameSize <= kSecretSuffix.size() ||
        secretPath.compare(secretPath.size() - kSecretSuffix.size(), kSecretSuffix.size(),
                           kSecretSuffix) != 0) {
        return std::nullopt;
    }
    return secretPath.substr(0, secretPath.size() - kSecretSuffix.size());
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

Result read_public(const std::string& path, bool pipeTaken)
{
    struct stat info {};
    std::string why;
    const int fd = open_regular(path, 0, info, why, pipeTaken);
    if (fd < 0) {
        return failure(path, why);
    }
    std::string text;
    if (S_ISFIFO(info.st_mode)) {
        if (!read_pipe_and_close(fd, kMaxCertificateBytes, text)) {
            return failure(path, "no end of the key came through the pipe within " +
                                     std::to_string(kPipeWaitMs / 1000) + " s");
        }
    } else {
        text = read_and_close(fd, kMaxCertificateBytes);
    }
    // A secret certificate given here is read too: its text is wiped.
    struct Wiped {
        std::string& text;
        ~Wiped() { wipe(text); }
    } wiped{text};
    if (text.size() > kMaxCertificateBytes) {
        return failure(path, kTooLarge);
    }
    std::string key = key_alone(text);
    const bool keyAlone = is_key_text(key);
    if (!keyAlone) {
        const CurveValues values = zpl_curve(text);
        if (!values.problem.empty()) {
            return failure(path, values.problem);
        }
        if (!values.secretKey.empty()) {
            const std::optional<std::string> publicPath = public_path_for(path);
            return failure(path,
                           "is a secret certificate, which is its owner's alone; give the "
                           "public one" +
                               (publicPath ? " (" + shell_word(*publicPath) + ")" : std::string()) +
                               " instead");
        }
        key = values.publicKey;
    }
    if (!is_key_text(key)) {
        return failure(path,
                       "holds no public key (40 characters of Z85, alone or as the public-key "
                       "of a certificate's curve section)");
    }
    Result result{KeyPair{key, {}}, {}, false};
    result.keyAlone = keyAlone;
    return result;
}

Result read(const std::string& path)
{
    struct stat info {};
    std::string why;
    const int fd = open_regular(path, O_NOFOLLOW, info, why);
    if (fd < 0) {
        const bool link = errno == ELOOP;
        Result refused = failure(path, why);
        refused.symbolicLink = link;
        return refused;
    }
    // What the file holds is told first: a public certificate given in
    // its place is no secret to protect, and chmod would not mend it.
    std::string text = read_and_close(fd, kMaxCertificateBytes);
    if (text.size() > kMaxCertificateBytes) {
        wipe(text);
        return failure(path, kTooLarge);
    }
    bool publicOnly = false;
    bool keyAlone = false;
    std::optional<KeyPair> pair = secret_pair_of(path, text, why, publicOnly, keyAlone);
    wipe(text);
    if (!pair) {
        Result refused = failure(path, why);
        refused.publicCertificate = publicOnly;
        return refused;
    }
    // A secret key is its owner's alone, as ssh takes one: a file of
    // another user's (even one that root can read) is not this user's key.
    if (info.st_uid != geteuid()) {
        wipe(pair->secretKey);
        return failure(path, "it belongs to another user (uid " + std::to_string(info.st_uid) +
                                 "); a secret key file must be owned by the user who runs this");
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        wipe(pair->secretKey);
        // A key alone cannot tell whether it is secret or public: it is
        // taken as secret, and a public one needs no reading at all.
        const std::string chmod = "make it yours alone with: chmod 600 " + shell_word(path);
        return failure(path, "its group or others may use it (mode " + mode_text(info.st_mode) +
                                 "); " +
                                 (keyAlone ? "a key alone is taken as a secret key: if it is "
                                             "one, " +
                                                 chmod +
                                                 "; if it is a public key, it is used as it "
                                                 "stands, with no need to read it here"
                                           : chmod));
    }
    return {std::move(pair), {}, false};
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

// The signals that end a program by default, held back while a pair is
// written, so that one that comes meanwhile ends it after both files are
// in place, or neither, and nothing else is left.
class StopSignalsHeld {
public:
    StopSignalsHeld()
    {
        sigset_t stops;
        sigemptyset(&stops);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2}) {
            sigaddset(&stops, sig);
        }
        pthread_sigmask(SIG_BLOCK, &stops, &before_);
        // A file size limit makes the write fail (EFBIG) instead of ending
        // the program before it has cleaned up.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGXFSZ, &ignore, &sizeLimit_);
    }
    ~StopSignalsHeld()
    {
        sigaction(SIGXFSZ, &sizeLimit_, nullptr);
        pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

private:
    sigset_t before_{};
    struct sigaction sizeLimit_ {};
};

Result save_pair(const std::string& publicPath, const std::string& secretPath, const KeyPair& pair)
{
    const StopSignalsHeld held;
    struct stat existing {};
    for (const std::string* path : {&secretPath, &publicPath}) {
        if (lstat(path->c_str(), &existing) == 0) {
            return failure(*path, "exists already; a key file is never overwritten");
        }
    }
    Aside secretFile;
    Aside publicFile;
    std::string secretText = certificate(pair, /*withSecret=*/true);
    std::optional<std::string> why = secretFile.write(secretPath, secretText, 0600);
    wipe(secretText);
    if (why) {
        return failure(secretPath, *why);
    }
    if ((why = publicFile.write(publicPath, certificate(pair, /*withSecret=*/false), 0644))) {
        return failure(publicPath, *why);
    }
    if ((why = secretFile.link_to(secretPath))) {
        return failure(secretPath, *why);
    }
    if ((why = publicFile.link_to(publicPath))) {
        // Neither, then: the secret one goes again, while it is still this one.
        if (secretFile.is_at(secretPath)) {
            unlink(secretPath.c_str());
        }
        return failure(publicPath, *why);
    }
    return {pair, {}, false};
}

Result create_pair(const std::string& publicPath)
{
    if (const std::optional<std::string> stem = public_path_for(publicPath)) {
        return failure(publicPath,
                       "is named as a secret certificate, but FILE is where the "
                       "public one goes and FILE_secret the secret one; give " +
                           shell_word(*stem) + " instead");
    }
    std::optional<KeyPair> pair = fresh_pair();
    if (!pair) {
        return failure(publicPath, std::string("no key could be made: ") + zmq_strerror(errno));
    }
    Result result = save_pair(publicPath, secret_path_for(publicPath), *pair);
    wipe(pair->secretKey);
    return result;
}

}  // namespace key_file
