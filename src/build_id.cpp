// The build id, kept in the library's data where NativeLibrary reads it from the file before
// loading it: a library of another build is not loaded in its place.
#include "velmora_build_id.h"

extern "C" __attribute__((used, visibility("hidden"))) const char velmora_build_id_marker[] =
    "velmora build id " VELMORA_BUILD_ID;
