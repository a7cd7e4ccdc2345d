// Reaches upward: net may not use ftp.
#pragma once
#include "../ftp/qvFtp.h"
