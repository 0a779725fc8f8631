/*
 * Reports the version fixed when this file was compiled, whatever header callers use.
 */
#include "pavi.h"

const char *PV_version(void) { return PAVI_VERSION_STRING; }
