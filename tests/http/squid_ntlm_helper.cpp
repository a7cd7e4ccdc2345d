// A squid NTLM authenticator that checks the password: gss-ntlmssp's
// acceptor, with the users of NTLM_USER_FILE (DOMAIN:user:password lines).
// squid's stateful helper protocol, one handshake at a time:
//   YR <base64 NEGOTIATE>     -> TT <base64 CHALLENGE>
//   KK <base64 AUTHENTICATE>  -> AF DOMAIN\user   or   NA <reason>
// Anything it cannot handle is BH <reason> (squid then refuses the client).
#include <gssapi/gssapi.h>
#include <openssl/evp.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Answers authentication requests read from standard input, one reply line per request, by passing
// the decoded token to a GSS-API acceptor and encoding what it returns. A single Handshake object
// lives as long as the process and carries the security context from a YR request to the KK that
// follows. It is reset when a YR arrives, when a step fails and when a handshake completes, so
// state lasts only between a challenge and its answer.
gss_OID_desc NtlmOid = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
// Limits the credential to this one mechanism, where the library would otherwise choose its
// defaults. It points at NtlmOid, which must outlive it.
gss_OID_set_desc NtlmMechs = {1, &NtlmOid};

// Joins the text of the major and the minor status with "; ", skipping a code that is 0 or can't
// be displayed.
std::string StatusText(OM_uint32 AMajor, OM_uint32 AMinor) {
  std::string text;
  for (auto [status, type] : {std::pair{AMajor, GSS_C_GSS_CODE}, std::pair{AMinor, GSS_C_MECH_CODE}}) {
    OM_uint32 context = 0, minor;
    gss_buffer_desc line = GSS_C_EMPTY_BUFFER;
    if (status != 0 && !GSS_ERROR(gss_display_status(&minor, status, type, GSS_C_NO_OID, &context, &line))) {
      if (!text.empty()) text += "; ";
      text.append(static_cast<char*>(line.value), line.length);
      gss_release_buffer(&minor, &line);
    }
  }
  // The text ends up in a one-line reply; a line break inside it would look like the start of
  // another reply.
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

bool Decode(const std::string& AText, std::vector<unsigned char>& ABytes) {
  if (AText.empty() || AText.size() % 4 != 0) return false;
  // Four characters decode to at most three bytes, so this is all the room EVP_DecodeBlock needs.
  ABytes.resize(AText.size() / 4 * 3);
  const int n = EVP_DecodeBlock(ABytes.data(), reinterpret_cast<const unsigned char*>(AText.data()),
                                static_cast<int>(AText.size()));
  if (n < 0) return false;
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes, so they are taken off here: "TQ==" gives n = 3,
  // and two '=' leave 1 byte.
  for (std::size_t i = AText.size(); i > 0 && AText[i - 1] == '='; --i) --size;
  ABytes.resize(size);
  return true;
}

std::string Encode(const void* AData, std::size_t ASize) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes. For 10 bytes the buffer is 4 * 4 +
  // 1 = 17 and n is 16, so the resize below drops the NUL.
  std::string out(4 * ((ASize + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), static_cast<const unsigned char*>(AData),
                                static_cast<int>(ASize));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Owns the GSS-API context and credential of the handshake in progress.
class Handshake {
public:
  ~Handshake() { Reset(); }
  // Both calls set their handle back to the empty value, so repeated resets do nothing and the
  // next Step acquires a new credential.
  void Reset() {
    OM_uint32 minor;
    if (FContext != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &FContext, GSS_C_NO_BUFFER);
    if (FCred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &FCred);
  }
  // One acceptor step: true with the output token (AComplete when done,
  // AUser then the client's name), false with the reason.
  bool Step(std::vector<unsigned char>& AInput, std::string& AOutput, bool& AComplete, std::string& AUser,
            std::string& AReason) {
    OM_uint32 minor = 0, major;
    // Acquired on the first step after a reset; the KK step reuses it.
    if (FCred == GSS_C_NO_CREDENTIAL) {
      major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &NtlmMechs, GSS_C_ACCEPT, &FCred, nullptr,
                               nullptr);
      if (GSS_ERROR(major)) {
        AReason = "acquire: " + StatusText(major, minor);
        return false;
      }
    }
    // Only points into AInput, which has to stay unchanged until the accept call returns.
    gss_buffer_desc input = {AInput.size(), AInput.data()};
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    gss_name_t client = GSS_C_NO_NAME;
    // FContext is read and written: empty on the first step, where the library creates the
    // context, and passed back on the next to continue it.
    major = gss_accept_sec_context(&minor, &FContext, FCred, &input, GSS_C_NO_CHANNEL_BINDINGS, &client, nullptr,
                                   &output, nullptr, nullptr, nullptr);
    if (GSS_ERROR(major)) {
      // Must come before the buffer is released, because that call overwrites minor.
      AReason = StatusText(major, minor);
      if (output.value) gss_release_buffer(&minor, &output);
      return false;
    }
    // Copied into the reply text before the library's buffer is released below.
    AOutput = output.length ? Encode(output.value, output.length) : std::string();
    if (output.value) gss_release_buffer(&minor, &output);
    AComplete = major == GSS_S_COMPLETE;
    if (AComplete && client != GSS_C_NO_NAME) {
      gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
      if (!GSS_ERROR(gss_display_name(&minor, client, &name, nullptr))) {
        AUser.assign(static_cast<char*>(name.value), name.length);
        gss_release_buffer(&minor, &name);
        // gss-ntlmssp counts the terminating NUL in the name's length.
        while (!AUser.empty() && AUser.back() == '\0') AUser.pop_back();
      }
    }
    if (client != GSS_C_NO_NAME) gss_release_name(&minor, &client);
    return true;
  }

private:
  gss_ctx_id_t FContext = GSS_C_NO_CONTEXT;
  gss_cred_id_t FCred = GSS_C_NO_CREDENTIAL;
};

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  Handshake handshake;
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string command = line.substr(0, 2);
    // Skips the two command letters and the separator. With nothing after them the blob is empty,
    // which Decode refuses, so the reply is BH.
    const std::string blob = line.size() > 3 ? line.substr(3) : std::string();
    std::vector<unsigned char> token;
    std::string reply;
    if ((command != "YR" && command != "KK") || !Decode(blob, token)) {
      reply = "BH unexpected request";
    } else {
      // Drops whatever an abandoned handshake left behind, so that the new NEGOTIATE isn't fed
      // into an old context.
      if (command == "YR") handshake.Reset();
      std::string output, user, reason;
      bool complete = false;
      if (!handshake.Step(token, output, complete, user, reason)) {
        // A failure on KK counts as a refused login, one on YR as a helper error.
        reply = command == "KK" ? "NA " + reason : "BH " + reason;
        handshake.Reset();
      } else if (complete) {
        reply = "AF " + user;
        handshake.Reset();
      } else {
        reply = "TT " + output;
      }
    }
    // squid waits for this answer before it goes on, so a reply left in the buffer would stall
    // both sides.
    std::cout << reply << "\n" << std::flush;
  }
  return 0;
}
