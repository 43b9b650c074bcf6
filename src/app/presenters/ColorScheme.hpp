#pragma once
// The colour scheme a window is drawn in. Every palette value and control choice is a function of it.
namespace zerva {

enum class ColorScheme { light, dark };

inline ColorScheme schemeFor(bool dark) { return dark ? ColorScheme::dark : ColorScheme::light; }

} // namespace zerva
