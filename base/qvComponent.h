// Components: owned, named objects with free notification and a
// "loading stored settings" state; assignable persistent objects.
#pragma once

#include <string>
#include <typeinfo>
#include <vector>

#include "qvException.h"

namespace qv {

class TqvPersistent {
public:
  virtual ~TqvPersistent() = default;

  // Copies ASource's values; raises EConvertError "Cannot assign a X to a Y"
  // when neither side knows the other's class.
  virtual void Assign(const TqvPersistent& ASource);
  virtual std::string ClassName() const;

protected:
  // Called by Assign when this object does not know ASource: a class that
  // knows how to copy itself into ADest does so and returns true.
  virtual bool AssignTo(TqvPersistent& ADest) const;
};

// What a Notification reports: only removals (inserting one is not told).
enum TqvOperation { opRemove };

class TqvComponent : public TqvPersistent {
public:
  explicit TqvComponent(TqvComponent* AOwner = nullptr);
  ~TqvComponent() override;
  TqvComponent(const TqvComponent&) = delete;
  TqvComponent& operator=(const TqvComponent&) = delete;

  TqvComponent* Owner() const { return FOwner; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& AName) { FName = AName; }

  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TqvComponent* Components(int AIndex) const { return FComponents.at(static_cast<std::size_t>(AIndex)); }
  TqvComponent* FindComponent(const std::string& AName) const;

  // AComponent is told (Notification with opRemove) when this one is
  // destroyed, and this one when AComponent is, so neither keeps a dangling
  // pointer to the other.
  void FreeNotification(TqvComponent* AComponent);
  void RemoveFreeNotification(TqvComponent* AComponent);

  // Stored settings are being loaded: setters store without side effects.
  bool Loading() const { return FLoading; }
  void BeginLoading() { FLoading = true; }
  void EndLoading();  // clears the state, then Loaded()
  bool Destroying() const { return FDestroying; }

protected:
  virtual void Notification(TqvComponent* AComponent, TqvOperation AOperation);
  virtual void Loaded() {}

private:
  void InsertComponent(TqvComponent* AComponent);
  void RemoveComponent(TqvComponent* AComponent);
  void AddNotify(TqvComponent* AComponent);
  void RemoveNotify(TqvComponent* AComponent);

  TqvComponent* FOwner = nullptr;
  std::string FName;
  std::vector<TqvComponent*> FComponents;     // owned: freed with this one unless freed before
  std::vector<TqvComponent*> FFreeNotifies;   // told when this one goes
  bool FLoading = false;
  bool FDestroying = false;
};

}  // namespace qv
