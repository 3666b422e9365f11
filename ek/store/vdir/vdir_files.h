// File operations of the vdir store: every write reaches the disk whole or
// not at all, and nothing of ours is left behind beside the items.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ek/store/store.h"

namespace ek::vdir {

inline constexpr const char* errorDomain = "TovrinStoreErrorDomain";
enum ErrorCode {
    datesInverted = 1,
    calendarReadOnly = 2,
    itemGone = 3,
    concurrentChange = 4,
    ioFailure = 5,
    noCalendar = 6,
    invalidValue = 7,
};

StoreError storeError(ErrorCode code, std::string message);
// An I/O error with the system's message for errno.
StoreError ioError(const std::string& context, int error);

std::optional<std::string> readSmallFile(const std::filesystem::path& file);

// Calls each(name) for every item file of the directory open at dirFd, as the
// store reads them: regular files named *.ics, no dot-files; in the
// directory's order. False when the directory cannot be listed.
bool forEachItemName(int dirFd, const std::function<void(std::string_view)>& each);
// Writes a small file as it stands (used only on new directories, before they are published).
bool writeSmallFile(const std::filesystem::path& file, const std::string& content);

// A new private directory beside the final place, named prefix + random; empty on failure.
std::filesystem::path makeStagingDirectory(const std::filesystem::path& parent, const std::string& prefix);
// Flushes the directory's entries to disk; a failure is an I/O error.
std::optional<StoreError> syncDirectory(const std::filesystem::path& dir);

// Creates dir/name with the content, mode 0600, never replacing an existing
// file; returns once file and directory are on disk, and on failure leaves
// no file behind.
std::optional<StoreError> writeNewFile(const std::filesystem::path& dir, const std::string& name, const std::string& content);

// Replaces the file with the content, keeping its name, its permissions and
// (as far as the process may set them) its owner and group, only while the
// file still holds `original`: a change another program made since it was
// read gives a concurrentChange error and leaves the file as it is.
// A directory that cannot be flushed after the rename fails the save, though
// the file already holds the content.
std::optional<StoreError> replaceFile(const std::filesystem::path& file, const std::string& original, const std::string& content);

// Holds an exclusive lock on a directory while it lives, so that our own
// writers of one collection take turns; it leaves no file behind.
class DirectoryLock {
public:
    explicit DirectoryLock(const std::filesystem::path& dir);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int fd_;
};

// Whether a program in the store may run as configuration that runs code:
// a regular file (not a link), owned by this user or root, executable, that
// neither group nor others may change.
bool isTrustedProgram(const std::filesystem::path& program);

// Starts the program with its standard streams on /dev/null in a session of its own, not waited for.
void startDetached(const std::filesystem::path& program);

// A random (version 4) UUID in lower case.
std::string newUuid();

}  // namespace ek::vdir
