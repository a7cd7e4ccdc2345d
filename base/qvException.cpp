#include "base/qvException.h"
