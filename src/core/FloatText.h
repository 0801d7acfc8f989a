#pragma once
// The general float text shared by the value objects and the AMF number: 15 significant digits,
// trailing zeros dropped, fixed notation for 0 and 0.0001 <= |v| < 1e15 (after rounding),
// scientific otherwise (1E15, 1.5E-7). NaN and infinities print as NAN, INF, -INF.
#include <string>

namespace zavrin {

std::string FloatToText(double value, const std::string& decimalSeparator);
// With the decimal separator of the user's locale.
std::string FloatToText(double value);

// The number text of the XML report: the general float text with the user's decimal separator,
// then every "," replaced by ".", so that the report reads the same under every locale.
std::string NumberToText(double value);

// Fixed notation with exactly two decimals ("%1.2f") and the given separator.
std::string FixedTwoDecimals(double value, const std::string& decimalSeparator);

}  // namespace zavrin
