// The bit-string helpers with every width from 0 to 255 for a fuzzer-chosen
// value, and binary_to_int over fuzzer-chosen texts held in buffers exactly
// as long as the text, so that ASan sees a read past the digits it may take.
#include "check.h"
#include "pavi.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

char digit_of(uint32_t value, unsigned place)
{
    return place < 32 && (value >> place & 1u) ? '1' : '0';
}

// binary_to_int's value of the first `digit_count` characters, the last the
// lowest place, modulo 65,536: strtoul in base 2 of the lowest 16 places, a
// character other than '0' and '1' read there as '0' and added apart as its
// signed code less '0' times its place value.
uint16_t numeral_value(const char *text, size_t digit_count)
{
    const size_t places = std::min<size_t>(digit_count, 16);
    std::string lowest(text + digit_count - places, places);
    uint32_t others = 0;
    for (size_t i = 0; i < places; ++i) {
        if (lowest[i] != '0' && lowest[i] != '1') {
            const int digit = int(static_cast<signed char>(lowest[i])) - '0';
            others += uint32_t(digit) << (places - 1 - i);
            lowest[i] = '0';
        }
    }
    return uint16_t(std::strtoul(lowest.c_str(), nullptr, 2) + others);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    uint32_t value = in.ConsumeIntegral<uint32_t>();
    for (unsigned bits = 0; bits <= 255; ++bits) {
        std::unique_ptr<char, decltype(&std::free)> lsb(lsb_byte_to_binary(value, uint8_t(bits)),
                                                        std::free);
        std::unique_ptr<char, decltype(&std::free)> msb(msb_byte_to_binary(value, uint8_t(bits)),
                                                        std::free);
        FUZZ_CHECK(lsb && msb);
        FUZZ_CHECK(lsb.get()[bits] == '\0' && msb.get()[bits] == '\0');
        for (unsigned place = 0; place < bits; ++place) {
            FUZZ_CHECK(lsb.get()[place] == digit_of(value, place));
            FUZZ_CHECK(msb.get()[bits - 1 - place] == digit_of(value, place));
        }
        uint32_t low_bits = bits >= 16 ? 0xFFFFu : (1u << bits) - 1u;
        FUZZ_CHECK(binary_to_int(msb.get(), uint8_t(bits)) == (value & low_bits));
        FUZZ_CHECK(msb_get_bit(value, uint8_t(bits)) == (digit_of(value, bits) == '1' ? 1 : 0));
    }

    // A text of at least number_of_bits characters needs no terminator; a
    // shorter one ends at its NUL.
    auto number_of_bits = in.ConsumeIntegral<uint8_t>();
    std::vector<uint8_t> rest = in.ConsumeRemainingBytes<uint8_t>();
    size_t length = rest.size() < number_of_bits ? rest.size() + 1 : rest.size();
    std::unique_ptr<char[]> text(new char[length]);
    std::copy(rest.begin(), rest.end(), text.get());
    if (length > rest.size())
        text[rest.size()] = '\0';
    size_t digit_count = strnlen(text.get(), number_of_bits);
    FUZZ_CHECK(binary_to_int(text.get(), number_of_bits) == numeral_value(text.get(), digit_count));
    return 0;
}
