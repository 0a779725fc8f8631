// Results of the engine's calls, with the calling thread's last error detail.
#pragma once

#include "pavi_engine.h"

namespace pavi {

// Records the detail of a failure (printf-style) as the calling thread's last
// error detail, which PV_last_error_detail() gives, and returns `result`.
PV_result fail(PV_result result, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A failure of the libraries' calls made since errno was cleared as
// PV_ERROR_NO_MEMORY, its detail kept, when an allocation failed in them:
// ALSA, PortAudio, libsndfile and libmpg123 report one as whatever the call
// was doing fails with (a configuration they cannot read, devices they cannot
// combine, a format they do not know), but leave errno ENOMEM. Any other
// result as it is.
PV_result with_memory_cause(PV_result result);

} // namespace pavi
