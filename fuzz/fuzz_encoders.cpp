// Encoded content comes from servers and proxies: whatever the bytes, the
// three decoders stay inside their buffers and end; Base64 refuses only with
// its own error, and data encoded again decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/qvEncoder.h"

namespace {

std::string Run(qv::TqvEncoder& AEncoder, bool AEncode, const std::string& AInput) {
  qv::TqvMemoryStream source, dest;
  if (!AInput.empty()) source.WriteString(AInput);
  source.SetPosition(0);
  if (AEncode)
    AEncoder.Encode(source, dest);
  else
    AEncoder.Decode(source, dest);
  return dest.DataString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks settings; the rest is the input.
  const uint8_t control = data[0];
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  for (const qv::TqvEncodeMethod method : {qv::cmBase64, qv::cmQuotedPrintable, qv::cmUUEncode}) {
    qv::TqvEncoder e;
    e.SetEncodeMethod(method);
    e.SetBatchSize(1 + (control & 15));
    e.SetErrorProcessing((control & 16) ? qv::epContinue : qv::epStop);
    std::string decoded;
    try {
      decoded = Run(e, false, input);
    } catch (const qv::EqvEncoderError& x) {
      if (method != qv::cmBase64 || x.ErrorCode() != -2 || (control & 16)) std::abort();
      continue;
    }
    // Quoted-printable turns lone CR and LF into CR LF by its rules, so only
    // Base64 and uuencode must give back every byte.
    if (method == qv::cmQuotedPrintable) continue;
    e.SetSuppressCrlf(control & 32);
    e.SetCharsPerLine((control >> 6) * 40);
    const std::string encoded = Run(e, true, decoded);
    if (Run(e, false, encoded) != decoded) std::abort();
  }
  return 0;
}
