/*
 * Gives C callers the library's version string through an unmangled function.
 */
#include "vemrix.h"

extern "C" VEMRIX_API const char* vemrix_version(void) { return VEMRIX_VERSION_STRING; }
