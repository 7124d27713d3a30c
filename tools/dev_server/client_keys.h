// The client keys that the development server lets in: keys given one by
// one, and a directory of public certificates (as zauth and pyzmq's
// authenticator take one), read again whenever it changes.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dev_server {

class AllowedClientKeys {
public:
    // given: keys in Z85; directory: the certificates' directory, if any.
    AllowedClientKeys(std::vector<std::string> given, std::optional<std::string> directory);

    // Whether the server checks client keys at all.
    bool checked() const { return !given_.empty() || directory_.has_value(); }

    bool allows(const std::string& key) const;
    std::size_t size() const;

    // Reads the directory, logging each file that it skips; false, with
    // the reason on stderr, when the directory cannot be read at all. Meant
    // for the start.
    bool load();

    // Reads the directory again when anything in it has changed since the
    // last reading (a name, a size, a time of change), and logs the keys
    // that it allows now.
    void refresh();

private:
    // What the directory looked like: each entry's name, inode, size and
    // time of change; empty when it could not be read.
    std::string look() const;
    // Reads every certificate; the reason when the directory cannot be read.
    std::optional<std::string> read_directory();

    std::set<std::string> given_;
    std::optional<std::string> directory_;
    std::set<std::string> fromDirectory_;
    std::string lastLook_;
};

}  // namespace dev_server
