// Uses a folder below it, in the installed (relative) form.
#pragma once
#include "../net/qvSocket.h"
