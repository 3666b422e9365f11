// Preloaded into tovrin-ek by tests to stand for a later moment: the wall
// clock reads TOVRIN_TEST_CLOCK_AHEAD seconds ahead, so that files written
// just before look as old as they would after that long a wait, without the
// wait. The file system's own times stay as they are.
#include <dlfcn.h>
#include <time.h>

#include <cstdlib>

extern "C" int clock_gettime(clockid_t clock, struct timespec* time) {
    static auto real = reinterpret_cast<int (*)(clockid_t, struct timespec*)>(::dlsym(RTLD_NEXT, "clock_gettime"));
    int result = real(clock, time);
    const char* ahead = std::getenv("TOVRIN_TEST_CLOCK_AHEAD");
    if (result == 0 && ahead && clock == CLOCK_REALTIME) time->tv_sec += std::atol(ahead);
    return result;
}
