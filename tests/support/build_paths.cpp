/*
 * Returns paths fixed at compile time by macros the build defines, one function per artefact.
 */
#include "support/build_paths.hpp"

namespace mp::test {

const char* daemon_path() {
  return MP_DAEMON_PATH;
}

const char* refused_object_path() {
  return MP_REFUSED_OBJECT;
}

const char* frame_probe_object_path() {
  return MP_FRAME_PROBE_OBJECT;
}

const char* refused_map_object_path() {
  return MP_REFUSED_MAP_OBJECT;
}

}  // namespace mp::test
