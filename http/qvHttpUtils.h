// HTTP versions, status lines from received bytes and small edits of
// header line lists.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "../base/qvStreams.h"
#include "../base/qvStringList.h"
#include "../base/qvTypes.h"

namespace qv {

enum TqvHttpVersion : int { hvHttp1_0, hvHttp1_1 };

inline constexpr std::array<std::string_view, 2> HttpVersionText = {"HTTP/1.0", "HTTP/1.1"};

enum TqvAuthorizationType : int { atBasic, atAutoDetect };

class TqvHttpUtils {
public:
  TqvHttpUtils() = delete;

  // Each reads from APos (0-based) to the next space (the text: to the next
  // line feed) and leaves APos there; without one, APos stays. A position
  // outside ABytes reads nothing.
  static TqvHttpVersion ParseHttpVersion(const TqvByteArray& ABytes, int& APos, TqvHttpVersion ADefault);
  // 0 when the text is not a number that fits an int.
  static int ParseStatusCode(const TqvByteArray& ABytes, int& APos);
  static std::string ParseStatusText(const TqvByteArray& ABytes, int& APos);

  // All bytes of AStream from its start; the position is restored.
  static TqvByteArray StreamToBytes(TqvStream& AStream);
  // ACount bytes (fewer at the stream's end) from the position, as lines.
  static void ReadHeaderLines(TqvStream& AStream, int ACount, TqvStringList& ALines);
  static void RemoveTrailingEmptyLines(TqvStringList& ALines);
  // Drops line 0 when it is a request or status line rather than a field.
  static void RemoveRequestLine(TqvStringList& ALines);
  static void SetHeaderField(const std::string& AName, const std::string& AValue, TqvStringList& ALines);
};

}  // namespace qv
