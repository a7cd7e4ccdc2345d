/*
 * Returns the version text compiled in through the QV_VERSION macro.
 */
#include "base/qvVersion.h"

namespace qv {

const char* PortulanVersion() { return QV_VERSION; }

}  // namespace qv
