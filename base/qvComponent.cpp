#include "base/qvComponent.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "base/qvText.h"

namespace qv {

namespace {

void EraseValue(std::vector<TqvComponent*>& AList, TqvComponent* AValue) {
  AList.erase(std::remove(AList.begin(), AList.end(), AValue), AList.end());
}

}  // namespace

// ------------------------------------------------------------ TqvPersistent

void TqvPersistent::Assign(const TqvPersistent& ASource) {
  if (ASource.AssignTo(*this)) return;
  throw EConvertError("Cannot assign a " + ASource.ClassName() + " to a " + ClassName());
}

bool TqvPersistent::AssignTo(TqvPersistent&) const { return false; }

// The run time's class names carry no namespace; ours are all in qv, so that
// prefix goes (also inside template arguments), other namespaces stay.
std::string TqvPersistent::ClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  const std::string prefix = "qv::";
  for (std::size_t pos = name.find(prefix); pos != std::string::npos; pos = name.find(prefix, pos)) {
    // Only a whole namespace name: "myqv::" stays.
    const bool whole = pos == 0 || !(std::isalnum(static_cast<unsigned char>(name[pos - 1])) || name[pos - 1] == '_');
    if (whole)
      name.erase(pos, prefix.size());
    else
      pos += prefix.size();
  }
  return name;
}

// ------------------------------------------------------------- TqvComponent

TqvComponent::TqvComponent(TqvComponent* AOwner) {
  if (AOwner) AOwner->InsertComponent(this);
}

// Order as in the run time: tell the referrers, free the owned components
// that still exist, then leave the owner. Owned components that were
// unique_ptr members of a derived class are already gone here: their own
// destructors took them out of FComponents, so nothing is freed twice.
TqvComponent::~TqvComponent() {
  FDestroying = true;

  // Each link is dropped on both sides before the receiver hears of it, so a
  // Notification override that does not call the base one cannot make this
  // loop spin, and one that frees further components finds no stale entry.
  while (!FFreeNotifies.empty()) {
    TqvComponent* other = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    other->RemoveNotify(this);
    // The owner hears of it once, below.
    if (other != FOwner) other->Notification(this, opRemove);
  }

  // Each child's destructor takes it out of FComponents (RemoveComponent),
  // and meanwhile still sees its owner.
  while (!FComponents.empty()) delete FComponents.back();

  if (FOwner) FOwner->RemoveComponent(this);
}

TqvComponent* TqvComponent::FindComponent(const std::string& AName) const {
  if (AName.empty()) return nullptr;
  for (TqvComponent* component : FComponents)
    if (SameTextAscii(component->FName, AName)) return component;
  return nullptr;
}

void TqvComponent::FreeNotification(TqvComponent* AComponent) {
  if (!AComponent || AComponent == this) return;
  AddNotify(AComponent);
  AComponent->AddNotify(this);
}

void TqvComponent::RemoveFreeNotification(TqvComponent* AComponent) {
  if (!AComponent) return;
  RemoveNotify(AComponent);
  AComponent->RemoveNotify(this);
}

void TqvComponent::EndLoading() {
  FLoading = false;
  Loaded();
}

// Owned components are not told of each other here: a component that keeps a
// pointer to another asks for FreeNotification, which works across owners.
void TqvComponent::Notification(TqvComponent* AComponent, TqvOperation AOperation) {
  if (AOperation == opRemove && AComponent) RemoveFreeNotification(AComponent);
}

// No notification of an insert: owned components are usually created in the
// owner's constructor, where an override would run on an owner whose members
// do not all exist yet.
void TqvComponent::InsertComponent(TqvComponent* AComponent) {
  FComponents.push_back(AComponent);
  AComponent->FOwner = this;
}

// Called from a component's destructor. When that component is a member of
// a derived owner, the owner's own destructor has already run: an override of
// Notification should only compare pointers.
void TqvComponent::RemoveComponent(TqvComponent* AComponent) {
  EraseValue(FComponents, AComponent);
  AComponent->FOwner = nullptr;
  Notification(AComponent, opRemove);
}

void TqvComponent::AddNotify(TqvComponent* AComponent) {
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
    FFreeNotifies.push_back(AComponent);
}

void TqvComponent::RemoveNotify(TqvComponent* AComponent) { EraseValue(FFreeNotifies, AComponent); }

}  // namespace qv
