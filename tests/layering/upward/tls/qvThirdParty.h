// Installed, yet names OpenSSL.
#pragma once
#include <openssl/ssl.h>
