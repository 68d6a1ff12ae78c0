// The general fixed-notation routine behind put_fixed: any double, NaN and infinities included.
#include "write/fixed_number.h"

#include <cmath>

#include "work_error.h"

namespace brindle::write {

char* put_fixed(char* out, double value, int width, int precision, Sign sign) {
  constexpr int max_precision = 9;
  if (precision < 0 || precision > max_precision)
    internal_failure("put_fixed: precision outside 0 to 9");
  char text[fixed_max_chars(max_precision)];
  char* p = text;
  if (std::isnan(value)) {
    // The sign bit of a NaN is not shown: "nan", or "+nan" where signs are always written.
    if (sign == Sign::always) *p++ = '+';
    std::memcpy(p, "nan", 3);
    p += 3;
    return detail::put_padded(out, text, p, width);
  }
  if (std::signbit(value)) {
    *p++ = '-';
    value = -value;
  } else if (sign == Sign::always) {
    *p++ = '+';
  }
  if (std::isinf(value)) {
    std::memcpy(p, "inf", 3);
    p += 3;
  } else {
    // to_chars gives the exact value rounded to `precision` places, ties to even.
    p = std::to_chars(p, text + sizeof text, value, std::chars_format::fixed, precision).ptr;
  }
  return detail::put_padded(out, text, p, width);
}

}  // namespace brindle::write
