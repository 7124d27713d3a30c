#include "client_keys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <queue>

#include "keys/key_file.h"
#include "server_log.h"

namespace dev_server {
namespace {

constexpr std::size_t kLoggedPathMax = 4096;  // bytes of a path shown in a log line

struct DirectoryCloser {
    void operator()(DIR* listing) const { closedir(listing); }
};
using Listing = std::unique_ptr<DIR, DirectoryCloser>;

constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ONLYDIR;

// The first limit names in a directory by name, in order, hidden ones
// (editors' and tools' scratch files) left out; total counts them all.
// Only limit names are kept at any time, however many there are.
std::optional<std::vector<std::string>> first_names(const std::string& directory, std::size_t limit,
                                                    std::size_t& total)
{
    const Listing listing(opendir(directory.c_str()));
    if (!listing) {
        return std::nullopt;
    }
    std::priority_queue<std::string> kept;  // the greatest name on top
    total = 0;
    errno = 0;
    while (const dirent* entry = readdir(listing.get())) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        ++total;
        if (kept.size() < limit) {
            kept.emplace(entry->d_name);
        } else if (entry->d_name < kept.top()) {
            kept.pop();
            kept.emplace(entry->d_name);
        }
    }
    if (errno != 0) {
        return std::nullopt;
    }
    std::vector<std::string> names(kept.size());
    for (std::size_t i = names.size(); i > 0; --i) {
        names[i - 1] = kept.top();
        kept.pop();
    }
    return names;
}

// Logs why an entry was passed over, unless it was already passed over
// for that; skipped keeps what was logged.
void skip(const std::string& path, std::string& skipped, const std::string& why)
{
    const std::string line =
        printable(path, kLoggedPathMax) + ": " + printable(why, kLoggedPathMax);
    if (skipped != line) {
        log_line("client keys: skipped " + line);
    }
    skipped = line;
}

// A time as nanoseconds since the epoch.
long long nanoseconds_of(const timespec& time)
{
    return static_cast<long long>(time.tv_sec) * 1'000'000'000LL + time.tv_nsec;
}

// How finely the file system stamps the times of a file, which stat() does
// not tell: the coarsest step that both of the times given allow, never
// finer than it is. ext4, xfs and tmpfs stamp nanoseconds; FAT stamps every
// two seconds, which leaves no nanoseconds at all; others 100 ns, 10 ms or
// a second, each of which leaves nanoseconds that end in zeros.
long long stamp_step_ns(const timespec& modified, const timespec& changed)
{
    constexpr long long kWithoutNanoseconds = 2'000'000'000;  // FAT's step, the coarsest
    constexpr long long kCoarsestDecimal = 100'000'000;
    if (modified.tv_nsec == 0 && changed.tv_nsec == 0) {
        return kWithoutNanoseconds;
    }
    long long step = 1;
    while (step < kCoarsestDecimal && modified.tv_nsec % (step * 10) == 0 &&
           changed.tv_nsec % (step * 10) == 0) {
        step *= 10;
    }
    return step;
}

// Whether a file whose stat() was taken at (or after) readAt, by the file
// system's clock, may change again and keep every field: when its times
// are in the same step of the clock as readAt, or later (git's racily
// clean entries). A file changed after readAt is stamped readAt or later,
// cut down to the file system's step: so the reading is cut down too. A
// finer clock than the kernel's coarse one would be unsound: within one
// tick it runs ahead of the times that the tick stamps.
bool may_change_unseen(const timespec& modified, const timespec& changed, const timespec& readAt)
{
    const long long step = stamp_step_ns(modified, changed);
    const long long read = nanoseconds_of(readAt);
    const long long readStep = read - read % step;
    return nanoseconds_of(modified) >= readStep || nanoseconds_of(changed) >= readStep;
}

}  // namespace

int KeyFileSystem::stat_entry(int directory, const char* name, struct stat& info)
{
    return fstatat(directory, name, &info, 0);
}

timespec KeyFileSystem::file_clock()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

key_file::Result KeyFileSystem::read_key(const std::string& path)
{
    return key_file::read_public(path);
}

AllowedClientKeys::AllowedClientKeys(std::vector<std::string> given,
                                     std::optional<std::string> directory,
                                     std::shared_ptr<KeyFileSystem> system)
    : given_(given.begin(), given.end()),
      directory_(std::move(directory)),
      system_(system ? std::move(system) : std::make_shared<KeyFileSystem>())
{
}

AllowedClientKeys::~AllowedClientKeys()
{
    if (notify_ >= 0) {
        close(notify_);
    }
}

AllowedClientKeys::AllowedClientKeys(AllowedClientKeys&& other) noexcept
    : given_(std::move(other.given_)),
      directory_(std::move(other.directory_)),
      system_(std::move(other.system_)),
      entries_(std::move(other.entries_)),
      keyCounts_(std::move(other.keyCounts_)),
      listedTotal_(other.listedTotal_),
      unreadable_(std::move(other.unreadable_)),
      look_(std::move(other.look_)),
      notify_(other.notify_),
      watch_(other.watch_),
      watchedIdentity_(std::move(other.watchedIdentity_))
{
    other.notify_ = -1;
    other.watch_ = -1;
}

