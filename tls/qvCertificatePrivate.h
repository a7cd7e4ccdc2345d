// A certificate's OpenSSL objects, typed, for the TLS engine and the tests;
// not installed.
#pragma once

#include <vector>

#include <openssl/types.h>

#include "qvCertificate.h"

namespace qv {

struct TqvCertificate::TqvImpl {
  X509* Cert = nullptr;    // owned reference
  EVP_PKEY* Key = nullptr;  // owned reference; null without a private key
  // Intermediate certificates sent along with this one (owned references).
  std::vector<X509*> ExtraChain;

  TqvImpl() = default;
  TqvImpl(const TqvImpl&) = delete;
  TqvImpl& operator=(const TqvImpl&) = delete;
  ~TqvImpl();

  // Keeps its own reference to ACertificate; null is ignored.
  void AddExtraChain(X509* ACertificate);
};

}  // namespace qv
