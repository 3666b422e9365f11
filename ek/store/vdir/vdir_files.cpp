/*
 * Stores calendar items as single files in a directory so that other programs never see one half
 * written. New content goes to a hidden temporary file beside its target, is flushed to disk, and
 * takes its final name in one step; the directory is flushed after that so the name lasts too.
 * Failures come back as a StoreError, or as false or an empty result from the simpler helpers. The
 * rest lists and reads items, locks a directory, checks and starts a hook program, and makes
 * random UUIDs.
 */
#include "ek/store/vdir/vdir_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

extern char** environ;

namespace ek::vdir {
namespace fs = std::filesystem;

namespace {

// write may take only part of the content, so this loops until all of it is accepted. On false,
// errno tells the caller why.
bool writeAll(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;  // no progress, and no error of its own
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Writes the content to a new hidden temporary file in dir, on disk when this
// returns, with the mode given and, where the process may set them, the
// owner and group of `like` (a file it is to replace).
std::optional<StoreError> writeTemporary(const fs::path& dir, const std::string& content, mode_t mode,
                                         const struct stat* like, std::string& path) {
    // mkstemp fills in the X's in place, so the caller gets the real name through path. The
    // leading dot hides the file from forEachItemName, and sharing the target's directory lets the
    // later rename stay within one file system.
    path = (dir / ".tovrin-XXXXXX").string();
    int fd = ::mkstemp(path.data());
    if (fd < 0) return ioError("cannot create a file in " + dir.string(), errno);
    // Root (a system script, sudo) can give the file back to its owner; an
    // owner can at least keep its group. Either way the owner's sync can
    // still rewrite it. Changing the owner can clear mode bits: mode comes after.
    if (like && ::fchown(fd, like->st_uid, like->st_gid) != 0) ::fchown(fd, uid_t(-1), like->st_gid);
    // The failing step's own errno: a step that succeeds leaves an older one
    // behind, and close may change it.
    int error = 0;
    // The chain stops at the first failure, so errno belongs to that step. The flush has to come
    // before any rename, or a crash could leave the final name on missing content.
    if (::fchmod(fd, mode) != 0 || !writeAll(fd, content) || ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (!error) return std::nullopt;
    ::unlink(path.c_str());
    return ioError("cannot write " + path, error);
}

}  // namespace

StoreError storeError(ErrorCode code, std::string message) {
    return {errorDomain, code, std::move(message)};
}

StoreError ioError(const std::string& context, int error) {
    return storeError(ioFailure, context + ": " + std::strerror(error));
}

// Returns false only when the directory cannot be opened. Opening "." again gives a separate
// descriptor for closedir to close, leaving the caller's dirFd open and its read position alone.
bool forEachItemName(int dirFd, const std::function<void(std::string_view)>& each) {
    int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.starts_with('.') || !name.ends_with(".ics")) continue;
        struct stat info {};
        // Some file systems report no type, and only then is a stat needed. Symbolic links are
        // skipped either way. The name points into the directory entry, so a callback that keeps
        // it must copy it.
        if (entry->d_type == DT_REG ||
            (entry->d_type == DT_UNKNOWN && ::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISREG(info.st_mode)))
            each(name);
    }
    ::closedir(dir);
    return true;
}

std::optional<std::string> readSmallFile(const fs::path& file) {
    // O_NONBLOCK keeps a FIFO without a writer from hanging the open, and O_NOFOLLOW refuses a
    // symbolic link. The type is then checked on the open descriptor, so the file checked is the
    // file read.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::string> text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        // An empty file yields an empty string, distinct from the nullopt of a failure.
        text.emplace();
        char buffer[65536];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                text.reset();
                break;
            }
            text->append(buffer, size_t(n));
        }
    }
    ::close(fd);
    return text;
}

bool writeSmallFile(const fs::path& file, const std::string& content) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = writeAll(fd, content) && ::fsync(fd) == 0;
    // close comes first in the expression so that it runs even after a failed write.
    return ::close(fd) == 0 && ok;
}

