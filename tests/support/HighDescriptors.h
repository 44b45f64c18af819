// Descriptors opened before any test runs, so that every socket a test makes gets a
// number above 1023. HALVRIN_TEST_PREOPEN_DESCRIPTORS=N asks for N of them (tests/
// CMakeLists.txt registers the end-to-end suites a second time with it set); the
// source beside this header opens them from a test environment of GoogleTest.
#pragma once

namespace Halvrin::Testing {

// How many descriptors the run asked to have opened first (0 when it asked for none).
// Tests that lower the descriptor limit skip themselves when this is not 0: the
// preopened descriptors hold every low number, so a lowered limit leaves no room.
int PreopenedDescriptors();

} // namespace Halvrin::Testing
