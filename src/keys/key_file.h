// CURVE key files, one format for the client and the development server: a
// secret key as 40 characters of Z85, a line feed after them allowed, in a
// regular file that only its owner may read (mode 0600 or stricter), as
// .pgpass and SSH keys are kept.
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
};

// Reads the secret key in path and derives its public key. Refuses a path
// that is not a regular file, a file that its group or others may use in any
// way, and a file that holds anything but one key.
Result read(const std::string& path);

// Reads a server's public key from path: a file that holds the 40
// characters (a line feed after them allowed), or a public certificate as
// ZeroMQ's tools write them (ZPL text whose "curve" section holds
// public-key = "..."; comments and other sections are passed over). A public
// key is no secret: any mode will do. keys->secretKey stays empty.
Result read_public(const std::string& path);

// Makes a new key pair and writes its secret key to path, which must not
// exist yet; the file is created with mode 0600.
Result create(const std::string& path);

// Writes the secret key of pair to path, which must not exist yet, with mode
// 0600: written whole beside it first, then linked into place, so that
// nobody ever reads it half-written, and an existing file is never
// replaced.
Result save(const std::string& path, const KeyPair& pair);

// A new key pair, kept nowhere.
std::optional<KeyPair> fresh_pair();

// Overwrites a secret in memory and empties it, once it is no longer needed.
void wipe(std::string& secret);

}  // namespace key_file
