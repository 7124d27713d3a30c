#include "client_keys.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>

#include "keys/key_file.h"
#include "server_log.h"

namespace dev_server {
namespace {

constexpr std::size_t kLoggedPathMax = 4096;  // bytes of a path shown in a log line

std::string stamp(const timespec& time)
{
    return std::to_string(time.tv_sec) + "." + std::to_string(time.tv_nsec);
}

struct DirectoryCloser {
    void operator()(DIR* listing) const { closedir(listing); }
};
using Listing = std::unique_ptr<DIR, DirectoryCloser>;

constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ONLYDIR;

// The names in a directory, in order, hidden ones (editors' and tools'
// scratch files) left out.
std::optional<std::vector<std::string>> names_in(const std::string& directory)
{
    const Listing listing(opendir(directory.c_str()));
    if (!listing) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = readdir(listing.get())) {
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    if (errno != 0) {
        return std::nullopt;
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

AllowedClientKeys::AllowedClientKeys(std::vector<std::string> given,
                                     std::optional<std::string> directory)
    : given_(given.begin(), given.end()), directory_(std::move(directory))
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
      fromDirectory_(std::move(other.fromDirectory_)),
      lastLook_(std::move(other.lastLook_)),
      notify_(other.notify_),
      watch_(other.watch_),
      watchedIdentity_(std::move(other.watchedIdentity_)),
      linked_(std::move(other.linked_)),
      lastLinkedLook_(std::move(other.lastLinkedLook_)),
      skippedBefore_(std::move(other.skippedBefore_)),
      skippedNow_(std::move(other.skippedNow_))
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
            // No watch to be had (the user's limit of them, say): compare
            // looks instead.
            close(notify_);
            notify_ = -1;
            lastLook_ = look();
        }
    }
    return watch_ >= 0;
}

bool AllowedClientKeys::changed()
{
    if (notify_ < 0) {
        std::string seen = look();
        if (seen == lastLook_) {
            return false;
        }
        lastLook_ = std::move(seen);
        return true;
    }
    bool any = false;
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t got = read(notify_, events, sizeof events);
        if (got <= 0) {
            break;  // none left (or the queue overflowed: any is set by then)
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            // The directory itself went or moved: its watch is gone with it.
            if (event->wd == watch_ &&
                (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
                inotify_rm_watch(notify_, watch_);
                watch_ = -1;
            }
            any = true;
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
    // The directory gone: it is read once it is back.
    if (watch_ < 0 && watch()) {
        return true;
    }
    // Links to files elsewhere change there.
    if (!linked_.empty()) {
        std::string seen = look_at_linked();
        if (seen != lastLinkedLook_) {
            lastLinkedLook_ = std::move(seen);
            return true;
        }
    }
    return any;
}

bool AllowedClientKeys::allows(const std::string& key) const
{
    return given_.count(key) != 0 || fromDirectory_.count(key) != 0;
}

std::size_t AllowedClientKeys::size() const
{
    std::size_t count = given_.size();
    for (const std::string& key : fromDirectory_) {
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

std::string AllowedClientKeys::look_at_linked() const
{
    std::string seen;
    for (const std::string& name : linked_) {
        struct stat info {};
        const std::string path = *directory_ + "/" + name;
        if (stat(path.c_str(), &info) == 0) {
            seen += name + " " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) +
                    " " + std::to_string(info.st_size) + " " + stamp(info.st_mtim) + " " +
                    stamp(info.st_ctim) + "\n";
        } else {
            seen += name + " ?\n";
        }
    }
    return seen;
}

std::string AllowedClientKeys::look() const
{
    struct stat info {};
    if (!directory_ || stat(directory_->c_str(), &info) != 0) {
        return {};
    }
    std::string seen = std::to_string(info.st_ino) + " " + stamp(info.st_mtim) + "\n";
    std::vector<std::string> names = names_in(*directory_).value_or(std::vector<std::string>{});
    if (names.size() > kMaxEntries) {
        names.resize(kMaxEntries);  // those that are read
    }
    for (const std::string& name : names) {
        const std::string path = *directory_ + "/" + name;
        if (stat(path.c_str(), &info) == 0) {
            // The time of a change of mode too: a file made readable is new.
            seen += name + " " + std::to_string(info.st_ino) + " " + std::to_string(info.st_size) +
                    " " + stamp(info.st_mtim) + " " + stamp(info.st_ctim) + "\n";
        } else {
            seen += name + " ?\n";
        }
    }
    return seen;
}

void AllowedClientKeys::skipped(const std::string& path, const std::string& why)
{
    const std::string line =
        printable(path, kLoggedPathMax) + ": " + printable(why, kLoggedPathMax);
    if (skippedBefore_.count(line) == 0) {
        log_line("client keys: skipped " + line);
    }
    skippedNow_.insert(line);
}

std::optional<std::string> AllowedClientKeys::read_directory()
{
    fromDirectory_.clear();
    skippedNow_.clear();
    std::optional<std::vector<std::string>> names = names_in(*directory_);
    if (!names) {
        skippedBefore_.clear();
        return std::string(std::strerror(errno));
    }
    if (names->size() > kMaxEntries) {
        log_line("client keys: " + printable(*directory_, kLoggedPathMax) + " holds " +
                 std::to_string(names->size()) + " entries; only the first " +
                 std::to_string(kMaxEntries) + " by name are read");
        names->resize(kMaxEntries);
    }
    linked_.clear();
    for (const std::string& name : *names) {
        const std::string path = *directory_ + "/" + name;
        struct stat info {};
        struct stat entry {};
        if (lstat(path.c_str(), &entry) == 0 && (S_ISLNK(entry.st_mode) || entry.st_nlink > 1)) {
            linked_.push_back(name);
        }
        if (stat(path.c_str(), &info) != 0) {
            skipped(path, std::strerror(errno));
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            continue;
        }
        // Nothing but a regular file is opened: a device or a pipe could
        // block the server, or become its terminal.
        if (!S_ISREG(info.st_mode)) {
            skipped(path, "not a regular file");
            continue;
        }
        if (key_file::public_path_for(path)) {
            // A secret certificate is its owner's, and no business of a
            // directory of public ones.
            skipped(path, "a secret certificate; only public ones belong here");
            continue;
        }
        const key_file::Result result = key_file::read_public(path);
        if (!result.keys) {
            skipped(path, result.error.substr(result.error.find("': ") + 3));
            continue;
        }
        fromDirectory_.insert(result.keys->publicKey);
    }
    skippedBefore_ = std::move(skippedNow_);
    lastLinkedLook_ = look_at_linked();
    return std::nullopt;
}

bool AllowedClientKeys::load()
{
    if (!directory_) {
        return true;
    }
    if (!watch()) {
        lastLook_ = look();
    }
    if (const std::optional<std::string> why = read_directory()) {
        std::fprintf(stderr, "corvane-dev-server: --allow-client-keys: cannot read %s: %s\n",
                     directory_->c_str(), why->c_str());
        return false;
    }
    return true;
}

void AllowedClientKeys::refresh()
{
    if (!directory_) {
        return;
    }
    if (!changed()) {
        return;
    }
    const std::string shown = printable(*directory_, kLoggedPathMax);
    if (const std::optional<std::string> why = read_directory()) {
        // Keys taken away by removing the directory are taken away.
        log_line("client keys: cannot read " + shown + ": " + *why +
                 "; none of its keys gets in until it can be read");
    }
    log_line("client keys allowed now: " + std::to_string(size()) + " (" +
             std::to_string(fromDirectory_.size()) + " from " + shown + ")");
}

}  // namespace dev_server
