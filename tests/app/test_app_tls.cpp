// The window's encryption choice and its question about a server certificate
// that failed verification: the choice, the dialog, the answer remembered for
// the session, and logins to vsftpd over TLS with its self-signed certificate.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDateTime>
#include <QLabel>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>

#include "appTestSupport.h"
#include "app/qvAppOptions.h"
#include "ftp/qvFtp.h"
#include "tests/peers/qvTestPeers.h"
#include "tls/qvCertificate.h"

namespace {

using namespace qvtest;
using qv::TqvClientTlsMode;

// Lets X509Ptr release certificates through OpenSSL, so early returns from a failed ASSERT do not
// leak them.
struct X509Free {
  void operator()(X509* ACert) const { X509_free(ACert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A self-signed certificate named ACommonName, valid from a day ago for 30 days.
X509Ptr SelfSigned(const char* ACommonName) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509Ptr cert(X509_new());
  // The version field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert.get(), 2);
  // The serial number is the same for each certificate made here; two of them differ in name and
  // key.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  // The offset is in seconds from now: one day back here and 30 days ahead below. The early start
  // keeps the certificate valid even if clocks differ a little.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(ACommonName), -1, -1, 0);
  // Copied after the common name has been added; any earlier, the issuer would be empty and would
  // not match the subject.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  // Signing comes last, because the signature covers the fields set above and a later change would
  // invalidate it.
  X509_sign(cert.get(), key, EVP_sha256());
  // The certificate holds the public key by itself, so this reference to the key can be given up.
  EVP_PKEY_free(key);
  return cert;
}

// Returns null both when the file cannot be opened and when it holds no readable PEM certificate;
// callers assert on the result before using it.
X509Ptr ReadPem(const std::string& APath) {
  FILE* f = std::fopen(APath.c_str(), "r");
  if (!f) return nullptr;
  X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return cert;
}

// Hashes the certificate's DER form and writes each byte as two upper-case hex digits with colons
// between, so the bytes 0A FF become "0A:FF". SHA-1 gives 20 such groups and SHA-256 gives 32.
// This is computed apart from the application, so the texts in the dialogs are compared with an
// independent result.
QString DigestGrouped(X509* ACert, const EVP_MD* ADigest) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(ACert, ADigest, digest, &length);
  QStringList bytes;
  for (unsigned int i = 0; i < length; ++i) bytes << QString::asprintf("%02X", digest[i]);
  return bytes.join(':');
}

QString Sha1Grouped(X509* ACert) { return DigestGrouped(ACert, EVP_sha1()); }
QString Sha256Grouped(X509* ACert) { return DigestGrouped(ACert, EVP_sha256()); }

// notBefore / notAfter in local time, as the dialog shows them.
QString LocalTimeText(const ASN1_TIME* ATime) {
  // The certificate's time is in UTC, so timegm is needed; mktime would take it for local time and
  // shift it. Qt then formats it in the local zone: 10:00:00 UTC reads 11:00:00 where the clock is
  // one hour ahead.
  std::tm tm{};
  ASN1_TIME_to_tm(ATime, &tm);
  return QDateTime::fromSecsSinceEpoch(timegm(&tm)).toString("yyyy-MM-dd HH:mm:ss");
}

// A loopback port that refuses connections at once (bound, not listening).
class RefusingPort {
public:
  RefusingPort() : FSocket(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still zero, so the system picks a free one, and getsockname reads back
    // which it was.
    bind(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
  }
  // The socket stays open for the object's lifetime, so no other process can be given the port and
  // start accepting on it during the test.
  ~RefusingPort() { close(FSocket); }
  int Port() const { return FPort; }

private:
  int FSocket;
  int FPort = 0;
};

// ---------------------------------------------------------------------------
// The choice

TEST(AppEncryption, ChoiceFillsFreeSpaceWithoutTouchingTheLayout) {
  Window w;
  auto* box = w.Get<QComboBox>("cbEncryption");
  auto* label = w.Get<QLabel>("Label12");
  ASSERT_TRUE(box && label);
  QStringList items;
  for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
  // The order is fixed: settings, presets and tests refer to a choice by its index, with 0 for
  // None, 1 for Explicit, 2 for Implicit and 3 for Automatic.
  EXPECT_EQ(items, QStringList({"None", "Explicit", "Implicit", "Automatic"}));
  EXPECT_EQ(box->currentText(), "None");
  EXPECT_FALSE(box->isEditable());
  EXPECT_EQ(label->text(), "Encryption");
  // The whole caption is shown.
  EXPECT_GE(label->width(), label->sizeHint().width());

  // Within the main panel, left of the button column, and over no other control.
  QWidget* panel = w.Get<QWidget>("pnlMain");
  for (QWidget* added : {static_cast<QWidget*>(box), static_cast<QWidget*>(label)}) {
    SCOPED_TRACE(added->objectName().toStdString());
    EXPECT_EQ(added->parentWidget(), panel);
    // QRect::right() is left + width - 1, the last column inside the rectangle, so a control may
    // cover column 529 but not 530.
    EXPECT_LE(added->geometry().right(), 529);
    EXPECT_GE(added->geometry().left(), 0);
    for (QObject* child : panel->children()) {
      auto* other = qobject_cast<QWidget*>(child);
      // Children that are not widgets are skipped, as are the two added controls themselves.
      // Siblings share the panel's coordinates, so their geometries can be compared directly.
      if (!other || other == box || other == label) continue;
      EXPECT_FALSE(added->geometry().intersects(other->geometry())) << other->objectName().toStdString();
    }
  }
  // Its neighbour keeps the described place.
  EXPECT_EQ(w.Get<QComboBox>("cbProxyType")->geometry(), QRect(80, 160, 283, 21));
}

TEST(AppEncryption, ChoiceGivesTheClientsTlsModeAtLogin) {
  // No server is needed: the connection is refused, but the mode chosen for the login is already
  // set in the client by then.
  RefusingPort closed;
  Window w;
  const struct {
    const char* Item;
    TqvClientTlsMode Mode;
  } cases[] = {{"Explicit", TqvClientTlsMode::ctExplicit},
               {"Implicit", TqvClientTlsMode::ctImplicit},
               {"Automatic", TqvClientTlsMode::ctAutomatic},
               {"None", TqvClientTlsMode::ctNone}};
  auto* box = w.Get<QComboBox>("cbEncryption");
  auto* passive = w.Get<QCheckBox>("cbPassiveMode");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Item);
    // Clears what the previous case left, so the single error counted below belongs to this login.
    Dialogs().Reset();
    w.Fill(closed.Port(), "u", "p");
    box->setCurrentIndex(box->findText(c.Item));
    w.Click("btnLogin");
    EXPECT_EQ(w.Form->Ftp().UseTLS(), c.Mode);
    ASSERT_EQ(Dialogs().Errors.size(), 1u);  // refused, shown
    EXPECT_FALSE(w.Form->Ftp().Active());
  }

