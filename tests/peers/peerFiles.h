// Reading back what a peer serves, and the SHA-256 the tests compare.
#pragma once

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/peers/qvTestPeers.h"

namespace qvtest {

inline std::string ReadFile(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string Sha256Hex(const std::string& AData) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(AData.data(), AData.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// The SHA-256 of the peer's big.bin: the first word of its big.bin.sha256.
inline std::string ServedSha256(const TestPeer& APeer) {
  std::istringstream line(ReadFile(APeer.Value("SERVED") + "/big.bin.sha256"));
  std::string hash;
  line >> hash;
  return hash;
}

}  // namespace qvtest
