#include "tls/qvEnginePrivate.h"
#include "net/qvSocket.h"
