// The library's version, as the build was configured (CMake's project
// version: the one place it is set).
#pragma once

namespace qv {

// "MAJOR.MINOR.PATCH"
const char* PortulanVersion();

}  // namespace qv
