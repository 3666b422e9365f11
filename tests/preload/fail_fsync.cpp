// Preloaded into tovrin-ek by tests to stand for a disk that fails: fsync
// fails with EIO on directories or on regular files, as the variable
// TOVRIN_TEST_FAIL_FSYNC says ("directory" or "file").
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" int fsync(int fd) {
    const char* kind = std::getenv("TOVRIN_TEST_FAIL_FSYNC");
    struct stat info {};
    if (kind && ::fstat(fd, &info) == 0 &&
        (std::strcmp(kind, "directory") == 0 ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode))) {
        errno = EIO;
        return -1;
    }
    static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}
