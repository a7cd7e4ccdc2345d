// list_folder: logs in to an FTP server, lists one folder and prints every
// entry as the library parsed it from the server's listing.
//
//   list_folder HOST PORT USER PASSWORD [FOLDER]
//
// A PASSWORD of "-" takes it from PORTULAN_PASSWORD instead, so it does not
// show in ps(1) or the shell's history.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <portulan/base/qvDateTime.h>
#include <portulan/base/qvException.h>
#include <portulan/ftp/qvFtp.h>
#include <portulan/ftp/qvFtpFileInfo.h>

namespace {

// "2001-02-03 04:05" in the server's time; a listing may give no date at all.
std::string DateText(qv::TqvDateTime ADate) {
  if (ADate == 0) return "-";
  int year, month, day, hour, minute, second, msec;
  qv::DecodeDate(ADate, year, month, day);
  qv::DecodeTime(ADate, hour, minute, second, msec);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", year, month, day, hour, minute);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    std::fprintf(stderr, "usage: list_folder HOST PORT USER PASSWORD|- [FOLDER]\n");
    return 2;
  }
  std::string password = argv[4];
  if (password == "-") password = std::getenv("PORTULAN_PASSWORD") ? std::getenv("PORTULAN_PASSWORD") : "";

  try {
    qv::TqvFtp ftp;
    ftp.SetServer(argv[1]);
    ftp.SetPort(std::atoi(argv[2]));
    ftp.SetUserName(argv[3]);
    ftp.SetPassword(password);
    // The client opens the data connections itself: this works behind NAT
    // and firewalls, where the server could not connect back.
    ftp.SetPassiveMode(true);
    // Every wait (connect, reply, data) gives up after 15 s without progress.
    ftp.SetTimeOut(15000);
    // No window: the waits need not keep a message queue flowing.
    ftp.SetDisableGuiProcessing(true);

    // ListDirectory reports each line of the listing as it arrives, already
    // parsed by the first parser that knows the server's layout (Unix, MS-DOS
    // or AS/400). Lines none of them reads (a "total 42" heading) come with
    // an empty name.
    ftp.OnDirectoryListing = [](void*, qv::TqvFtpFileInfo& AEntry, const std::string&) {
      if (AEntry.FileName().empty()) return;
      const char kind = AEntry.IsDirectory() ? 'd' : AEntry.IsLink() ? 'l' : '-';
      std::printf("%c %12lld  %s  %s\n", kind, static_cast<long long>(AEntry.Size()),
                  DateText(AEntry.ModifiedDate()).c_str(), AEntry.FileName().c_str());
    };

    // Connects, reads the greeting, logs in and asks for the features.
    ftp.Open();
    // Change into the folder rather than naming it to LIST, so a name that
    // starts with "-" is never taken for options.
    if (argc == 6) ftp.ChangeDir(argv[5]);
    ftp.ListDirectory("");
    // QUIT; the destructor would send it too.
    ftp.Close();
  } catch (const qv::Exception& e) {
    // A refusal carries the server's reply ("530 Login incorrect."), a
    // transport failure the system's reason.
    std::fprintf(stderr, "list_folder: %s\n", e.Message().c_str());
    return 1;
  }
  return 0;
}
