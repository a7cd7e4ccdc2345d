// Private headers may name OpenSSL.
#pragma once
#include <openssl/ssl.h>
