// Results of the engine's calls, with the calling thread's last error detail.
#pragma once

#include "pavi_engine.h"

namespace pavi {

// Records the detail of a failure (printf-style) as the calling thread's last
// error detail, which PV_last_error_detail() gives, and returns `result`.
PV_result fail(PV_result result, const char *format, ...) __attribute__((format(printf, 2, 3)));

} // namespace pavi
