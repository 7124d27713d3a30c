// The client keys that the development server lets in: keys given one by
// one, and a directory of public certificates (as zauth and pyzmq's
// authenticator take one), read again whenever it changes.
#pragma once

#include <sys/stat.h>

#include <map>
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

    // Reads again what changed in the directory since the last look, and
    // logs the keys that it allows now when any did. The kernel tells of
    // names that come and go (inotify; where it cannot, the names are
    // listed each time); each entry read is looked at each time (stat(), a
    // link's target too), so that a file rewritten in place, through a
    // hard link elsewhere say, is read again. Only what changed is read.
    void refresh();

private:
    // What stat() says of an entry (through a link, of its target): a
    // change of any of it may change what the file gives.
    struct Identity {
        int error = -1;  // stat()'s errno; -1: not looked at yet
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        mode_t mode = 0;
        bool operator==(const Identity& other) const;
        bool operator!=(const Identity& other) const { return !(*this == other); }
    };
    // An entry of the directory as it was read.
    struct Entry {
        Identity identity;
        std::string key;      // the public key it gives; empty: none
        std::string skipped;  // why it was passed over, as logged
    };

    // Lists the first kMaxEntries names again (the reason when it cannot),
    // and forgets the entries no longer there; true in changed when the
    // names changed.
    std::optional<std::string> list_names(bool& changed);
    // Reads each entry whose identity changed; true when any was read.
    bool read_changed();
    // Reads the entry at name whose identity is now identity.
    void read_entry(const std::string& name, Entry& entry, const Identity& identity);
    void forget_key(const std::string& key);
    // What the watch has seen since the last call: names to list again.
    bool names_changed();
    // Which directory the path names now: its device and inode.
    std::string directory_identity() const;
    // Watches the directory for changes; false when the kernel cannot.
    bool watch();

    std::set<std::string> given_;
    std::optional<std::string> directory_;
    std::map<std::string, Entry> entries_;          // by name, the first kMaxEntries
    std::map<std::string, std::size_t> keyCounts_;  // keys of the entries: how many give each
    std::size_t listedTotal_ = 0;                   // entries at the last listing
    std::optional<std::string> unreadable_;         // why the directory cannot be read, if so
    int notify_ = -1;                               // inotify descriptor, when the kernel gives one
    int watch_ = -1;               // its watch on the directory, while there is one
    std::string watchedIdentity_;  // of the directory watched
};

}  // namespace dev_server