  // Choosing TLS ticks passive mode, as the client does; unticked again,
  // the box decides.
  passive->setChecked(false);
  // The loop ended on None, so this is a real change of the selection. Setting the index the box
  // already has would emit no signal, and passive mode would not be ticked.
  box->setCurrentIndex(box->findText("Explicit"));
  EXPECT_TRUE(passive->isChecked());
  // Unticked after the encryption was chosen, so the client's passive mode must follow the box at
  // login and not the TLS mode.
  passive->setChecked(false);
  w.Click("btnLogin");
  EXPECT_EQ(w.Form->Ftp().UseTLS(), TqvClientTlsMode::ctExplicit);
  EXPECT_FALSE(w.Form->Ftp().PassiveMode());
}

TEST(AppEncryption, SettingsFileAndCommandLineChooseIt) {
  QTemporaryDir temp;
  const struct {
    const char* Line;
    // The index expected in the box. Case does not matter, and both an unknown word and a missing
    // entry fall back to 0, None.
    int Index;
  } files[] = {{"Encryption=Implicit", 2}, {"Encryption=automatic", 3}, {"Encryption=sometimes", 0}, {"", 0}};
  int n = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.Line);
    // One file each: QSettings caches a file it has read by its name.
    const QString name = temp.filePath(QString("portulan-%1.conf").arg(n++));
    {
      std::FILE* out = std::fopen(name.toLocal8Bit().constData(), "w");
      ASSERT_NE(out, nullptr);
      std::fprintf(out, "[Connection]\n%s\n", f.Line);
      // Closed before Load, since the buffered text reaches the file only then.
      std::fclose(out);
    }
    EXPECT_EQ(qv::TqvAppSettings::Load(name).Encryption, f.Index);
  }
  EXPECT_EQ(ShippedSettings().Encryption, 0);

  qv::TqvAppSettings settings = ShippedSettings();
  settings.Encryption = 1;
  App();
  qv::TMainForm form(settings, Dialogs());
  EXPECT_EQ(form.findChild<QComboBox*>("cbEncryption")->currentText(), "Explicit");

  const struct {
    QStringList Args;
    // The same indexes as in the box, but optional, so a preset can also leave the encryption
    // alone.
    std::optional<int> Encryption;
    bool Passive;
  } presets[] = {
      {{"portulan", "--encryption", "auto"}, 3, true},
      {{"portulan", "--encryption", "EXPLICIT"}, 1, true},
      {{"portulan", "--encryption", "implicit", "--passive", "no"}, 2, false},
  };
  for (const auto& p : presets) {
    SCOPED_TRACE(p.Args.join(' ').toStdString());
    qv::TqvAppOptions options;
    QString error;
    ASSERT_TRUE(qv::ParseAppOptions(p.Args, options, error)) << error.toStdString();
    EXPECT_EQ(options.Preset.Encryption, p.Encryption);
    Window w;
    // Starts from unticked, so a tick found below was set by the preset. In the last row TLS alone
    // would tick it, but the explicit "--passive no" wins.
    w.Get<QCheckBox>("cbPassiveMode")->setChecked(false);
    w.Form->ApplyPreset(options.Preset);
    EXPECT_EQ(w.Get<QComboBox>("cbEncryption")->currentIndex(), *p.Encryption);
    EXPECT_EQ(w.Get<QCheckBox>("cbPassiveMode")->isChecked(), p.Passive);
  }
  qv::TqvAppOptions bad;
  QString error;
  // Unlike the settings file, where an unknown word quietly becomes None, the command line refuses
  // it and repeats the word in the error.
  EXPECT_FALSE(qv::ParseAppOptions({"portulan", "--encryption", "ssl"}, bad, error));
  EXPECT_TRUE(error.contains("ssl")) << error.toStdString();
}

