// The TLS session cache's OpenSSL sessions, for the engine and the tests;
// not installed.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include <openssl/ssl.h>

#include "qvSspiTls.h"

namespace qv {

struct TqvTlsSessionCache::TqvImpl {
  std::mutex Lock;
  std::map<std::string, SSL_SESSION*> Sessions;  // owned references

  TqvImpl() = default;
  TqvImpl(const TqvImpl&) = delete;
  TqvImpl& operator=(const TqvImpl&) = delete;
  ~TqvImpl();

  // A copy of the newest resumable session for ATarget, which the caller
  // frees (SSL_SESSION_free); null when none. The kept one stays resumable
  // however often it is handed out.
  SSL_SESSION* Find(const std::string& ATarget);
  // Keeps a reference to ASession as the newest for ATarget.
  void Store(const std::string& ATarget, SSL_SESSION* ASession);
  // Without the lock: the caller holds it, or no one else can.
  void ClearAll();
};

}  // namespace qv
