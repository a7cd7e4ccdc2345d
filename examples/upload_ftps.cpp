// upload_ftps: uploads one file over explicit FTP over TLS (AUTH TLS), with
// the server's certificate verified.
//
//   upload_ftps HOST PORT USER PASSWORD|- LOCAL_FILE REMOTE_FILE [CA_FILE]
//
// The certificate must chain to one of the system's certificate authorities
// or to one in CA_FILE (PEM), and name HOST. A PASSWORD of "-" takes it from
// PORTULAN_PASSWORD.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <portulan/base/qvException.h>
#include <portulan/base/qvStreams.h>
#include <portulan/ftp/qvFtp.h>
#include <portulan/tls/qvCertificate.h>

int main(int argc, char** argv) {
  if (argc < 7 || argc > 8) {
    std::fprintf(stderr, "usage: upload_ftps HOST PORT USER PASSWORD|- LOCAL_FILE REMOTE_FILE [CA_FILE]\n");
    return 2;
  }
  std::string password = argv[4];
  if (password == "-") password = std::getenv("PORTULAN_PASSWORD") ? std::getenv("PORTULAN_PASSWORD") : "";

  // Why the server's certificate was refused, with whom it claimed to be.
  std::string rejected;
  try {
    // Opened first: a file we cannot read fails before anything connects.
    qv::TqvFileStream source(argv[5], qv::fmOpenRead);

    qv::TqvFtp ftp;
    ftp.SetServer(argv[1]);
    ftp.SetPort(std::atoi(argv[2]));
    ftp.SetUserName(argv[3]);
    ftp.SetPassword(password);
    ftp.SetTimeOut(15000);
    ftp.SetDisableGuiProcessing(true);
    // AUTH TLS right after the greeting, so the login is already encrypted.
    // Any TLS mode also turns on passive mode and data protection (PROT P):
    // the file travels encrypted as well.
    ftp.SetUseTLS(qv::TqvClientTlsMode::ctExplicit);
    // Trusted besides the system's authorities, on the control and on every
    // data connection alike; a self-signed server certificate is its own CA.
    if (argc == 8) ftp.SetTrustedCAFile(argv[7]);

    // Called once per TLS connection with the verification's result. Leaving
    // AVerified as it is keeps the library's decision: a certificate that
    // failed ends the handshake, and Open raises with the reason. We only
    // note what the certificate says, to tell the user.
    ftp.OnVerifyServer = [&rejected](void*, qv::TqvCertificate* ACertificate, const std::string& AReason, int,
                                     bool& AVerified) {
      if (AVerified) return;
      rejected = AReason;
      if (ACertificate)
        rejected += " (subject \"" + ACertificate->SubjectDisplayName() + "\", issuer \"" +
                    ACertificate->IssuerDisplayName() + "\", SHA-1 " +
                    qv::GroupedThumbprint(ACertificate->Sha1Thumbprint()) + ")";
    };

    ftp.Open();
    ftp.Upload(source, argv[6]);
    // A transfer the server cut short raises; SIZE double-checks that it
    // holds every byte.
    const std::int64_t stored = ftp.GetFileSize(argv[6]);
    if (stored != source.Size()) {
      std::fprintf(stderr, "upload_ftps: the server holds %lld of %lld bytes\n", static_cast<long long>(stored),
                   static_cast<long long>(source.Size()));
      return 1;
    }
    std::printf("%s: %lld bytes stored as %s\n", argv[5], static_cast<long long>(stored), argv[6]);
    ftp.Close();
  } catch (const qv::Exception& e) {
    if (!rejected.empty())
      std::fprintf(stderr, "upload_ftps: the server's certificate failed verification: %s\n", rejected.c_str());
    else
      std::fprintf(stderr, "upload_ftps: %s\n", e.Message().c_str());
    return 1;
  }
  return 0;
}