// ---------------------------------------------------------------------------
// The dialog

TEST(AppCertificateDialog, ShowsTheValuesAsPlainTextAndAnswers) {
  App();
  qv::TqvCertificateQuestion q;
  q.Server = "ftp.example.org";
  q.Reason = "The certificate chain was issued by an untrusted authority";
  q.Subject = "<b>localhost</b>";  // a server's text: never markup
  q.Issuer = "Portulan Test CA";
  q.ValidFrom = "2026-01-01 10:00:00";
  q.ValidTo = "2026-02-01 10:00:00";
  q.Sha1 = "AB:CD:EF";
  const struct {
    const char* Name;
    QString Text;
  } values[] = {{"lblReason", q.Reason},       {"lblSubject", q.Subject},   {"lblIssuer", q.Issuer},
                {"lblValidFrom", q.ValidFrom}, {"lblValidTo", q.ValidTo}, {"lblSha1", q.Sha1}};

  const struct {
    const char* Name;
    // Runs while the dialog is open. Enter is listed with the rejections because the default
    // button is Reject, so accepting takes a deliberate click.
    std::function<void(qv::TqvCertificateDialog&)> Answer;
    int Result;
  } answers[] = {
      {"Accept", [](qv::TqvCertificateDialog& d) { d.findChild<QPushButton*>("btnAccept")->click(); },
       QDialog::Accepted},
      {"Reject", [](qv::TqvCertificateDialog& d) { d.findChild<QPushButton*>("btnReject")->click(); },
       QDialog::Rejected},
      {"Escape", [](qv::TqvCertificateDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, QDialog::Rejected},
      {"Enter", [](qv::TqvCertificateDialog& d) { QTest::keyClick(&d, Qt::Key_Return); }, QDialog::Rejected},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.Name);
    qv::TqvCertificateDialog dialog(q);
    for (const auto& v : values) {
      auto* label = dialog.findChild<QLabel*>(v.Name);
      ASSERT_NE(label, nullptr) << v.Name;
      EXPECT_EQ(label->text(), v.Text) << v.Name;
      // With the label's automatic format, the <b> in the subject would be rendered as bold text
      // instead of being shown as the server sent it.
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << v.Name;
    }
    EXPECT_TRUE(dialog.findChild<QLabel*>("lblServer")->text().contains("ftp.example.org"));
    EXPECT_EQ(dialog.findChild<QPushButton*>("btnAccept")->text(), "Accept for this session");
    EXPECT_TRUE(dialog.findChild<QPushButton*>("btnReject")->isDefault());
    // exec blocks until the dialog closes, so the answer is scheduled beforehand; the timer fires
    // once the dialog's own event loop runs.
    QTimer::singleShot(0, &dialog, [&] {
      if (QTest::qWaitForWindowExposed(&dialog)) a.Answer(dialog);
    });
    // If no answer closes the dialog, it ends after 10 seconds with -1, which is neither Accepted
    // nor Rejected, so the comparison fails instead of the test hanging. With the dialog as its
    // context, the timer goes away with it.
    QTimer::singleShot(10000, &dialog, [&] { dialog.done(-1); });  // bound
    EXPECT_EQ(dialog.exec(), a.Result);
  }
}

