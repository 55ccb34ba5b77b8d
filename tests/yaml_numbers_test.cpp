/*
 * Table-driven checks of how text is read as a 32-bit integer through an integer reader and a
 * float reader. Each table row holds a text and the result expected from both readers, and a
 * shared runner calls both and compares the results as strings. No text in the tables matches both
 * forms, so a reader that starts accepting the other's spellings fails here.
 */
#include "internal/config/yaml_numbers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using config::Int32Form;
using config::NumberError;
using config::parseFloat;
using config::parseInteger;

// An empty optional means the text is not spelled in that form at all; the two errors below mean
// the spelling matched but gives no 32-bit value.
const Int32Form kNotThisForm = std::nullopt;
const Int32Form kOutOfRange = std::unexpected(NumberError::OutOfRange);
const Int32Form kNotANumber = std::unexpected(NumberError::NotANumber);

// The outer optional has to be tested before the inner expected is read. Each outcome gets its own
// string, so comparing descriptions compares results and a failure prints readable text.
std::string describe(const Int32Form& form) {
  if (!form) return "not this form";
  if (*form) return std::to_string(**form);
  return form->error() == NumberError::OutOfRange ? "out of range" : "not a number";
}

/// What each reader makes of one text: the decoder tries the integer forms
/// first and the float forms after them.
struct NumberCase {
  const char* text;
  Int32Form integer;
  Int32Form floating;
};

void runNumberCases(const std::vector<NumberCase>& cases) {
  for (const NumberCase& c : cases) {
    // All rows share the two expectations below, so the trace is what tells which text failed.
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(describe(parseInteger(c.text)), describe(c.integer));
    EXPECT_EQ(describe(parseFloat(c.text)), describe(c.floating));
  }
}

// A leading 0 selects octal: 04222 is 4*512 + 2*64 + 2*8 + 2 = 2194. Underscores are skipped, even
// doubled, trailing or right after the prefix.
TEST(YamlNumbersTest, IntegerFormsByBaseSignAndUnderscores) {
  runNumberCases({
      {"4222", 4222, kNotThisForm},
      {"+4222", 4222, kNotThisForm},
      {"-1", -1, kNotThisForm},
      {"0", 0, kNotThisForm},
      {"4_222", 4222, kNotThisForm},
      {"1__0", 10, kNotThisForm},
      {"1_", 1, kNotThisForm},
      {"0x108E", 4238, kNotThisForm},
      {"0x10_8e", 4238, kNotThisForm},
      {"0x_1", 1, kNotThisForm},
      {"0b1000001111110", 4222, kNotThisForm},
      {"04222", 2194, kNotThisForm},
      {"0_1", 1, kNotThisForm},
      {"-0x10", -16, kNotThisForm},
      {"2147483647", 2147483647, kNotThisForm},
      {"-2147483648", INT32_MIN, kNotThisForm},
      {"-0x80000000", INT32_MIN, kNotThisForm},
  });
}

// The sign counts towards the range: 0x80000000 is one too large, while -0x80000000 above is
// exactly INT32_MIN. The last two texts would not fit in 64 bits either.
TEST(YamlNumbersTest, IntegersBeyond32BitsAreOutOfRange) {
  runNumberCases({
      {"2147483648", kOutOfRange, kNotThisForm},
      {"-2147483649", kOutOfRange, kNotThisForm},
      {"0x80000000", kOutOfRange, kNotThisForm},
      {"99999999999999999999", kOutOfRange, kNotThisForm},
      {"0xFFFFFFFFFFFFFFFFFFFFFFFF", kOutOfRange, kNotThisForm},
  });
}

// The cut goes towards zero, so -4222.9 gives -4222. Range applies to the result: 1.5e-400 becomes
// 0, but 1.0e400 is out of range.
TEST(YamlNumbersTest, FloatFormsAreCutToTheirWholePart) {
  runNumberCases({
      {"4222.9", kNotThisForm, 4222},
      {"-4222.9", kNotThisForm, -4222},
      {"4.2229e+3", kNotThisForm, 4222},
      {"1.0E+3", kNotThisForm, 1000},
      {"1.", kNotThisForm, 1},
      {".5", kNotThisForm, 0},
      {"-0.5", kNotThisForm, 0},
      {"08.5", kNotThisForm, 8},
      {"1.5e-400", kNotThisForm, 0},
      {"2147483648.5", kNotThisForm, kOutOfRange},
      {"1.0e400", kNotThisForm, kOutOfRange},
      {".inf", kNotThisForm, kOutOfRange},
      {"-.inf", kNotThisForm, kOutOfRange},
      {".nan", kNotThisForm, kNotANumber},
      {".NaN", kNotThisForm, kNotANumber},
  });
}

// The whole text must match, so spaces and trailing words rule it out. 09 has a non-octal digit
// and 1e3 lacks the point that makes 1.0E+3 a float.
TEST(YamlNumbersTest, OtherTextsAreNoNumberForm) {
  runNumberCases({
      {"", kNotThisForm, kNotThisForm},
      {"+", kNotThisForm, kNotThisForm},
      {"abc", kNotThisForm, kNotThisForm},
      {"true", kNotThisForm, kNotThisForm},
      {"09", kNotThisForm, kNotThisForm},
      {"0x", kNotThisForm, kNotThisForm},
      {"0b", kNotThisForm, kNotThisForm},
      {"0b102", kNotThisForm, kNotThisForm},
      {"0o17", kNotThisForm, kNotThisForm},
      {"4222 tcp", kNotThisForm, kNotThisForm},
      {" 1", kNotThisForm, kNotThisForm},
      {"1,000", kNotThisForm, kNotThisForm},
      {"1e3", kNotThisForm, kNotThisForm},
      {"1.5e", kNotThisForm, kNotThisForm},
      {"1.2.3", kNotThisForm, kNotThisForm},
      {"_1.0", kNotThisForm, kNotThisForm},
      {".", kNotThisForm, kNotThisForm},
  });
}

}  // namespace
