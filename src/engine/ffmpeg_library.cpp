/*
 * Loads FFmpeg's four libraries at run time and hands out a table of pointers to their functions.
 * The first load_ffmpeg call runs load, which opens one library after another and fills the table
 * by the header's lists of names, giving up at the first library or function it cannot find. The
 * outcome, good or bad, stays in statics: later calls get the same answer, and a failure is not
 * tried again.
 */
#include "ffmpeg_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>

namespace pavi {

namespace {

#define PAVI_SONAME(library, major) "lib" library ".so." PAVI_STRING(major)
// The extra step lets the major version's macro expand before # turns it into text: a major of 59
// gives "libavutil.so.59", not the macro's name.
#define PAVI_STRING(text) PAVI_TEXT(text)
#define PAVI_TEXT(text) #text

// Loads the library `soname` and fills in `calls`' pointers named by LIST.
// False, with `why_not` set, when it cannot.
#define PAVI_LOAD(soname, LIST)                                                                    \
    do {                                                                                           \
        void *library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);                                     \
        if (!library) {                                                                            \
            why_not = dlerror();                                                                   \
            return false;                                                                          \
        }                                                                                          \
        LIST(PAVI_RESOLVE)                                                                         \
    } while (false)
// Its return leaves load itself, so a failure can leave the table half filled.
#define PAVI_RESOLVE(name)                                                                         \
    calls.name = reinterpret_cast<decltype(calls.name)>(dlsym(library, #name));                    \
    if (!calls.name) {                                                                             \
        why_not = dlerror();                                                                       \
        return false;                                                                              \
    }

bool load(ffmpeg_calls &calls, const char *&why_not)
{
    // Each before the libraries that link it.
    PAVI_LOAD(PAVI_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR), PAVI_AVUTIL_CALLS);
    PAVI_LOAD(PAVI_SONAME("swresample", LIBSWRESAMPLE_VERSION_MAJOR), PAVI_SWRESAMPLE_CALLS);
    PAVI_LOAD(PAVI_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR), PAVI_AVCODEC_CALLS);
    PAVI_LOAD(PAVI_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR), PAVI_AVFORMAT_CALLS);
    return true;
}

} // namespace

const ffmpeg_calls *load_ffmpeg(const char **why_not)
{
    static ffmpeg_calls calls;
    static bool loaded = false;
    static char failure[256]; // dlerror's text, which its next call overwrites
    static std::once_flag once;
    // Threads that arrive during the load wait here, so none sees a half-filled table.
    std::call_once(once, [] {
        const char *text = "";
        loaded = load(calls, text);
        std::snprintf(failure, sizeof failure, "%s", text);
    });
    if (!loaded && why_not)
        *why_not = failure;
    return loaded ? &calls : nullptr;
}

} // namespace pavi
