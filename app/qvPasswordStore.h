// The secrets of saved sites (passwords, the account) in the desktop's
// secret store, never in a file of ours. Reads and writes finish later (the
// secret service answers over D-Bus): the answer comes to a callback on the
// calling thread. When no secret store runs, a read finds no stored secret
// and a write fails: the caller asks the user at every connect.
#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace qv {

enum class TqvSecretKind : int { skPassword, skAccount, skProxyPassword, skFirewallPassword };

class TqvPasswordStore {
public:
  // ASecret: nullopt when none is stored (or the store cannot be reached;
  // AError then says why, and is empty for a secret never stored).
  using TqvReadDone = std::function<void(const std::optional<QString>& ASecret, const QString& AError)>;
  // AError empty: done.
  using TqvWriteDone = std::function<void(const QString& AError)>;

  virtual ~TqvPasswordStore() = default;
  virtual void Read(const QString& ASiteId, TqvSecretKind AKind, TqvReadDone ADone) = 0;
  virtual void Write(const QString& ASiteId, TqvSecretKind AKind, const QString& ASecret, TqvWriteDone ADone) = 0;
  // Removing a secret that is not stored is no error.
  virtual void Remove(const QString& ASiteId, TqvSecretKind AKind, TqvWriteDone ADone) = 0;

  // The name of a secret in the store: "site/<id>/password", ...
  static QString KeyOf(const QString& ASiteId, TqvSecretKind AKind);
};

// The desktop's secret store through QtKeychain (Secret Service or
// KWallet), service "portulan"; never QtKeychain's fallback to a plain
// file.
class TqvKeychainPasswords : public TqvPasswordStore {
public:
  void Read(const QString& ASiteId, TqvSecretKind AKind, TqvReadDone ADone) override;
  void Write(const QString& ASiteId, TqvSecretKind AKind, const QString& ASecret, TqvWriteDone ADone) override;
  void Remove(const QString& ASiteId, TqvSecretKind AKind, TqvWriteDone ADone) override;

  static constexpr const char* Service = "portulan";
};

}  // namespace qv
