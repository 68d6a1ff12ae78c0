// The sums behind one Pearson correlation, gathered in one pass over the common reflections.
//
// The sums are taken of centred values (each crystal's values less the mean of its own list),
// so that the one-pass form sxx - sx * sx / n does not lose the variance to cancellation when
// the values are large against their spread. Zero variance is decided on the values as given,
// by their smallest and largest, which is exact, not by a sum that rounding may leave a little
// above or below zero.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace brindle::settings {

struct PairSums {
  std::uint64_t n = 0;
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  double x_min = std::numeric_limits<double>::infinity(), x_max = -std::numeric_limits<double>::infinity();
  double y_min = std::numeric_limits<double>::infinity(), y_max = -std::numeric_limits<double>::infinity();

  // One common reflection: x and y as given, xc and yc centred.
  void add(double x, double y, double xc, double yc) {
    ++n;
    sx += xc;
    sy += yc;
    sxx += xc * xc;
    syy += yc * yc;
    sxy += xc * yc;
    x_min = std::min(x_min, x);
    x_max = std::max(x_max, x);
    y_min = std::min(y_min, y);
    y_max = std::max(y_max, y);
  }

  // add() when `present` is 1, nothing when it is 0, without a branch; the values must be finite.
  void add_if(std::uint64_t present, double x, double y, double xc, double yc) {
    const auto w = static_cast<double>(present);
    n += present;
    sx += w * xc;
    sy += w * yc;
    sxx += w * xc * xc;
    syy += w * yc * yc;
    sxy += w * xc * yc;
    constexpr double inf = std::numeric_limits<double>::infinity();
    x_min = std::min(x_min, present ? x : inf);
    x_max = std::max(x_max, present ? x : -inf);
    y_min = std::min(y_min, present ? y : inf);
    y_max = std::max(y_max, present ? y : -inf);
  }

  // The correlation coefficient: 0 when either side's values are all equal (or when rounding
  // leaves no positive variance), otherwise within [-1, 1]. Needs n >= 1.
  double correlation() const {
    if (x_min == x_max || y_min == y_max) return 0.0;
    const auto count = static_cast<double>(n);
    const double vx = sxx - sx * sx / count;
    const double vy = syy - sy * sy / count;
    if (!(vx > 0.0) || !(vy > 0.0)) return 0.0;
    const double r = (sxy - sx * sy / count) / std::sqrt(vx * vy);
    return std::clamp(r, -1.0, 1.0);
  }
};

}  // namespace brindle::settings