// The box under the values: off unless ticked, and the dialog says which
// way it was left.
TEST(AppCertificateDialog, AlwaysTrustIsOffUntilTickedAndTheSha256IsShown) {
  App();
  qv::TqvCertificateQuestion q;
  q.Server = "127.0.0.1";
  q.Sha256 = "01:23:45";
  // Both rounds accept the certificate, so the result of exec is the same and only AlwaysTrust
  // tells them apart.
  for (bool tick : {false, true}) {
    SCOPED_TRACE(tick ? "ticked" : "left alone");
    qv::TqvCertificateDialog dialog(q);
    auto* always = dialog.findChild<QCheckBox*>("chkAlwaysTrust");
    ASSERT_NE(always, nullptr);
    EXPECT_EQ(always->text(), "Always trust this certificate for this server");
    EXPECT_FALSE(always->isChecked());
    EXPECT_EQ(dialog.findChild<QLabel*>("lblSha256")->text(), "01:23:45");
    QTimer::singleShot(0, &dialog, [&] {
      if (!QTest::qWaitForWindowExposed(&dialog)) return;
      // Clicks 4 pixels from the left edge, on the indicator itself, because the middle of a wide
      // check box may lie outside the area that reacts.
      if (tick) QTest::mouseClick(always, Qt::LeftButton, {}, QPoint(4, always->height() / 2));
      dialog.findChild<QPushButton*>("btnAccept")->click();
    });
    QTimer::singleShot(10000, &dialog, [&] { dialog.done(-1); });  // bound
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(dialog.AlwaysTrust(), tick);
  }
}

