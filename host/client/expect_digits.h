// `analyze --expect DIGITS`: the digits a recording should hold, compared
// with the bursts found, for scripts that gate on them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dtmf.h"

namespace greetbox {

// Throws Error(kUsage) unless every character is a key the analysis
// reports: 0-9, *, #, A-D. Empty expects no burst at all.
void checkExpectedDigits(std::string_view expected);

// What differs between the bursts found and the digits expected, in words
// ("expected 999, found 989: burst 2 at 3.525 s is 8, not 9"); empty when
// they agree. The two sequences are aligned first, so one digit too many
// or too few is named as such rather than shifting every later one.
std::string digitsDifference(const std::vector<ToneBurst>& found,
                             std::string_view expected);

}  // namespace greetbox
