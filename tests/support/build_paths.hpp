#pragma once

namespace mp::test {

// The daemon binary this build made, which the end-to-end tests start.
const char* daemon_path();

// A kernel object the verifier refuses (the data-plane tests' load-error case).
const char* refused_object_path();

// Classifiers that record the frames a hook sees (the data-plane tests at a real hook).
const char* frame_probe_object_path();

// A kernel object whose map the kernel refuses (a failure of the object, not of a program).
const char* refused_map_object_path();

}  // namespace mp::test
