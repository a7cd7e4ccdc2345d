// URLs come from users and settings: whatever the text, parsing stays inside
// it, the parts come from it, and the request path is percent-encoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/qvUriUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  qv::TqvUrlParser p(size > 0 && (data[0] & 1) ? "utf-8" : "");
  p.Parse(url);
  for (const std::string* part : {&p.User(), &p.Password(), &p.Host(), &p.Path(), &p.Query(), &p.Fragment()})
    if (part->size() > url.size()) std::abort();
  if (!p.Fragment().empty() && p.Fragment()[0] != '#') std::abort();
  if (!p.Query().empty() && p.Query()[0] != '?') std::abort();
  if (p.Port() < 0) std::abort();

  const std::string uri = p.GetUri();
  if (p.Host() != "*") {
    for (const char c : uri) {
      const auto b = static_cast<unsigned char>(c);
      if (b <= ' ' || b >= 127) std::abort();  // every such byte is escaped
    }
  }

  qv::TqvUrlParser copy(p.CharSet());
  copy.Assign(p);
  if (copy.GetUri() != uri) std::abort();

  qv::TqvUrlEncoder e;
  (void)e.Decode(url, "");
  (void)qv::TqvUrlEncoder::UrlEncode(url, "utf-8");
  return 0;
}