TEST(AppCertificateDialog, ChangedCertificateWarningNamesBothFingerprints) {
  App();
  qv::TqvCertificateChange change;
  change.Server = "127.0.0.1:2121";
  change.Subject = "<i>localhost</i>";
  change.Remembered = "AA:BB";
  change.Presented = "CC:DD";
  change.StoreFile = "/home/u/.config/portulan/trusted-certificates";
  qv::TqvCertificateChangedDialog dialog(change);
  const struct {
    const char* Name;
    QString Text;
  } values[] = {{"lblSubject", change.Subject}, {"lblRemembered", "AA:BB"}, {"lblPresented", "CC:DD"}};
  for (const auto& v : values) {
    auto* label = dialog.findChild<QLabel*>(v.Name);
    ASSERT_NE(label, nullptr) << v.Name;
    EXPECT_EQ(label->text(), v.Text) << v.Name;
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << v.Name;
  }
  auto* warning = dialog.findChild<QLabel*>("lblWarning");
  ASSERT_NE(warning, nullptr);
  EXPECT_TRUE(warning->text().contains("127.0.0.1:2121"));
  EXPECT_TRUE(warning->text().contains("refused"));
  EXPECT_TRUE(warning->font().bold());
  // The advice has to name the store file, since the dialog itself offers no way to accept the new
  // certificate.
  EXPECT_TRUE(dialog.findChild<QLabel*>("lblAdvice")->text().contains(change.StoreFile));
  // Nothing to accept: one button, which closes.
  const QList<QPushButton*> buttons = dialog.findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 1);
  EXPECT_EQ(buttons[0]->text(), "Close");
  // Pictures for the eye (QV_SCREENSHOT_DIR): this warning and the question.
  const QString dir = qEnvironmentVariable("QV_SCREENSHOT_DIR");
  if (!dir.isEmpty()) {
    // Two groups, 29 repeated ones and a last one make 32, the length of a SHA-256 fingerprint, so
    // the picture shows the width of a real value.
    change.Remembered = "3A:7F:" + QString("00:").repeated(29) + "C1";
    change.Presented = "9E:02:" + QString("FF:").repeated(29) + "4D";
    // A second dialog is built because the first was made with the short fingerprints.
    qv::TqvCertificateChangedDialog shown(change);
    shown.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&shown));
    EXPECT_TRUE(shown.grab().save(dir + "/certificate-changed.png"));
    qv::TqvCertificateQuestion q;
    q.Server = "127.0.0.1";
    q.Reason = "The certificate chain was issued by an untrusted authority";
    q.Subject = q.Issuer = "localhost";
    q.ValidFrom = "2026-01-01 10:00:00";
    q.ValidTo = "2027-01-01 10:00:00";
    // One group, 18 repeated ones and a last one make 20, the length of a SHA-1 fingerprint.
    q.Sha1 = "AB:" + QString("CD:").repeated(18) + "EF";
    q.Sha256 = change.Presented;
    qv::TqvCertificateDialog question(q);
    question.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&question));
    EXPECT_TRUE(question.grab().save(dir + "/certificate-question.png"));
  }
}

// ---------------------------------------------------------------------------
// The verification handler with the fake dialog

