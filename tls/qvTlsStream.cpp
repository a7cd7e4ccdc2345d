#include "tls/qvTlsStream.h"

#include <sys/socket.h>

#include <algorithm>
#include <ctime>

#include "base/qvScopeGuard.h"
#include "net/qvConnection.h"

namespace qv {

namespace {

using enum TqvTlsState;

void Empty(TqvMemoryStream& AStream) {
  AStream.SetSize(0);
  AStream.SetPosition(0);
}

// Until the owner names the server, the name is one no certificate holds.
std::string NowText() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

bool HandshakeRunning(TqvTlsState AState) { return AState == tsAwaitPeer || AState == tsHandshakeIncomplete; }

}  // namespace

TqvTlsNetworkStream::TqvTlsNetworkStream() : FTargetName(NowText()) {}

TqvTlsNetworkStream::~TqvTlsNetworkStream() {
  std::lock_guard<std::mutex> lock(FEngineLock);
  FEngine.reset();
}

// ---------------------------------------------------------------------------
// Settings

void TqvTlsNetworkStream::SetSettings(const TqvTlsSettings& AValue) {
  FSettings = AValue;
  if (TqvTlsSspi* engine = GetEngine()) engine->SetSettings(AValue);
}

void TqvTlsNetworkStream::SetTargetName(const std::string& AValue) {
  FTargetName = AValue;
  if (auto* client = dynamic_cast<TqvTlsClientSspi*>(GetEngine())) client->SetTargetName(AValue);
}

void TqvTlsNetworkStream::SetSessionCache(std::shared_ptr<TqvTlsSessionCache> AValue) {
  FSessionCache = std::move(AValue);
  if (auto* client = dynamic_cast<TqvTlsClientSspi*>(GetEngine())) client->SetSessionCache(FSessionCache);
}

void TqvTlsNetworkStream::Assign(TqvNetworkStream& ASource) {
  TqvNetworkStream::Assign(ASource);
  auto* source = dynamic_cast<TqvTlsNetworkStream*>(&ASource);
  if (!source) return;
  FTargetName = source->FTargetName;
  FSettings = source->FSettings;
  FRequireClientCertificate = source->FRequireClientCertificate;
  FSessionCache = source->FSessionCache;
  FClientRoleOnAccept = source->FClientRoleOnAccept;
}

// ---------------------------------------------------------------------------
// The engine

TqvTlsSspi* TqvTlsNetworkStream::GetEngine() {
  std::lock_guard<std::mutex> lock(FEngineLock);
  return FEngine.get();
}

TqvTlsSspi& TqvTlsNetworkStream::Engine() {
  TqvTlsSspi* engine = GetEngine();
  // Data before a session was opened has no keys to go with.
  if (!engine) RaiseSspiError(SEC_E_INVALID_HANDLE);
  return *engine;
}

void TqvTlsNetworkStream::FreeEngine() {
  FEngine.reset();
  FVerified = false;
}

void TqvTlsNetworkStream::ConfigureEngine(TqvTlsSspi& AEngine) { AEngine.SetSettings(FSettings); }

void TqvTlsNetworkStream::OpenClientSession() {
  auto engine = std::make_unique<TqvTlsClientSspi>();
  engine->SetTargetName(FTargetName);
  ConfigureEngine(*engine);
  engine->SetSessionCache(FSessionCache);
  {
    std::lock_guard<std::mutex> lock(FEngineLock);
    FreeEngine();
    FEngine = std::move(engine);
  }
  // Records of an earlier session mean nothing to the new one.
  Empty(FOutData);
  Empty(FTlsData);
  FPendingPlainCount = 0;
  FHandshakePending = true;
  // The connection's next step is a write, which starts the handshake.
  SetPendingAction(paWrite);
}

void TqvTlsNetworkStream::OpenServerSession() {
  if (FClientRoleOnAccept) {
    OpenClientSession();
    return;
  }
  auto engine = std::make_unique<TqvTlsServerSspi>();
  engine->SetRequireClientCertificate(FRequireClientCertificate);
  ConfigureEngine(*engine);
  {
    std::lock_guard<std::mutex> lock(FEngineLock);
    FreeEngine();
    FEngine = std::move(engine);
  }
  Empty(FOutData);
  Empty(FTlsData);
  FPendingPlainCount = 0;
  FState = tsAwaitPeer;
  FHandshakePending = false;
  // The server waits for the client's first message.
  SetPendingAction(paRead);
}

// ---------------------------------------------------------------------------
// Handshake and verification

void TqvTlsNetworkStream::HandshakeStep(TqvStream* ATarget) {
  TqvTlsSspi& engine = Engine();
  TqvCertificateList certificates(false);
  FRecordOverhead = 0;
  auto finish = [this] {
    // A partial message or record waits in TlsData for the next read.
    if (FState != tsReady && FState != tsSendToken && FState != tsHandshakeIncomplete &&
        FState != tsRecordIncomplete)
      Empty(FTlsData);
  };
  {
    auto keepPartial = OnScopeExit(finish);
    FState = engine.Handshake(FTlsData, certificates, false);
    if (FState == tsNeedCertificate) {
      TqvCertificate* certificate = nullptr;
      bool handled = false;
      TqvCertificateList extras(false);
      if (OnGetCertificate) OnGetCertificate(this, certificate, extras, handled);
      // The certificate first, the chain the handler added after it.
      if (certificate) certificates.Add(certificate);
      for (int i = 0; i < extras.Count(); ++i) certificates.Add(extras.Certificate(i));
      FState = engine.Handshake(FTlsData, certificates, true);
    }
    if (FState == tsNeedCertificate)
      RaiseSocketError(GetSspiErrorText(qvSspiLocalCertificateError), qvSspiLocalCertificateError);
    if (FState == tsReady || FState == tsReadyWithExtra) ReportVerification();
    switch (FState) {
      case tsSendToken:
        if (!SendFlight(FTlsData.Size())) SetPendingAction(paWrite);
        Empty(FTlsData);
        FState = tsAwaitPeer;
        break;
      case tsReadyWithExtra:
        // A last flight of either role (the client's Finished of TLS 1.3 or
        // of a resumed session, the server's Finished or tickets) lies
        // before the position; the peer's records follow it.
        if (!SendFlight(FTlsData.Position())) SetPendingAction(paWrite);
        DecryptTlsData(ATarget);
        if (FState != tsRecordIncomplete && FState != tsClosed) FState = tsReady;
        break;
      case tsReady:
        // The last flight, if any, is all of TlsData.
        if (!SendFlight(FTlsData.Size())) SetPendingAction(paWrite);
        Empty(FTlsData);
        break;
      default:
        break;
    }
  }
  if (FState == tsReady || FState == tsClosed) TqvNetworkStream::StreamReady();
}

void TqvTlsNetworkStream::ReportVerification() {
  if (FVerified) return;
  TqvTlsSspi& engine = Engine();
  bool verified = engine.PeerVerified();
  const std::int32_t status = engine.Status();
  const std::string text = GetSspiErrorText(status);
  if (OnVerifyPeer) OnVerifyPeer(this, engine.PeerCertificate(), text, status, verified);
  FVerified = verified;
  if (!verified) RaiseSocketError(text, status);
}

// ---------------------------------------------------------------------------
// Receiving

void TqvTlsNetworkStream::DecryptTlsData(TqvStream* ATarget) {
  FState = Engine().DecryptData(FTlsData, ATarget ? *ATarget : FDecryptedData, FTlsData);
  switch (FState) {
    case tsReady:
      Empty(FTlsData);
      break;
    case tsRenegotiate:
      // The next write runs a handshake step.
      Empty(FTlsData);
      FHandshakePending = true;
      break;
    case tsRecordPartial:
      FState = tsRecordIncomplete;  // the rest of the record is in TlsData
      break;
    default:
      break;
  }
  if (FState == tsClosed) SetPeerClosed(true);
}

bool TqvTlsNetworkStream::Read(TqvStream* AData) {
  const std::int64_t start = AData ? AData->Position() : 0;
  ClearPendingAction();
  // Progress for the plain bytes handed over, also when the read fails.
  auto report = [&] {
    if (!AData) return;
    const std::int64_t added = AData->Position() - start;
    if (added > 0) TqvNetworkStream::UpdateProgress(added);
  };
  auto reportProgress = OnScopeExit(report);
  if (AData && FDecryptedData.Size() > 0) {
    // Decrypted earlier (during the handshake or without a target): no
    // socket read this time.
    AData->WriteBuffer(FDecryptedData.Memory(), FDecryptedData.Size());
    Empty(FDecryptedData);
  } else {
    // Received straight behind the kept tail of a record or handshake
    // message and taken where it lies, without another copy.
    if (FState != tsRecordIncomplete && FState != tsHandshakeIncomplete) Empty(FTlsData);
    const std::int64_t position = FTlsData.Position();
    const std::int64_t kept = FTlsData.Size();
    FTlsData.Seek(0, soEnd);
    {
      auto restorePosition = OnScopeExit([&] { FTlsData.SetPosition(position); });
      TqvNetworkStream::Read(&FTlsData);
    }
    // The socket read stopped early (it yields after YieldBytes): more
    // waits there, also when a close has been reported already.
    FMoreRaw = FDataPending;
    if (FTlsData.Size() > kept) {
      TqvStream* target = AData ? AData : &FDecryptedData;
      if (HandshakeRunning(FState))
        HandshakeStep(target);
      else
        DecryptTlsData(target);
    }
    // A handshake the peer hung up on cannot finish.
    if (FPeerClosed && HandshakeRunning(FState))
      RaiseSocketError(SqvConnectionNotActive, qvConnectionNotActiveCode);
  }
  FDataPending = FDecryptedData.Size() > 0 || (FMoreRaw && !FPeerClosed);
  switch (FState) {
    case tsRenegotiate:
      SetPendingAction(paWrite);
      break;
    case tsIdle:
    case tsReady:
    case tsClosed:
      break;
    default:
      // A handshake answer or the rest of a record is needed first; after
      // the peer's close nothing more comes.
      if (!FPeerClosed) SetPendingAction(paRead);
      break;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Sending

bool TqvTlsNetworkStream::Write(TqvStream* AData) {
  ClearPendingAction();
  if (FHandshakePending) {
    // AData is not sent in this call; the connection comes back with it.
    FHandshakePending = false;
    HandshakeStep(nullptr);
    if (FState != tsReady) SetPendingAction(paRead);
    return true;
  }
  if (!AData) {
    const bool result = SendPending(nullptr, 0);
    if (!result)
      SetPendingAction(paWrite);
    else if (HandshakeRunning(FState))
      SetPendingAction(paRead);  // the token is out: the peer's answer is next
    return result;
  }
  return WritePlain(AData, -1);
}

bool TqvTlsNetworkStream::WriteCount(TqvStream* AData, std::int64_t ACount) {
  ClearPendingAction();
  if (!AData || ACount == 0) return true;
  return WritePlain(AData, ACount);
}

bool TqvTlsNetworkStream::WritePlain(TqvStream* AData, std::int64_t ACount) {
  const std::int64_t left = AData->Size() - AData->Position();
  const std::int64_t count = ACount < 0 ? left : std::min(ACount, left);
  std::int64_t done = 0;
  bool result = true;
  while (done < count) {
    if (FOutData.Size() > 0) {
      // Records of an earlier call are still unsent.
      result = SendPending(nullptr, 0);
    } else {
      const int batch = FConnection->BatchSize();
      if (batch < 1) RaiseSocketError(SqvInvalidBatchSize, qvInvalidBatchSizeCode);
      FPendingPlainCount = std::min<std::int64_t>(count - done, batch);
      result = SendPending(AData, FPendingPlainCount);
    }
    // Blocked, or stopped (Abort) with records still unsent: their plain
    // bytes stay pending.
    if (FOutData.Size() > 0) break;
    // The plain bytes count as written only now that their records are out.
    const std::int64_t sent = FPendingPlainCount;
    FPendingPlainCount = 0;
    if (sent > 0) {
      TqvNetworkStream::UpdateProgress(sent);
      AData->Seek(sent, soCurrent);
      done += sent;
    }
    if (IsOperationDone()) break;
    if (done >= YieldBytes && done < count) {
      // Nothing blocked, so no write event is due: ask for one, and let
      // the caller's wait (and the window) come round.
      Enable(Socket(), FD_WRITE);
      result = false;
      break;
    }
  }
  return result;
}

bool TqvTlsNetworkStream::SendOutData() {
  // The socket write of the plain stream (this stream's WriteCount would
  // encrypt the records once more).
  bool result = true;
  if (FOutData.Position() < FOutData.Size()) result = TqvNetworkStream::WriteCount(&FOutData, -1);
  if (FOutData.Position() >= FOutData.Size()) Empty(FOutData);
  return result;
}

bool TqvTlsNetworkStream::SendFlight(std::int64_t ACount) {
  if (ACount > 0) {
    // Behind whatever is still unsent, so the peer gets the bytes in order.
    const std::int64_t position = FOutData.Position();
    FOutData.Seek(0, soEnd);
    FOutData.WriteBuffer(FTlsData.Memory(), ACount);
    FOutData.SetPosition(position);
  }
  return SendOutData();
}

bool TqvTlsNetworkStream::SendPending(TqvStream* ASource, std::int64_t ACount) {
  if (FOutData.Size() == 0 && ASource && ACount > 0) {
    // Built straight into OutData; TlsData may hold a partial incoming
    // record, which must survive a write.
    Empty(FOutData);
    Engine().EncryptData(*ASource, FOutData, ACount);
  }
  return SendOutData();
}

void TqvTlsNetworkStream::CloseSession(bool ANotifyPeer) {
  ClearPendingAction();
  FState = tsReady;
  Empty(FTlsData);
  if (TqvTlsSspi* engine = GetEngine())
    IgnoreErrors<EqvSSPIError>("a session that cannot say goodbye is closed all the same",
                               [&] { FState = engine->Shutdown(FTlsData); });
  if (ANotifyPeer && FState == tsSendClose) {
    // Behind the records a blocked write left; the connection finishes a
    // partial send before it closes the socket.
    IgnoreErrors<EqvSocketError>("the closing alert is a courtesy; a peer gone already needs none", [this] {
      if (!SendFlight(FTlsData.Size())) SetPendingAction(paWrite);
    });
  }
  Empty(FTlsData);
  if (ANotifyPeer) DiscardReceived();
  FHandshakePending = false;
  FState = tsReady;
}

void TqvTlsNetworkStream::DiscardReceived() {
  // Records nobody will read (TLS 1.3 session tickets on an upload's data
  // connection) would make the socket's close a reset, and the peer could
  // lose the end of what we sent before it read it.
  if (!FConnection || Socket().Handle() == INVALID_SOCKET) return;
  std::uint8_t buffer[16384];
  for (int i = 0; i < 64; ++i)
    if (::recv(Socket().Handle(), buffer, sizeof buffer, MSG_DONTWAIT) <= 0) break;
}

// ---------------------------------------------------------------------------
// Sizes and counting

int TqvTlsNetworkStream::GetRecordOverhead() {
  if (FRecordOverhead == 0 && FState == tsReady) {
    if (TqvTlsSspi* engine = GetEngine()) {
      IgnoreErrors<EqvSSPIError>("without the sizes batches go unpadded; asked again on the next batch", [&] {
        const TqvStreamSizes& sizes = engine->GetStreamSizes();
        FRecordOverhead = static_cast<int>(sizes.Header + sizes.Trailer);
      });
    }
  }
  return FRecordOverhead;
}

int TqvTlsNetworkStream::GetReadBatchSize() { return TqvNetworkStream::GetReadBatchSize() + GetRecordOverhead(); }

int TqvTlsNetworkStream::GetWriteBatchSize() { return TqvNetworkStream::GetWriteBatchSize() + GetRecordOverhead(); }

bool TqvTlsNetworkStream::IsLimitReached() {
  if (TqvNetworkStream::IsLimitReached()) return true;
  const std::int64_t limit = FConnection->BytesToProceed();
  return limit >= 0 && FRawCount >= limit;
}

void TqvTlsNetworkStream::ResetTransferred() {
  TqvNetworkStream::ResetTransferred();
  FRawCount = 0;
}

void TqvTlsNetworkStream::UpdateProgress(std::int64_t ABytes) { FRawCount += ABytes; }

}  // namespace qv
