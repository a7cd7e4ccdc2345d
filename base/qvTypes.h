// Shared basic types: dynamic arrays and the progress event.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <vector>

namespace qv {

using TqvByteArray = std::vector<std::uint8_t>;
using TqvIntArray = std::vector<std::int32_t>;
using TqvShortArray = std::vector<std::int16_t>;


// (Sender, ABytesProceed, ATotalBytes)
using TqvProgressEvent = std::function<void(void* Sender, std::int64_t ABytesProceed, std::int64_t ATotalBytes)>;
// (Sender)
using TqvNotifyEvent = std::function<void(void* Sender)>;

// A set over an enumeration whose values are bit numbers (declaration
// order), as the flag sets of the library are.
template <typename E>
class TqvSet {
public:
  using Bits = std::uint32_t;
  constexpr TqvSet() = default;
  constexpr TqvSet(std::initializer_list<E> AItems) {
    for (E item : AItems) FBits |= Bit(item);
  }
  static constexpr TqvSet FromBits(Bits ABits) {
    TqvSet result;
    result.FBits = ABits;
    return result;
  }
  constexpr Bits ToBits() const { return FBits; }
  constexpr bool Has(E AItem) const { return (FBits & Bit(AItem)) != 0; }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr TqvSet& Include(E AItem) {
    FBits |= Bit(AItem);
    return *this;
  }
  constexpr TqvSet& Exclude(E AItem) {
    FBits &= ~Bit(AItem);
    return *this;
  }
  friend constexpr bool operator==(TqvSet A, TqvSet B) { return A.FBits == B.FBits; }
  friend constexpr TqvSet operator+(TqvSet A, TqvSet B) { return FromBits(A.FBits | B.FBits); }
  friend constexpr TqvSet operator-(TqvSet A, TqvSet B) { return FromBits(A.FBits & ~B.FBits); }
  friend constexpr TqvSet operator*(TqvSet A, TqvSet B) { return FromBits(A.FBits & B.FBits); }

private:
  static constexpr Bits Bit(E AItem) { return Bits{1} << static_cast<std::underlying_type_t<E>>(AItem); }
  Bits FBits = 0;
};

}  // namespace qv