TEST(AppCertificate, AsksOnceForAServersCertificateAndRemembersAnAcceptedOne) {
  Window w;
  qv::TqvFtp& ftp = w.Form->Ftp();
  X509Ptr a = SelfSigned("server-a");
  X509Ptr b = SelfSigned("server-b");
  qv::TqvCertificate certA(a.get()), certB(b.get());
  const std::string reason = "The certificate chain was issued by an untrusted authority";
  ASSERT_TRUE(ftp.OnVerifyServer);
  // Calls the handler as the TLS engine would. AVerified goes in as the engine's verdict; the
  // handler changes this local copy by reference, and the changed value is returned as the final
  // decision.
  auto verify = [&](qv::TqvCertificate* ACert, bool AVerified) {
    ftp.OnVerifyServer(&ftp, ACert, reason, qv::CERT_E_UNTRUSTEDROOT, AVerified);
    return AVerified;
  };
  // The steps share one window and build on each other, so their order matters: the fifth passes
  // without a question only because the fourth accepted the same certificate for the same server.
  const struct {
    const char* Name;
    std::string Server;
    qv::TqvCertificate* Cert;
    bool In;      // the engine's verdict
    bool Answer;  // the user's, when asked
    bool Out;
    bool Asked;
  } steps[] = {
      {"verified: nothing to ask", "127.0.0.1", &certA, true, false, true, false},
      {"rejected by the user", "127.0.0.1", &certA, false, false, false, true},
      {"a rejection is not remembered", "127.0.0.1", &certA, false, false, false, true},
      {"accepted", "127.0.0.1", &certA, false, true, true, true},
      {"accepted before: not asked", "127.0.0.1", &certA, false, false, true, false},
      {"the same certificate from another server", "localhost", &certA, false, false, false, true},
      {"another certificate", "127.0.0.1", &certB, false, false, false, true},
      {"no certificate", "127.0.0.1", nullptr, false, true, false, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.Name);
    Dialogs().Reset();
    // In the step "accepted before" the answer is set to refuse, so the certificate can pass only
    // from memory. In "no certificate" it is set to accept, and the connection is still refused
    // without a question.
    Dialogs().AcceptCertificate = s.Answer;
    ftp.SetServer(s.Server);
    EXPECT_EQ(verify(s.Cert, s.In), s.Out);
    EXPECT_EQ(Dialogs().Certificates.size(), s.Asked ? 1u : 0u);
  }

  // What the question shows.
  Dialogs().Reset();
  ftp.SetServer("127.0.0.1");
  // certB was refused in the steps above, so it is asked about again and leaves a question to look
  // at.
  verify(&certB, false);
  ASSERT_EQ(Dialogs().Certificates.size(), 1u);
  const qv::TqvCertificateQuestion& q = Dialogs().Certificates[0];
  EXPECT_EQ(q.Server, "127.0.0.1");
  EXPECT_EQ(q.Reason, QString::fromStdString(reason));
  // The common name alone, without a "CN=" in front. The issuer is the same because the
  // certificate is self-signed.
  EXPECT_EQ(q.Subject, "server-b");
  EXPECT_EQ(q.Issuer, "server-b");
  EXPECT_EQ(q.ValidFrom, LocalTimeText(X509_get0_notBefore(b.get())));
  EXPECT_EQ(q.ValidTo, LocalTimeText(X509_get0_notAfter(b.get())));
  EXPECT_EQ(q.Sha1, Sha1Grouped(b.get()));
}

// ---------------------------------------------------------------------------
// Against vsftpd with its self-signed certificate

