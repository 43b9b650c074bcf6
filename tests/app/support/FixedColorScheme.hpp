#pragma once
// A system colour scheme that the test sets.
#include "app/services/SystemColorScheme.hpp"

namespace zerva::test {

class FixedColorScheme : public SystemColorScheme {
public:
    ColorScheme scheme() const override { return scheme_; }
    void set(ColorScheme scheme) {
        scheme_ = scheme;
        emit schemeChanged();
    }

private:
    ColorScheme scheme_ = ColorScheme::light;
};

} // namespace zerva::test
