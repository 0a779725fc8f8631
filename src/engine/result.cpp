/*
 * Keeps one formatted failure message per thread and maps result codes to fixed English texts. A
 * failing call returns through fail(), which overwrites the calling thread's message;
 * with_memory_cause() may then replace both the code and the message when errno shows that memory
 * ran out.
 */
#include "result.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace {

// Starts zeroed, so a thread that has recorded no failure reads an empty string. Text past 511
// characters is cut.
thread_local char last_error_detail[512];

} // namespace

namespace pavi {

PV_result fail(PV_result result, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(last_error_detail, sizeof last_error_detail, format, arguments);
    va_end(arguments);
    return result;
}

PV_result with_memory_cause(PV_result result)
{
    if (result == PV_OK || result == PV_ERROR_NO_MEMORY || errno != ENOMEM)
        return result;
    // fail() prints into last_error_detail, and vsnprintf must not read from the buffer it writes,
    // so the old text is copied out first.
    char detail[sizeof last_error_detail];
    std::snprintf(detail, sizeof detail, "%s", last_error_detail);
    return fail(PV_ERROR_NO_MEMORY, "%s (an allocation failed)", detail);
}

} // namespace pavi

const char *PV_result_text(PV_result result)
{
    switch (result) {
    case PV_OK:
        return "no error";
    case PV_ERROR_NO_MEMORY:
        return "out of memory";
    case PV_ERROR_BAD_ARGUMENT:
        return "bad argument";
    case PV_ERROR_BAD_STATE:
        return "not possible in this state";
    case PV_ERROR_NO_SUCH_FILE:
        return "no such file";
    case PV_ERROR_UNREADABLE_FILE:
        return "cannot read the file";
    case PV_ERROR_UNSUPPORTED_FORMAT:
        return "unsupported format";
    case PV_ERROR_TOO_LONG:
        return "sound too long";
    case PV_ERROR_NO_DEVICE:
        return "no such audio device";
    case PV_ERROR_DEVICE_BUSY:
        return "audio device busy";
    case PV_ERROR_DEVICE_GONE:
        return "audio device gone";
    case PV_ERROR_FORMAT_REFUSED:
        return "audio device refuses the format";
    case PV_ERROR_AUDIO_SYSTEM:
        return "audio system failure";
    case PV_ERROR_NO_VOICE:
        return "no free voice";
    case PV_ERROR_NO_GROUP:
        return "no free group";
    }
    return "unknown result";
}

// The pointer is to the calling thread's own buffer: its next fail() overwrites the text, so copy
// it to keep it.
const char *PV_last_error_detail(void) { return last_error_detail; }