TEST(AppTlsPeer, UntrustedCertificateAcceptedOnceServesTheWholeSession) {
  const struct {
    const char* Tls;
    // Automatic is tried against a server for implicit TLS, so the choice in the window and the
    // server's mode do not always share a name.
    const char* Item;
  } cases[] = {{"explicit", "Explicit"}, {"implicit", "Implicit"}, {"implicit", "Automatic"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Tls) + " / " + c.Item);
    TestPeer peer("vsftpd", {{"TLS", c.Tls}});
    QV_REQUIRE_PEER(peer);
    // The certificate file of the running server, read directly, so the fingerprint in the
    // question can be compared with what the server really presents.
    X509Ptr served = ReadPem(peer.Value("CERT"));
    ASSERT_NE(served, nullptr);
    Window w;
    // Used twice in each case. The fields and the encryption are filled in again each time, so the
    // second login does not depend on what the logout left in the window.
    auto login = [&] {
      w.Fill(peer.Port(), peer.Value("USER"), peer.Value("PASS"));
      w.Get<QComboBox>("cbEncryption")->setCurrentIndex(w.Get<QComboBox>("cbEncryption")->findText(c.Item));
      w.Click("btnLogin");
    };
    Dialogs().AcceptCertificate = true;
    login();
    // The text after << is evaluated only when the assertion fails, so front() is not called on an
    // empty list.
    ASSERT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
    EXPECT_EQ(w.Form->windowTitle(), "Portulan - Connected");
    // The listing came over a protected data connection (vsftpd refuses
    // plain data here) without a second question.
    EXPECT_NE(w.Find("small.txt"), nullptr);
    ASSERT_EQ(Dialogs().Certificates.size(), 1u);
    EXPECT_EQ(Dialogs().Certificates[0].Subject, "localhost");
    EXPECT_EQ(Dialogs().Certificates[0].Sha1, Sha1Grouped(served.get()));
    EXPECT_FALSE(Dialogs().Certificates[0].Reason.isEmpty());

    QTemporaryDir temp;
    ASSERT_TRUE(w.Select("small.txt"));
    // The answer for the question where to save must be in place before the click, which asks for
    // it during the download.
    Dialogs().SaveAnswer = temp.filePath("small.txt");
    w.Click("btnDownload");
    ASSERT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
    EXPECT_EQ(ReadFile(temp.filePath("small.txt").toStdString()), ReadFile(peer.Value("SERVED") + "/small.txt"));

    // Logged out and in again: still accepted, not asked.
    w.Click("btnLogout");
    // From here a question would be answered with a refusal, so the login can succeed only through
    // the certificate remembered earlier.
    Dialogs().AcceptCertificate = false;
    login();
    ASSERT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
    EXPECT_EQ(w.Form->windowTitle(), "Portulan - Connected");
    // The dialogs were not reset since the first login, so the count is still that one question.
    EXPECT_EQ(Dialogs().Certificates.size(), 1u);
    w.Click("btnLogout");
  }
}

TEST(AppTlsPeer, RejectedCertificateLeavesTheWindowDisconnected) {
  TestPeer peer("vsftpd", {{"TLS", "explicit"}});
  QV_REQUIRE_PEER(peer);
  Window w;
  w.Fill(peer.Port(), peer.Value("USER"), peer.Value("PASS"));
  w.Get<QComboBox>("cbEncryption")->setCurrentIndex(w.Get<QComboBox>("cbEncryption")->findText("Explicit"));
  Dialogs().AcceptCertificate = false;
  w.Click("btnLogin");
  EXPECT_EQ(Dialogs().Certificates.size(), 1u);
  ASSERT_EQ(Dialogs().Errors.size(), 1u);
  // The error is shown to the user, so the password that was filled in must not appear in its
  // text.
  EXPECT_FALSE(Dialogs().Errors[0].contains(QString::fromStdString(peer.Value("PASS"))));
  EXPECT_EQ(w.Form->windowTitle(), "Portulan Sample");
  EXPECT_FALSE(w.Form->Ftp().Active());
  EXPECT_EQ(w.List()->count(), 0);

  // Asked again on the next try; accepted, the login goes through.
  Dialogs().Reset();
  Dialogs().AcceptCertificate = true;
  // The window still holds the values from Fill, so clicking again is enough for the second try.
  w.Click("btnLogin");
  EXPECT_EQ(Dialogs().Certificates.size(), 1u);
  ASSERT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
  EXPECT_EQ(w.Form->windowTitle(), "Portulan - Connected");
}

