// A TCP relay on loopback between an FTP client and a real server that
// injects one fault: on the control or a data connection, in one direction,
// at a chosen byte, it cuts (close), resets (RST), stalls (forwards nothing
// more, closes nothing) or trickles (one byte at a time). PASV and EPSV
// replies are rewritten to ports of the relay, so passive data connections
// pass it too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace qvtest {

enum class FaultLink { Control, Data };
enum class FaultDirection { ToClient, ToServer };
enum class FaultAction { None, Cut, Reset, Stall, Trickle };

struct FaultRule {
  FaultLink Link = FaultLink::Data;
  FaultDirection Direction = FaultDirection::ToClient;
  FaultAction Action = FaultAction::None;
  // Control only: the byte counts from the start of the first line (in
  // Direction) that begins with this; empty: from the connection's start.
  std::string AfterLine;
  std::int64_t AtByte = 0;
  int TrickleMs = 200;  // Trickle: one byte per this many milliseconds
};

const char* ToString(FaultLink AValue);
const char* ToString(FaultDirection AValue);
const char* ToString(FaultAction AValue);

// The rule applies once: to the first control connection or the first data
// connection; every later connection (a resume) passes unharmed.
class FaultRelay {
public:
  using Clock = std::chrono::steady_clock;

  // Listens on 127.0.0.1 (Port()) and connects every client to
  // 127.0.0.1:AServerPort.
  FaultRelay(int AServerPort, const FaultRule& ARule);
  ~FaultRelay();
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  int Port() const { return FPort; }
  bool Fired() const { return FFired.load(); }
  // When the fault happened (for Trickle: when the trickle began).
  Clock::time_point FiredAt() const;
  // The bytes the first data connection passed to the client (downloads) or
  // to the server (uploads).
  std::int64_t FirstDataBytes(FaultDirection ADirection) const;

private:
  struct Impl;

  std::unique_ptr<Impl> FImpl;
  int FPort = 0;
  std::atomic<bool> FFired{false};
  std::atomic<std::int64_t> FFiredAtNs{0};
  std::atomic<std::int64_t> FFirstData[2] = {0, 0};
  std::thread FThread;
};

}  // namespace qvtest
