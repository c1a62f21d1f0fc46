#include "expect_digits.h"

#include <fmt/core.h>

#include <algorithm>

#include "port.h"

namespace greetbox {

void checkExpectedDigits(std::string_view expected) {
  static constexpr std::string_view kKeys = "0123456789*#ABCD";
  for (char c : expected)
    if (kKeys.find(c) == std::string_view::npos)
      throw Error(Failure::kUsage,
                  fmt::format("--expect \"{}\": '{}' is not a key; digits are "
                              "0-9, *, # and A-D",
                              expected, c));
}

std::string digitsDifference(const std::vector<ToneBurst>& found,
                             std::string_view expected) {
  std::string heard;
  for (const ToneBurst& b : found) heard += b.digit;
  if (heard == expected) return "";

  // Edit distance between the two, then the steps of one cheapest way from
  // the expected digits to the ones heard.
  const size_t n = expected.size(), m = heard.size();
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i)
    for (size_t j = 1; j <= m; ++j)
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (expected[i - 1] != heard[j - 1])});
  std::vector<std::string> steps;
  size_t i = n, j = m;
  while (i > 0 || j > 0) {
    if (i > 0 && j > 0 &&
        d[i][j] == d[i - 1][j - 1] + (expected[i - 1] != heard[j - 1])) {
      if (expected[i - 1] != heard[j - 1])
        steps.push_back(fmt::format("burst {} at {:.3f} s is {}, not {}", j,
                                    found[j - 1].start, heard[j - 1],
                                    expected[i - 1]));
      --i, --j;
    } else if (j > 0 && d[i][j] == d[i][j - 1] + 1) {
      steps.push_back(fmt::format("burst {} at {:.3f} s ({}) was not expected",
                                  j, found[j - 1].start, heard[j - 1]));
      --j;
    } else {
      steps.push_back(
          fmt::format("expected digit {} ({}) is missing", i, expected[i - 1]));
      --i;
    }
  }
  std::reverse(steps.begin(), steps.end());
  std::string out =
      fmt::format("expected DTMF \"{}\", found \"{}\": ", expected, heard);
  for (size_t k = 0; k < steps.size(); ++k) out += (k ? "; " : "") + steps[k];
  return out;
}

}  // namespace greetbox