bool AllowedClientKeys::watch()
{
    if (notify_ < 0) {
        notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    if (notify_ >= 0 && watch_ < 0) {
        watchedIdentity_ = directory_identity();
        watch_ = inotify_add_watch(notify_, directory_->c_str(), kChanges);
        if (watch_ < 0 && errno != ENOENT && errno != ENOTDIR && errno != EACCES) {
            // No watch to be had (the user's limit of them, say): the names
            // are listed at each look instead.
            close(notify_);
            notify_ = -1;
        }
    }
    return watch_ >= 0;
}

bool AllowedClientKeys::names_changed()
{
    if (notify_ < 0) {
        return true;
    }
    bool any = false;
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t got = read(notify_, events, sizeof events);
        if (got <= 0) {
            break;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            // The directory itself went or moved: its watch is gone with it.
            if (event->wd == watch_ &&
                (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
                inotify_rm_watch(notify_, watch_);
                watch_ = -1;
            }
            // A hidden name is passed over, and so is what happens to it;
            // a name's file that changes is seen by the look at each entry.
            const bool hidden = event->len > 0 && event->name[0] == '.';
            const bool renamed =
                (event->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0;
            if (!hidden && (event->len == 0 || renamed || (event->mask & IN_Q_OVERFLOW) != 0)) {
                any = true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    // The path may name another directory now (a link to it changed, or a
    // directory above it was moved), which the watch does not see.
    if (watch_ >= 0 && directory_identity() != watchedIdentity_) {
        inotify_rm_watch(notify_, watch_);
        watch_ = -1;
        any = true;
    }
    // The directory gone: it is listed again once it is back.
    if (watch_ < 0) {
        any = watch() || any || notify_ < 0;
    }
    return any;
}

bool AllowedClientKeys::allows(const std::string& key) const
{
    return given_.count(key) != 0 || keyCounts_.count(key) != 0;
}

std::size_t AllowedClientKeys::size() const
{
    std::size_t count = given_.size();
    for (const auto& [key, entries] : keyCounts_) {
        count += given_.count(key) == 0 ? 1 : 0;
    }
    return count;
}

std::string AllowedClientKeys::directory_identity() const
{
    struct stat info {};
    if (stat(directory_->c_str(), &info) != 0) {
        return {};
    }
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

void AllowedClientKeys::forget_key(const std::string& key)
{
    const auto found = keyCounts_.find(key);
    if (found != keyCounts_.end() && --found->second == 0) {
        keyCounts_.erase(found);
    }
}

bool AllowedClientKeys::Identity::operator==(const Identity& other) const
{
    return error == other.error && device == other.device && inode == other.inode &&
           size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec && mode == other.mode;
}

bool AllowedClientKeys::read_entry(const std::string& name, Entry& entry, const Identity& identity,
                                   const timespec& readAt)
{
    const std::string path = *directory_ + "/" + name;
    const std::string keyBefore = entry.key;
    const std::string skippedBefore = entry.skipped;
    if (!entry.key.empty()) {
        forget_key(entry.key);
        entry.key.clear();
    }
    entry.identity = identity;
    entry.readAgain =
        identity.error == 0 && may_change_unseen(identity.modified, identity.changed, readAt);
    const bool gives = read_file(path, entry, identity);
    if (!gives) {
        // No descriptor to read it with (a flood of connections has them
        // all): nothing is known of the file, which is read at the next
        // look; its key stays meanwhile.
        entry.readAgain = true;
        entry.key = keyBefore;
        entry.skipped = skippedBefore;
    }
    if (!entry.key.empty()) {
        ++keyCounts_[entry.key];
    }
    return entry.key != keyBefore || entry.skipped != skippedBefore;
}

bool AllowedClientKeys::read_file(const std::string& path, Entry& entry, const Identity& identity)
{
    if (identity.error != 0) {
        skip(path, entry.skipped, std::strerror(identity.error));
        return true;
    }
    if (S_ISDIR(identity.mode)) {
        entry.skipped.clear();
        return true;
    }
    // Nothing but a regular file is opened: a device or a pipe could
    // block the server, or become its terminal.
    if (!S_ISREG(identity.mode)) {
        skip(path, entry.skipped, "not a regular file");
        return true;
    }
    if (key_file::public_path_for(path)) {
        // A secret certificate is its owner's, and no business of a
        // directory of public ones.
        skip(path, entry.skipped, "a secret certificate; only public ones belong here");
        return true;
    }
    errno = 0;
    const key_file::Result result = system_->read_key(path);
    if (!result.keys && (errno == EMFILE || errno == ENFILE)) {
        return false;
    }
    if (!result.keys) {
        skip(path, entry.skipped, result.error.substr(result.error.find("': ") + 3));
        return true;
    }
    entry.skipped.clear();
    entry.key = result.keys->publicKey;
    return true;
}

std::optional<std::string> AllowedClientKeys::list_names(bool& changed)
{
    std::size_t total = 0;
    const std::optional<std::vector<std::string>> names =
        first_names(*directory_, kMaxEntries, total);
    if (!names) {
        const std::string why = std::strerror(errno);
        changed = !entries_.empty();
        entries_.clear();
        keyCounts_.clear();
        return why;
    }
    if (total > kMaxEntries && total != listedTotal_) {
        log_line("client keys: " + printable(*directory_, kLoggedPathMax) + " holds " +
                 std::to_string(total) + " entries; only the first " + std::to_string(kMaxEntries) +
                 " by name are read");
    }
    listedTotal_ = total;
    // The names in order beside the entries in order: only those that came
    // or went are touched.
    changed = false;
    auto entry = entries_.begin();
    for (const std::string& name : *names) {
        while (entry != entries_.end() && entry->first < name) {
            if (!entry->second.key.empty()) {
                forget_key(entry->second.key);
            }
            entry = entries_.erase(entry);
            changed = true;
        }
        if (entry != entries_.end() && entry->first == name) {
            ++entry;
        } else {
            entries_.emplace_hint(entry, name, Entry{});  // not looked at yet: read below
            changed = true;
        }
    }
    while (entry != entries_.end()) {
        if (!entry->second.key.empty()) {
            forget_key(entry->second.key);
        }
        entry = entries_.erase(entry);
        changed = true;
    }
    return std::nullopt;
}

bool AllowedClientKeys::look_at_slice()
{
    using std::chrono::steady_clock;
    const auto started = steady_clock::now();
    // Taken before any entry of the slice is looked at: a file changed
    // after its look is stamped with this time or a later one.
    const timespec readAt = system_->file_clock();
    // Each entry looked at from the directory's descriptor: no path to make
    // and walk for each of thousands.
    const int directory = open(directory_->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int openError = errno;
    if (directory < 0 && (openError == EMFILE || openError == ENFILE)) {
        // No descriptor to look with: the keys stay as they are until the
        // next look, rather than all go.
        return false;
    }
    std::size_t looks = 0;
    std::size_t reads = 0;
    auto at = entries_.lower_bound(look_->next);
    for (; at != entries_.end(); ++at) {
        if (looks == kSliceLooks || reads == kSliceReads ||
            (looks > 0 && steady_clock::now() - started >= kSliceTime)) {
            break;
        }
        ++looks;
        auto& [name, entry] = *at;
        Identity now;
        struct stat info {};
        if (directory < 0) {
            now.error = openError;
        } else if (system_->stat_entry(directory, name.c_str(), info) != 0) {
            now.error = errno;
        } else {
            now = {0,           info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim,
                   info.st_mode};
        }
        if (now != entry.identity || entry.readAgain) {
            ++reads;
            const bool moved = now != entry.identity;
            if (read_entry(name, entry, now, readAt) || moved) {
                look_->changed = true;
            }
        }
    }
    if (directory >= 0) {
        close(directory);
    }
    if (at == entries_.end()) {
        return false;
    }
    look_->next = at->first;
    return true;
}

bool AllowedClientKeys::load()
{
    if (!directory_) {
        return true;
    }
    watch();
    bool listed = false;
    if (const std::optional<std::string> why = list_names(listed)) {
        log_error("corvane-dev-server: --allow-client-keys: cannot read " + *directory_ + ": " +
                  *why);
        return false;
    }
    look_ = Look{};
    while (look_at_slice()) {
    }
    look_.reset();
    return true;
}

void AllowedClientKeys::begin_look()
{
    look_ = Look{};
    if (!names_changed() && !unreadable_) {
        return;
    }
    bool changed = false;
    const std::optional<std::string> why = list_names(changed);
    if (why && why != unreadable_) {
        // Keys taken away by removing the directory are taken away.
        log_line("client keys: cannot read " + printable(*directory_, kLoggedPathMax) + ": " +
                 *why + "; none of its keys gets in until it can be read");
        changed = true;
    }
    if (!why && unreadable_) {
        changed = true;
    }
    unreadable_ = why;
    look_->changed = changed;
}

bool AllowedClientKeys::refresh()
{
    if (!directory_) {
        return false;
    }
    if (!look_) {
        const auto started = std::chrono::steady_clock::now();
        begin_look();
        // The names listed again (5-10 ms for 10,000 of them here), or the
        // kernel's news of thousands of changes, make a slice of their own.
        if (!entries_.empty() && std::chrono::steady_clock::now() - started >= kSliceTime) {
            return true;
        }
    }
    if (look_at_slice()) {
        return true;
    }
    if (look_->changed) {
        log_line("client keys allowed now: " + std::to_string(size()) + " (" +
                 std::to_string(keyCounts_.size()) + " from " +
                 printable(*directory_, kLoggedPathMax) + ")");
    }
    look_.reset();
    return false;
}

}  // namespace dev_server