// "Always trust": remembered in the store, so the next start (a new
// window) logs in without a question; a new certificate on the same
// host:port (vsftpd started again makes a new one) is refused with a warning
// naming both fingerprints, and the store keeps the trusted one.
TEST(AppTlsPeer, AlwaysTrustedCertificatePassesOnTheNextStartAndAChangedOneIsRefused) {
  QTemporaryDir temp;
  qv::TqvAppSettings settings = ShippedSettings();
  // Neither folder exists yet, so the first certificate to be trusted must create them along with
  // the file.
  settings.TrustedCertificatesFile = temp.filePath("config/portulan/trusted-certificates");
  const std::string storeFile = settings.TrustedCertificatesFile.toStdString();
  auto login = [](Window& AWindow, const TestPeer& APeer) {
    AWindow.Fill(APeer.Port(), APeer.Value("USER"), APeer.Value("PASS"));
    AWindow.Get<QComboBox>("cbEncryption")->setCurrentIndex(1);  // Explicit
    AWindow.Click("btnLogin");
  };

  // Held by pointer so that this server can be stopped in the middle of the test and its port
  // given to the next one.
  auto first = std::make_unique<TestPeer>("vsftpd", std::map<std::string, std::string>{{"TLS", "explicit"}});
  QV_REQUIRE_PEER(*first);
  const int port = first->Port();
  X509Ptr trusted = ReadPem(first->Value("CERT"));
  ASSERT_NE(trusted, nullptr);
  // Kept as text for the whole test: it is compared with the store, the question and, after the
  // server has been replaced, the warning.
  const QString trustedPrint = Sha256Grouped(trusted.get());
  {
    // The window lives only in this block. What it remembered for the session goes with it, so the
    // next window can know the certificate only from the file.
    Window w(settings);
    Dialogs().AcceptCertificate = true;
    Dialogs().AlwaysTrust = true;
    login(w, *first);
    ASSERT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
    EXPECT_EQ(w.Form->windowTitle(), "Portulan - Connected");
    ASSERT_EQ(Dialogs().Certificates.size(), 1u);
    EXPECT_EQ(Dialogs().Certificates[0].Sha256, trustedPrint);
  }
  // One line for each trusted server: host:port, a space and the SHA-256 fingerprint. The exact
  // comparison also shows that nothing else was written.
  const std::string line = "127.0.0.1:" + std::to_string(port) + " " + trustedPrint.toStdString() + "\n";
  EXPECT_EQ(ReadFile(storeFile), line);

  {
    Window w(settings);
    // A question would now be refused, so this login succeeds only if the stored fingerprint
    // matches and none is asked.
    Dialogs().AcceptCertificate = false;
    login(w, *first);
    ASSERT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
    EXPECT_EQ(w.Form->windowTitle(), "Portulan - Connected");
    EXPECT_TRUE(Dialogs().Certificates.empty());
    // Data connections (the listing) pass too.
    EXPECT_NE(w.Find("small.txt"), nullptr);
  }

  // The first server must be gone before the second starts, or the port would still be taken.
  first.reset();
  TestPeer second("vsftpd", {{"TLS", "explicit"}}, {std::to_string(port)});
  QV_REQUIRE_PEER(second);
  // The store is keyed by host and port. On a different port the second server would be an unknown
  // one, leading to a question and not to the warning tested here.
  ASSERT_EQ(second.Port(), port);
  X509Ptr presented = ReadPem(second.Value("CERT"));
  ASSERT_NE(presented, nullptr);
  // The premise of the last part: if both certificates were the same, the login would simply pass.
  ASSERT_NE(Sha256Grouped(presented.get()), trustedPrint);
  {
    Window w(settings);
    Dialogs().AcceptCertificate = true;  // would accept, but is not asked
    login(w, second);
    EXPECT_TRUE(Dialogs().Certificates.empty());
    ASSERT_EQ(Dialogs().CertificateChanges.size(), 1u);
    const qv::TqvCertificateChange& change = Dialogs().CertificateChanges[0];
    EXPECT_EQ(change.Server, QString("127.0.0.1:%1").arg(port));
    EXPECT_EQ(change.Remembered, trustedPrint);
    EXPECT_EQ(change.Presented, Sha256Grouped(presented.get()));
    EXPECT_EQ(change.StoreFile, settings.TrustedCertificatesFile);
    // The warning said it all: no second box with the verification error.
    EXPECT_TRUE(Dialogs().Errors.empty()) << Dialogs().Errors.front().toStdString();
    EXPECT_EQ(w.Form->windowTitle(), "Portulan Sample");
    EXPECT_FALSE(w.Form->Ftp().Active());
    EXPECT_EQ(w.List()->count(), 0);
  }
  // The refused certificate did not replace the trusted one, so the original server could still
  // log in without a question.
  EXPECT_EQ(ReadFile(storeFile), line);
}

}  // namespace
