// CURVE key files as the client and the development server read and write
// them: certificates as ZeroMQ's tools keep them (ZPL text whose "curve"
// section holds public-key = "..." and, in the secret one, secret-key =
// "..."; a pair is NAME, the public certificate, and NAME_secret), or a key
// alone as 40 characters of Z85. A secret is read only from a regular file of
// its reader's own that nobody else may use (mode 0600 or stricter), as SSH
// keys are kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace key_file {

inline constexpr std::size_t kKeyText = 40;  // characters of a key in Z85

// A key as 40 Z85 characters that decode to 32 bytes.
bool is_key_text(std::string_view text);

struct KeyPair {
    std::string publicKey;  // Z85
    std::string secretKey;  // Z85
};

// The outcome of reading or writing a key file: the keys, or why not, in one
// line that names the file and says how to put it right.
struct Result {
    std::optional<KeyPair> keys;
    std::string error;
    // read() was given a public certificate, which read_public() takes.
    bool publicCertificate = false;
    // read() was given a symbolic link, which it never follows.
    bool symbolicLink = false;
    // read_public() found a key alone, no certificate.
    bool keyAlone = false;
};

// The name of the secret certificate beside the public one at publicPath.
std::string secret_path_for(const std::string& publicPath);

// The public certificate's name beside the secret one at secretPath: the
// name without "_secret"; nothing when it does not end so.
std::optional<std::string> public_path_for(const std::string& secretPath);

// Reads the secret key in path and derives its public key: a secret
// certificate, or the key alone (a line feed after it allowed). Refuses a
// path that is not a regular file, a file of another user's, a file that its
// group or others may use in any way, a certificate whose public key is not
// its secret key's, and a public certificate (naming the secret one).
Result read(const std::string& path);

// Reads a public key from path: a file that holds the 40 characters (a line
// feed after them allowed), or a public certificate (comments and other
// sections are passed over). A public key is no secret: any mode will do.
// A secret certificate is refused, naming the public one beside it: a secret
// key given where a public one belongs is about to be given away.
// Where pipeTaken, path may be a pipe (a shell's process substitution, say),
// read until its writer closes it, for at most 10 s. keys->secretKey stays
// empty.
Result read_public(const std::string& path, bool pipeTaken = false);

// Writes pair as certificates: the public one at publicPath and the secret
// one at secretPath, mode 0600 whatever the umask. Both are written or
// neither is, and no existing file is replaced: each is written whole beside
// its name first, then linked into place, so nobody ever reads one
// half-written.
Result save_pair(const std::string& publicPath, const std::string& secretPath, const KeyPair& pair);

// Makes a new key pair and writes it as save_pair does, to publicPath and
// secret_path_for(publicPath).
Result create_pair(const std::string& publicPath);

// A new key pair, kept nowhere.
std::optional<KeyPair> fresh_pair();

// Overwrites a secret in memory and empties it, once it is no longer needed.
void wipe(std::string& secret);

}  // namespace key_file
