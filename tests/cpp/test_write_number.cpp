// Number rendering of the stream file: exact fixed digits, ties to even, signs, NaN, widths.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "write/fixed_number.h"

namespace brindle::write {
namespace {

// The float path for the precisions the chunk uses.
std::string render_float(float value, int width, int precision, Sign sign) {
  // The float version of put_fixed takes its precision as a template argument, so the run-time
  // value has to be mapped to one instantiation each. The buffer has room to spare: the largest
  // float has 39 integer digits, which with sign, point and seven decimals makes 48 characters.
  char buf[128];
  char* end = nullptr;
  switch (precision) {
    case 1: end = put_fixed<1>(buf, value, width, sign); break;
    case 2: end = put_fixed<2>(buf, value, width, sign); break;
    case 3: end = put_fixed<3>(buf, value, width, sign); break;
    case 4: end = put_fixed<4>(buf, value, width, sign); break;
    case 5: end = put_fixed<5>(buf, value, width, sign); break;
    case 6: end = put_fixed<6>(buf, value, width, sign); break;
    case 7: end = put_fixed<7>(buf, value, width, sign); break;
    // ADD_FAILURE does not leave the function, so the return is needed to keep the null end
    // pointer from being used below.
    default: ADD_FAILURE() << "precision " << precision; return {};
  }
  // The returned pointer is one past the last character written, so the text is taken by range and
  // needs no terminator.
  return std::string(buf, end);
}

// The double version takes the precision at run time, so it also serves 0 and 9, which
// render_float does not offer. The buffer is sized for nine decimals, the highest precision used
// in these tests; raise it together with any larger case.
std::string render_double(double value, int width, int precision, Sign sign) {
  char buf[fixed_max_chars(9) + 64];
  return std::string(buf, put_fixed(buf, value, width, precision, sign));
}

// One expected text for both paths: the value is a float, and widening it to double is exact, so
// render_float and render_double must agree.
struct FixedCase {
  float value;
  int width;
  int precision;
  Sign sign;
  const char* expected;
};

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

// Rounding looks at the exact binary value. 0.125f is a true tie between 0.12 and 0.13 and goes to
// the even 2, whereas 0.05f is stored slightly above 0.05 and so becomes 0.1. The width counts the
// sign and the point: -1.5 at width 6 gets two spaces, and -100.0 fills it exactly.
const FixedCase fixed_cases[] = {
    // Exact ties round to the even digit.
    {0.125f, 0, 2, Sign::minus_only, "0.12"},
    {0.375f, 0, 2, Sign::minus_only, "0.38"},
    {0.25f, 0, 1, Sign::minus_only, "0.2"},
    {0.75f, 0, 1, Sign::minus_only, "0.8"},
    {-0.625f, 0, 2, Sign::minus_only, "-0.62"},
    {1048576.125f, 0, 2, Sign::minus_only, "1048576.12"},
    {1048576.375f, 0, 2, Sign::minus_only, "1048576.38"},
    // Not ties: the binary value lies just off the halfway point.
    {0.05f, 0, 1, Sign::minus_only, "0.1"},
    {2.675f, 0, 2, Sign::minus_only, "2.67"},
    {0.015f, 0, 2, Sign::minus_only, "0.01"},
    // Negative zero and negatives that round to zero keep their "-".
    {-0.0f, 0, 2, Sign::minus_only, "-0.00"},
    {-0.001f, 0, 2, Sign::minus_only, "-0.00"},
    {-0.001f, 10, 2, Sign::minus_only, "     -0.00"},
    {0.0f, 0, 6, Sign::minus_only, "0.000000"},
    {-std::numeric_limits<float>::denorm_min(), 0, 7, Sign::minus_only, "-0.0000000"},
    {std::numeric_limits<float>::denorm_min(), 0, 7, Sign::minus_only, "0.0000000"},
    {0.004999999f, 0, 2, Sign::minus_only, "0.00"},
    {0.005000001f, 0, 2, Sign::minus_only, "0.01"},
    // Rounding carries into the integer digits.
    {9.999f, 0, 2, Sign::minus_only, "10.00"},
    {-99.99999f, 6, 1, Sign::minus_only, "-100.0"},
    // NaN of either sign is "nan", padded like a number.
    {nan_f, 10, 2, Sign::minus_only, "       nan"},
    {-nan_f, 10, 2, Sign::minus_only, "       nan"},
    {nan_f, 0, 6, Sign::minus_only, "nan"},
    {nan_f, 7, 1, Sign::minus_only, "    nan"},
    {nan_f, 0, 7, Sign::always, "+nan"},
    {-nan_f, 0, 7, Sign::always, "+nan"},
    // Infinities.
    {inf_f, 10, 2, Sign::minus_only, "       inf"},
    {-inf_f, 10, 2, Sign::minus_only, "      -inf"},
    {inf_f, 0, 7, Sign::always, "+inf"},
    {-inf_f, 0, 7, Sign::always, "-inf"},
    // Widths pad on the left and never cut.
    {1.5f, 10, 2, Sign::minus_only, "      1.50"},
    {-1.5f, 6, 1, Sign::minus_only, "  -1.5"},
    {1234567.0f, 10, 2, Sign::minus_only, "1234567.00"},
    {100000000.0f, 10, 2, Sign::minus_only, "100000000.00"},
    {-100000000.0f, 10, 2, Sign::minus_only, "-100000000.00"},
    {123456.0f, 6, 1, Sign::minus_only, "123456.0"},
    // Values beyond the integer path print all their exact digits.
    {1.0e30f, 0, 2, Sign::minus_only, "1000000015047466219876688855040.00"},
    {std::numeric_limits<float>::max(), 0, 1, Sign::minus_only,
     "340282346638528859811704183484516925440.0"},
    {-3.0e13f, 0, 7, Sign::minus_only, "-30000000532480.0000000"},
    // Axis components always carry a sign.
    {0.0f, 0, 7, Sign::always, "+0.0000000"},
    {-0.0f, 0, 7, Sign::always, "-0.0000000"},
    {0.1f, 0, 7, Sign::always, "+0.1000000"},
    {-0.2f, 0, 7, Sign::always, "-0.2000000"},
    {1.0f, 12, 7, Sign::always, "  +1.0000000"},
};

TEST(WriteNumber, FixedTable) {
  for (const FixedCase& c : fixed_cases) {
    // Names the case in a failure of either comparison, as the loop alone would not show which row
    // failed.
    SCOPED_TRACE(testing::Message() << "expected " << c.expected);
    EXPECT_EQ(render_float(c.value, c.width, c.precision, c.sign), c.expected);
    EXPECT_EQ(render_double(static_cast<double>(c.value), c.width, c.precision, c.sign),
              c.expected);
  }
}

// The resolution quotient is a double and may exceed the float range.
TEST(WriteNumber, Doubles) {
  struct Case {
    double value;
    int precision;
    Sign sign;
    std::string expected;
  };
  // 7.1e45 is past the largest float, about 3.4e38, and prints the exact digits of the nearest
  // double, not zeros after the 71. With precision 0 there is no decimal point, and ties still go
  // to even: 2.5 gives 2, 3.5 gives 4. A positive value that rounds to zero keeps its "+" under
  // Sign::always.
  const Case cases[] = {
      {7.1e45, 2, Sign::minus_only, "7100000000000000230175847205434319522112733184.00"},
      {std::numeric_limits<double>::max(), 9, Sign::always,
       "+17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955"
       "863276687817154045895351438246423432132688946418276846754670353751698604991057655128207624"
       "549009038932894407586850845513394230458323690322294816580855933212334827479782620414472316"
       "8738177180919299881250404026184124858368.000000000"},
      {5.0, 2, Sign::minus_only, "5.00"},
      {0.125, 2, Sign::minus_only, "0.12"},
      {2.5, 0, Sign::minus_only, "2"},
      {3.5, 0, Sign::minus_only, "4"},
      {-0.0, 2, Sign::minus_only, "-0.00"},
      {1e-300, 2, Sign::always, "+0.00"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(render_double(c.value, 0, c.precision, c.sign), c.expected);
}

// Against the C library's correctly rounded printf on random bit patterns (every exponent),
// values of the usual magnitudes, and exact ties at each precision.
TEST(WriteNumber, MatchesPrintf) {
  // The fixed seed makes a mismatch come back on the next run.
  std::mt19937 rng(20240611);
  // Without arguments the range is 0 to the largest 32-bit value, so infinities, NaNs and
  // subnormals can turn up as well.
  std::uniform_int_distribution<std::uint32_t> bits;
  std::uniform_real_distribution<float> usual(-20000.0f, 20000.0f);
  std::uniform_int_distribution<int> width_of(0, 12), precision_of(1, 7), kind_of(0, 2);
  // Keeps 2m + 1 at or below 2^21 + 1, which a float holds exactly. Dividing by a power of two is
  // exact too, so the ties stay true ties. For m = 0 and precision 2 the value is 1 / 8 = 0.125,
  // halfway between 0.12 and 0.13.
  std::uniform_int_distribution<std::uint32_t> odd_of(0, 1u << 20);
  // Mismatches are collected so that a broken path gives one report instead of up to 150000
  // failures.
  std::vector<std::string> mismatches;
  for (int n = 0; n < 150000; ++n) {
    const int precision = precision_of(rng);
    float value;
    switch (kind_of(rng)) {
      case 0: value = std::bit_cast<float>(bits(rng)); break;
      case 1: value = usual(rng); break;
      default:
        // (2m + 1) / 2^(p + 1) lies exactly halfway between two p-decimal values.
        value = static_cast<float>(2 * odd_of(rng) + 1) / static_cast<float>(2 << precision);
        // The parity of n picks the sign, so ties are tested on both sides of zero.
        if (n % 2 != 0) value = -value;
        break;
    }
    if (std::isnan(value)) continue;  // printf spells the sign of a NaN
    const int width = width_of(rng);
    const Sign sign = (n % 3 == 0) ? Sign::always : Sign::minus_only;
    char expected[512];
    // Each "*" takes its number from the arguments, width first and then precision. The "+" flag
    // matches Sign::always by printing a sign on positive values too.
    std::snprintf(expected, sizeof expected, sign == Sign::always ? "%+*.*f" : "%*.*f", width,
                  precision, static_cast<double>(value));
    const std::string from_float = render_float(value, width, precision, sign);
    const std::string from_double =
        render_double(static_cast<double>(value), width, precision, sign);
    // The value is reported as its bit pattern, from which the exact float can be rebuilt.
    if (from_float != expected || from_double != expected)
      mismatches.push_back(std::to_string(std::bit_cast<std::uint32_t>(value)) + " width " +
                           std::to_string(width) + " precision " + std::to_string(precision) +
                           ": float path " + from_float + ", double path " + from_double +
                           ", printf " + expected);
  }
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " mismatches, first: "
                                  << mismatches.front();
}

TEST(WriteNumber, Integers) {
  struct Case {
    std::int64_t value;
    int width;
    const char* expected;
  };
  // The width is a minimum that includes the sign: -999 fills four places, and -1000 prints all
  // five characters. The smallest 64-bit value has no positive counterpart in its type, so it
  // catches rendering that simply negates.
  const Case cases[] = {
      {0, 4, "   0"},          {5, 4, "   5"},         {-5, 4, "  -5"},
      {-1, 4, "  -1"},         {99, 4, "  99"},        {100, 4, " 100"},
      {-100, 4, "-100"},       {9999, 4, "9999"},      {-999, 4, "-999"},
      {-1000, 4, "-1000"},     {10000, 4, "10000"},    {-32768, 4, "-32768"},
      {32767, 4, "32767"},     {12, 0, "12"},          {-7, 8, "      -7"},
      {1234, 10, "      1234"}, {-2147483648LL, 0, "-2147483648"},
      {std::numeric_limits<std::int64_t>::min(), 0, "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    char buf[64];
    EXPECT_EQ(std::string(buf, put_int(buf, c.value, c.width)), c.expected);
    // put_short takes 16 bits, so only values that survive the cast are tried, both limits
    // included, and they must give the same text as put_int.
    if (c.value >= -32768 && c.value <= 32767) {
      EXPECT_EQ(std::string(buf, put_short(buf, static_cast<std::int16_t>(c.value), c.width)),
                c.expected);
    }
  }
}

}  // namespace
}  // namespace brindle::write
