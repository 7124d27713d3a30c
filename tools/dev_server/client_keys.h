// The client keys that the development server lets in: keys given one by
// one, and a directory of public certificates (as zauth and pyzmq's
// authenticator take one), read again whenever it changes.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "keys/key_file.h"

namespace dev_server {

// What the client keys learn from outside the server: each entry's stat()
// (through a link, of its target), the clock that file systems stamp their
// times with, and the key a file holds. The server's are the system's; a
// test gives its own, to make what no file system lets it make (a file
// rewritten that keeps every field of stat(), its change time too).
class KeyFileSystem {
public:
    KeyFileSystem() = default;
    virtual ~KeyFileSystem() = default;
    KeyFileSystem(const KeyFileSystem&) = delete;
    KeyFileSystem& operator=(const KeyFileSystem&) = delete;

    // fstatat(directory, name, &info, 0): 0, or -1 with errno set.
    virtual int stat_entry(int directory, const char* name, struct stat& info);
    // CLOCK_REALTIME_COARSE: the kernel stamps a file's times from it (or
    // from a finer reading, never an earlier one), so a file changed after
    // this reading has times as new as it or newer.
    virtual timespec file_clock();
    // key_file::read_public(path), errno as it leaves it.
    virtual key_file::Result read_key(const std::string& path);
};

class AllowedClientKeys {
public:
    // At most this many entries of the directory are read, by name.
    static constexpr std::size_t kMaxEntries = 10000;
    // A look at the directory is made in slices, between which the server
    // answers what waits: a slice looks at most at kSliceLooks entries and
    // reads at most kSliceReads files, and ends once it has taken
    // kSliceTime (some 2 ms for 1,000 looks and 200 reads here).
    static constexpr std::size_t kSliceLooks = 1000;
    static constexpr std::size_t kSliceReads = 200;
    static constexpr std::chrono::microseconds kSliceTime{2000};

    // given: keys in Z85; directory: the certificates' directory, if any;
    // system: where entries are looked at and read (the system's if null).
    AllowedClientKeys(std::vector<std::string> given, std::optional<std::string> directory,
                      std::shared_ptr<KeyFileSystem> system = nullptr);
    ~AllowedClientKeys();
    AllowedClientKeys(AllowedClientKeys&& other) noexcept;
    AllowedClientKeys& operator=(AllowedClientKeys&&) = delete;
    AllowedClientKeys(const AllowedClientKeys&) = delete;
    AllowedClientKeys& operator=(const AllowedClientKeys&) = delete;

    // Whether the server checks client keys at all.
    bool checked() const { return !given_.empty() || directory_.has_value(); }

    bool allows(const std::string& key) const;
    std::size_t size() const;

    // Reads the directory whole, logging each file that it skips; false,
    // with the reason on stderr, when the directory cannot be read at all.
    // Meant for the start.
    bool load();

    // Takes the next slice of a look at what changed in the directory, a
    // new look when none is under way; true while the look is unfinished,
    // to be called again soon. At the end of a look, the keys that it
    // allows now are logged when any entry changed. The kernel tells of
    // names that come and go (inotify; where it cannot, the names are
    // listed at each look), and a name gone takes its key away at the
    // look's first slice; each entry read is looked at each time (stat(), a
    // link's target too), so that a file rewritten in place, through a hard
    // link elsewhere say, is read again. Only what changed is read, and
    // each key stays allowed until its own file is read again.
    bool refresh();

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
        // Read again at the next look, whatever stat() says then: the file
        // may have changed after it was read and kept every field (it was
        // changed as it was read, within one tick of the clock), or it was
        // not read for want of a descriptor.
        bool readAgain = false;
    };
    // A look under way: where its next slice starts, and whether what it
    // has seen so far changed what is allowed.
    struct Look {
        std::string next;  // the name of the next entry to look at
        bool changed = false;
    };

    // Lists the first kMaxEntries names again (the reason when it cannot),
    // and forgets the entries no longer there; true in changed when the
    // names changed.
    std::optional<std::string> list_names(bool& changed);
    // Begins a look: lists the names again if they may have changed.
    void begin_look();
    // Looks at the entries of the look's next slice, reading each whose
    // identity changed; false when the look is done.
    bool look_at_slice();
    // Reads the entry at name whose identity is now identity, looked at
    // at readAt or later by the file system's clock; true when what it
    // gives (its key, or why it is passed over) changed.
    bool read_entry(const std::string& name, Entry& entry, const Identity& identity,
                    const timespec& readAt);
    // Reads the file at path into entry's key, or why it is passed over;
    // false when it could not be opened for want of a descriptor.
    bool read_file(const std::string& path, Entry& entry, const Identity& identity);
    void forget_key(const std::string& key);
    // What the watch has seen since the last call: names to list again.
    bool names_changed();
    // Which directory the path names now: its device and inode.
    std::string directory_identity() const;
    // Watches the directory for changes; false when the kernel cannot.
    bool watch();

    std::set<std::string> given_;
    std::optional<std::string> directory_;
    std::shared_ptr<KeyFileSystem> system_;
    std::map<std::string, Entry> entries_;          // by name, the first kMaxEntries
    std::map<std::string, std::size_t> keyCounts_;  // keys of the entries: how many give each
    std::size_t listedTotal_ = 0;                   // entries at the last listing
    std::optional<std::string> unreadable_;         // why the directory cannot be read, if so
    std::optional<Look> look_;                      // the look under way, if any
    int notify_ = -1;                               // inotify descriptor, when the kernel gives one
    int watch_ = -1;               // its watch on the directory, while there is one
    std::string watchedIdentity_;  // of the directory watched
};

}  // namespace dev_server
