/*
 * Checks the library's conversions between integers and binary text, and its single-bit query,
 * mostly from tables of cases. Each text row is spelled in both bit orders, and each numeral row
 * is read back into 16 bits. The rows concentrate on the edges: widths of zero, widths beyond the
 * value's own, texts shorter or longer than the width, and characters that are not binary digits.
 */
#include "pavi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

std::string take(char *text)
{
    // Takes ownership before the text is copied, so the C allocation is freed on every way out;
    // free accepts null.
    std::unique_ptr<char, decltype(&std::free)> owned(text, std::free);
    return text ? std::string(text) : std::string("(null)");
}

struct text_case {
    uint32_t byte;
    uint8_t bits;
    const char *lsb_first;
    const char *msb_first;
};

void PrintTo(const text_case &value, std::ostream *out)
{
    *out << value.byte << " in " << int(value.bits) << " bits";
}

class BitTexts : public testing::TestWithParam<text_case> {};

TEST_P(BitTexts, SpellTheLowBitsInBothOrders)
{
    EXPECT_EQ(take(lsb_byte_to_binary(GetParam().byte, GetParam().bits)), GetParam().lsb_first);
    EXPECT_EQ(take(msb_byte_to_binary(GetParam().byte, GetParam().bits)), GetParam().msb_first);
}

const std::string ones_32(32, '1');

// A width below the value's length keeps the low bits: 6 is 110, and 2 bits leave 10. Beyond 32
// bits the extra places are zeros on the high side, last in one order and first in the other.
INSTANTIATE_TEST_SUITE_P(
    Bits, BitTexts,
    testing::Values(text_case{1, 4, "1000", "0001"}, text_case{5, 8, "10100000", "00000101"},
                    text_case{0xFF, 0, "", ""},
                    text_case{0x80000001u, 32, "10000000000000000000000000000001",
                              "10000000000000000000000000000001"},
                    text_case{6, 2, "01", "10"},
                    text_case{0xFFFFFFFFu, 40, "1111111111111111111111111111111100000000",
                              "0000000011111111111111111111111111111111"}));

TEST(Bits, WidestTextIsAllocatedWhole)
{
    // 255 is the largest width a uint8_t can hold: 255 - 32 = 223 leading zeros, then the 32 ones.
    std::string text = take(msb_byte_to_binary(0xFFFFFFFFu, 255));
    EXPECT_EQ(text, std::string(223, '0') + ones_32);
}

struct numeral_case {
    const char *text;
    uint8_t bits;
    uint16_t value;
};

void PrintTo(const numeral_case &value, std::ostream *out)
{
    *out << '"' << value.text << "\" in " << int(value.bits) << " bits";
}

class Numerals : public testing::TestWithParam<numeral_case> {};

TEST_P(Numerals, ReadTheLastCharacterAsTheLowestPlace)
{
    EXPECT_EQ(binary_to_int(GetParam().text, GetParam().bits), GetParam().value);
}

// The result keeps 16 bits: seventeen ones are 131071, which leaves 65535, and a one before
// sixteen zeros is 65536, which leaves 0. In the same way -49 becomes 65536 - 49 = 65487.
INSTANTIATE_TEST_SUITE_P(
    Bits, Numerals,
    testing::Values(numeral_case{"0001", 4, 1}, numeral_case{"1000", 4, 8},
                    numeral_case{"1111", 0, 0}, numeral_case{"11111111111111111", 17, 65535},
                    numeral_case{"10000000000000000", 17, 0},
                    numeral_case{"11110000", 4, 15}, // reads only the first four
                    numeral_case{"101", 8, 5},       // a shorter text is the numeral it holds
                    numeral_case{"", 8, 0},
                    numeral_case{"12", 2, 4},       // not validated: '2' counts twice
                    numeral_case{"\xff", 1, 65487}, // a signed code: -1 - '0' = -49
                    numeral_case{"1000000000000000000000000000000000000101", 40, 5}));

TEST(Bits, BitTestCountsFromTheLeastSignificant)
{
    EXPECT_EQ(msb_get_bit(0x80000000u, 31), 1);
    EXPECT_EQ(msb_get_bit(6, 0), 0);
    EXPECT_EQ(msb_get_bit(6, 1), 1);
    EXPECT_EQ(msb_get_bit(6, 2), 1);
    // Positions past bit 31 read as 0, where a plain shift of a 32-bit value by that much would be
    // undefined.
    EXPECT_EQ(msb_get_bit(0xFFFFFFFFu, 32), 0);
    EXPECT_EQ(msb_get_bit(0xFFFFFFFFu, 255), 0);
}

} // namespace
