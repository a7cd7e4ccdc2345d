// How the window's parts write sizes and times, so the sample, the
// client's panes and its queue read alike.
#pragma once

#include <QString>

#include <cstdint>

#include "base/qvDateTime.h"

namespace qv {

// Binary units with one decimal, as portulan-ftp's progress line shows
// sizes: "512 B", "3.2 MiB".
QString SizeText(std::int64_t ABytes);

// "YYYY-MM-DD hh:mm:ss" of a day count as it stands; "unknown" for 0.
QString DateTimeText(TqvDateTime AValue);

}  // namespace qv
