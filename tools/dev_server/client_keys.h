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
    // At most this many entries of the directory are read, by name.
    static constexpr std::size_t kMaxEntries = 10000;

    // given: keys in Z85; directory: the certificates' directory, if any.
    AllowedClientKeys(std::vector<std::string> given, std::optional<std::string> directory);
    ~AllowedClientKeys();
    AllowedClientKeys(AllowedClientKeys&& other) noexcept;
    AllowedClientKeys& operator=(AllowedClientKeys&&) = delete;
    AllowedClientKeys(const AllowedClientKeys&) = delete;
    AllowedClientKeys& operator=(const AllowedClientKeys&) = delete;

    // Whether the server checks client keys at all.
    bool checked() const { return !given_.empty() || directory_.has_value(); }

    bool allows(const std::string& key) const;
    std::size_t size() const;

    // Reads the directory, logging each file that it skips; false, with
    // the reason on stderr, when the directory cannot be read at all. Meant
    // for the start.
    bool load();

    // Reads the directory again when anything in it has changed since the
    // last reading, and logs the keys that it allows now. The kernel tells
    // of changes (inotify); where it cannot, each entry's name, size and
    // times are compared with the last look's.
    void refresh();

private:
    // Whether anything changed since the last call.
    bool changed();
    // What the directory looked like: each entry's name, inode, size and
    // time of change; empty when it could not be read.
    std::string look() const;
    // The same of the entries that the watch does not cover: links to files
    // elsewhere, whose changes are made there.
    std::string look_at_linked() const;
    // Which directory the path names now: its device and inode.
    std::string directory_identity() const;
    // Watches the directory for changes; false when the kernel cannot.
    bool watch();
    // Reads every certificate; the reason when the directory cannot be read.
    std::optional<std::string> read_directory();
    // Logs why an entry was passed over, unless the last reading did.
    void skipped(const std::string& path, const std::string& why);

    std::set<std::string> given_;
    std::optional<std::string> directory_;
    std::set<std::string> fromDirectory_;
    std::string lastLook_;
    int notify_ = -1;                  // inotify descriptor, when the kernel gives one
    int watch_ = -1;                   // its watch on the directory, while there is one
    std::string watchedIdentity_;      // of the directory watched
    std::vector<std::string> linked_;  // entries that are links, read last time
    std::string lastLinkedLook_;
    std::set<std::string> skippedBefore_;  // "path: why" of the last reading
    std::set<std::string> skippedNow_;
};

}  // namespace dev_server
