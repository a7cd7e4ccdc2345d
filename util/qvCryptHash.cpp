/*
 * Computes digests through OpenSSL's EVP calls. Init fetches the algorithm that the derived class
 * names, Update feeds bytes into the context, and Done takes the result and calls Init again so
 * that the object is ready for the next text. Algorithm and context live in TqvImpl and last as
 * long as the object. GetMd5HexString runs that cycle once over a string.
 */
#include "util/qvCryptHash.h"

#include <algorithm>

#include <openssl/evp.h>

#include "base/qvFormat.h"
#include "util/qvCryptUtils.h"
#include "util/qvTranslator.h"
#include "util/qvUtils.h"

namespace qv {

std::span<const std::uint8_t> TqvHash::CheckedRange(std::span<const std::uint8_t> ABuffer, int AIndex, int ACount,
                                                   const char* AName) {
  // ACount is compared with what is left after AIndex, so no sum can overflow. With 10 bytes,
  // index 8 and count 3 fail because 3 > 2, while index 10 and count 0 pass as an empty range.
  if (AIndex < 0 || ACount < 0 || static_cast<std::size_t>(AIndex) > ABuffer.size() ||
      static_cast<std::size_t>(ACount) > ABuffer.size() - static_cast<std::size_t>(AIndex))
    throw EqvCryptError(Format("%s: bytes %d..%d lie outside a buffer of %d", AName, AIndex,
                               static_cast<std::int64_t>(AIndex) + ACount, ABuffer.size()),
                        0);
  return ABuffer.subspan(static_cast<std::size_t>(AIndex), static_cast<std::size_t>(ACount));
}

struct TqvCryptApiHash::TqvImpl {
  EVP_MD* Digest = nullptr;
  EVP_MD_CTX* Context = nullptr;

  TqvImpl() = default;
  TqvImpl(const TqvImpl&) = delete;
  TqvImpl& operator=(const TqvImpl&) = delete;
  ~TqvImpl() {
    EVP_MD_CTX_free(Context);
    EVP_MD_free(Digest);
  }
};

TqvCryptApiHash::TqvCryptApiHash() : FImpl(std::make_unique<TqvImpl>()) {}

// Defined here because unique_ptr needs the complete TqvImpl to delete it.
TqvCryptApiHash::~TqvCryptApiHash() = default;

// The algorithm is fetched and the context made once; a later Init (also
// the one after Done) only starts the context afresh.
void TqvCryptApiHash::Init() {
  TqvImpl& impl = *FImpl;
  if (!impl.Digest) {
    // Both names come from virtual methods, which a constructor could not reach in the derived
    // class, so the fetch waits for Init.
    const std::string query = GetProviderName();
    impl.Digest = EVP_MD_fetch(nullptr, GetAlgorithmName().c_str(), query.empty() ? nullptr : query.c_str());
    if (!impl.Digest) RaiseCryptError("EVP_MD_fetch");
  }
  if (!impl.Context) {
    impl.Context = EVP_MD_CTX_new();
    if (!impl.Context) RaiseCryptError("EVP_MD_CTX_new");
  }
  if (EVP_DigestInit_ex(impl.Context, impl.Digest, nullptr) != 1) RaiseCryptError("EVP_DigestInit_ex");
  FHashSize = EVP_MD_get_size(impl.Digest);
}

void TqvCryptApiHash::Update(std::span<const std::uint8_t> ABuffer, int AIndex, int ACount) {
  EVP_MD_CTX* context = FImpl->Context;
  // OpenSSL has queued no error for a missing Init, so the exception carries code 0 and the text
  // "EVP_DigestUpdate error - 0".
  if (!context) throw EqvCryptError(GetCryptErrorText(0, "EVP_DigestUpdate"), 0);
  const std::span<const std::uint8_t> bytes = CheckedRange(ABuffer, AIndex, ACount, "EVP_DigestUpdate");
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1) RaiseCryptError("EVP_DigestUpdate");
}

void TqvCryptApiHash::Done(TqvByteArray& ADigest) {
  EVP_MD_CTX* context = FImpl->Context;
  if (!context || FHashSize <= 0) throw EqvCryptError(GetCryptErrorText(0, "EVP_DigestFinal_ex"), 0);
  {
    TqvCryptData data(FHashSize);
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context, static_cast<unsigned char*>(data.Data()), &size) != 1)
      RaiseCryptError("EVP_DigestFinal_ex");
    const auto* bytes = static_cast<const std::uint8_t*>(data.Data());
    ADigest.assign(bytes, bytes + size);
  }
  // A finalized context takes no more data until it is initialized again.
  Init();
}

std::string GetMd5HexString(const std::string& AText) {
  if (AText.empty()) return {};
  TqvMd5 md5;
  md5.Init();
  const TqvByteArray bytes = TqvTranslator::GetBytes(AText);
  // Update counts in int: a text beyond 2 GiB goes in pieces.
  constexpr std::size_t Piece = 1u << 30;
  for (std::size_t at = 0; at < bytes.size(); at += Piece) {
    // A piece is at most 2^30 bytes, which fits an int; 2.5 GiB goes as 1, 1 and 0.5 GiB.
    const std::size_t n = std::min(Piece, bytes.size() - at);
    md5.Update(std::span(bytes).subspan(at, n), 0, static_cast<int>(n));
  }
  TqvByteArray digest;
  md5.Done(digest);
  return LowerCaseAscii(BytesToHexText(digest));
}

}  // namespace qv
