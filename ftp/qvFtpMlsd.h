// Machine-readable listings (RFC 3659): the facts lines of MLSD and MLST,
// and the time values of MDTM, MFMT and the modify fact.
#pragma once

#include <string>
#include <string_view>

#include "../base/qvDateTime.h"
#include "qvFtpFileInfo.h"

namespace qv {

// A file record with the facts LIST cannot give.
class TqvFtpMlsdFileInfo : public TqvFtpFileInfo {
public:
  void Assign(const TqvFtpFileInfo* AOther) override;

  // The unique fact: equal for two names of the same file; empty when not sent.
  const std::string& Unique() const { return FUnique; }
  void SetUnique(const std::string& AValue) { FUnique = AValue; }
  // The type fact in lower case ("file", "dir", "os.unix=slink:/x", ...).
  const std::string& TypeFact() const { return FTypeFact; }
  void SetTypeFact(const std::string& AValue) { FTypeFact = AValue; }

private:
  std::string FUnique;
  std::string FTypeFact;
};

enum TqvMlsdLineKind : int {
  mkInvalid,       // not a facts line, or a fact holds an impossible value
  mkEntry,         // a file, directory or link
  mkDirReference,  // type cdir or pdir: the listed directory or its parent, no entry
};

// Parses "fact=value;...; name" (a line of MLSD, or an MLST reply line
// without its leading space). AInfo is cleared first and filled only for
// mkEntry. Facts are matched without regard to case, unknown ones skipped.
TqvMlsdLineKind ParseMlsdLine(std::string_view ALine, TqvFtpMlsdFileInfo& AInfo);

// YYYYMMDDHHMMSS with an optional fraction of a second (".5", ".123456"),
// UTC; false when it is no such time.
bool ParseFtpTimeVal(std::string_view AText, TqvDateTime& ATime);
// YYYYMMDDHHMMSS, the fraction dropped.
std::string FormatFtpTimeVal(TqvDateTime ATime);

}  // namespace qv
