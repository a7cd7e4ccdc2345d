// The front ends sit beside each other.
#include "cli/qvCliOptions.h"