fs::path makeStagingDirectory(const fs::path& parent, const std::string& prefix) {
    std::string path = (parent / (prefix + ".tovrin-XXXXXX")).string();
    // An empty path tells the caller that no directory was made.
    if (!::mkdtemp(path.data())) return {};
    return path;
}

// Flushing a file covers its content; its name is an entry in the directory, which needs this
// flush of its own.
std::optional<StoreError> syncDirectory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ioError("cannot flush " + dir.string(), errno);
    bool ok = ::fsync(fd) == 0;
    int error = errno;
    ::close(fd);
    if (ok) return std::nullopt;
    return ioError("cannot flush " + dir.string(), error);
}

std::optional<StoreError> writeNewFile(const fs::path& dir, const std::string& name, const std::string& content) {
    std::string temporary;
    if (auto error = writeTemporary(dir, content, 0600, nullptr, temporary)) return error;
    fs::path target = dir / name;
    // Fails if the name is already taken, where a plain rename would silently replace the other
    // item.
    int result = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (result != 0 && errno == EINVAL) {  // a file system without the flag: link refuses to replace too
        result = ::link(temporary.c_str(), target.c_str());
        if (result == 0) ::unlink(temporary.c_str());
    }
    if (result != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return ioError("cannot create " + target.string(), error);
    }
    // Reported as failed, the item must not stay to be written a second time.
    if (auto error = syncDirectory(dir)) {
        ::unlink(target.c_str());
        return error;
    }
    return std::nullopt;
}

// original is the content the caller based its change on; the replacement goes ahead only if the
// file still holds exactly that.
std::optional<StoreError> replaceFile(const fs::path& file, const std::string& original, const std::string& content) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return storeError(itemGone, "The item no longer exists.");
    std::string temporary;
    // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644.
    if (auto error = writeTemporary(file.parent_path(), content, info.st_mode & 07777, &info, temporary)) return error;
    // Compared after the slow write and flush, close to the rename. A file that can no longer be
    // read gives nullopt, which equals no string, not even an empty one.
    if (readSmallFile(file) != original) {
        ::unlink(temporary.c_str());
        return storeError(concurrentChange, "The item was changed by another program.");
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return ioError("cannot replace " + file.string(), error);
    }
    // An error from here comes after the rename, so the new content is already in place.
    return syncDirectory(file.parent_path());
}

// Waits until no other holder has the lock. flock is advisory: it holds back only programs that
// lock the same directory this way.
DirectoryLock::DirectoryLock(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) {
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

DirectoryLock::~DirectoryLock() {
    // Closing the descriptor releases the lock. O_CLOEXEC keeps a started program from inheriting
    // it and holding the lock longer.
    if (fd_ >= 0) ::close(fd_);
}

// Accepts a regular executable file, not a symbolic link, owned by this user or root and writable
// by neither group nor others; mode 0775 is refused, 0755 passes.
bool isTrustedProgram(const fs::path& program) {
    struct stat info {};
    return ::lstat(program.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           (info.st_uid == ::geteuid() || info.st_uid == 0) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           ::access(program.c_str(), X_OK) == 0;
}

void startDetached(const fs::path& program) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    if (posix_spawnattr_init(&attributes) == 0) {
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        // A new session detaches the program from the terminal, so Ctrl-C or a hangup there does
        // not reach it.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        pid_t pid = 0;
        std::string path = program.string();
        char* argv[] = {path.data(), nullptr};
        // Not waited for: when this run ends, the hook is handed to init.
        posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
        posix_spawnattr_destroy(&attributes);
    }
    posix_spawn_file_actions_destroy(&actions);
}

std::string newUuid() {
    std::random_device random;
    unsigned char bytes[16];
    for (int i = 0; i < 16; i += 4) {
        unsigned int word = random();
        std::memcpy(bytes + i, &word, 4);
    }
    // Sets the version to 4 and, on the next line, the variant bits to 10: bytes of 0xff become
    // 0x4f and 0xbf. The other 122 bits stay random.
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        // Dashes before these bytes give groups of 8-4-4-4-12 digits, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0x0f];
    }
    return text;
}

}  // namespace ek::vdir
