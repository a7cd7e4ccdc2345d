// Shared basic types: dynamic arrays and the progress event.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace qv {

using TqvByteArray = std::vector<std::uint8_t>;
using TqvIntArray = std::vector<std::int32_t>;
using TqvShortArray = std::vector<std::int16_t>;


// (Sender, ABytesProceed, ATotalBytes)
using TqvProgressEvent = std::function<void(void* Sender, std::int64_t ABytesProceed, std::int64_t ATotalBytes)>;
// (Sender)
using TqvNotifyEvent = std::function<void(void* Sender)>;

}  // namespace qv
