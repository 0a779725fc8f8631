/*
 * Reads the numbers, times and volumes typed on the command line and words the messages that
 * answer them. parse_time and parse_volume strip their own notation and leave the plain number to
 * parse_number, which checks the spelling first and converts after. Text that does not parse comes
 * back as an empty optional with nothing printed, so the caller words the complaint. Limits such
 * as the loudest volume are not applied here.
 */
#include "options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

int usage_error(const std::string &message)
{
    std::fprintf(stderr, "pavi: %s\nRun 'pavi --help' for more information.\n", message.c_str());
    return 2;
}

namespace {

// Digits, with a sign, a point and an exponent as a decimal number may have them: not the
// hexadecimal numbers, infinities and NaNs that strtod takes too.
bool is_decimal(const std::string &text)
{
    size_t i = 0;
    auto digits = [&] {
        const size_t first = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            ++i;
        return i - first;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    // Digits on both sides of the point count together, so "5." and ".5" pass while "." and "+" do
    // not.
    size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0)
        return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (digits() == 0)
            return false;
    }
    return i == text.size();
}

} // namespace

std::optional<double> parse_number(const std::string &text)
{
    if (!is_decimal(text))
        return std::nullopt;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    const double value = std::strtod(text.c_str(), nullptr);
    if (errno == ERANGE || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::string option_without_value(const std::vector<std::string> &arguments)
{
    // The first "=" must also be the last character: "--name=a=" has the value "a=" and is passed
    // over.
    for (size_t i = 2; i < arguments.size() && arguments[i] != "--"; ++i)
        if (arguments[i].starts_with("--") && arguments[i].ends_with("=") &&
            arguments[i].find('=') == arguments[i].size() - 1)
            return arguments[i].substr(0, arguments[i].size() - 1);
    return "";
}

namespace {

// Digits only, as a field of a clock time.
std::optional<double> whole_field(const std::string &text)
{
    // Nine digits at most keep std::stod far from overflow, which it would throw on.
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
    return std::stod(text);
}

} // namespace

std::optional<double> parse_time(const std::string &text)
{
    const size_t last_colon = text.rfind(':');
    if (last_colon == std::string::npos)
        return parse_number(text);
    // mm:ss[.t] or h:mm:ss[.t]: seconds (and minutes after hours) below 60.
    const std::string seconds_text = text.substr(last_colon + 1);
    // parse_number takes a sign, so without this "1:-5" would pass as 55 seconds.
    if (seconds_text.empty() || !std::isdigit(static_cast<unsigned char>(seconds_text[0])))
        return std::nullopt;
    const std::optional<double> seconds = parse_number(seconds_text);
    if (!seconds || *seconds >= 60.0)
        return std::nullopt;
    const std::string before = text.substr(0, last_colon);
    const size_t first_colon = before.find(':');
    std::optional<double> hours = 0.0;
    std::optional<double> minutes;
    // Without hours the minutes have no upper limit: "90:00" is 5400 seconds.
    if (first_colon == std::string::npos) {
        minutes = whole_field(before);
    } else {
        hours = whole_field(before.substr(0, first_colon));
        // A third colon stays in this text, and whole_field refuses it.
        minutes = whole_field(before.substr(first_colon + 1));
        if (minutes && *minutes >= 60.0)
            return std::nullopt;
    }
    if (!hours || !minutes)
        return std::nullopt;
    // "1:02:03.5" gives 3600 + 120 + 3.5 = 3723.5.
    return *hours * 3600.0 + *minutes * 60.0 + *seconds;
}

std::optional<double> parse_volume(const std::string &text)
{
    std::string number = text;
    const bool decibels = number.size() > 2 && (number.ends_with("dB") || number.ends_with("db") ||
                                                number.ends_with("DB"));
    if (decibels) {
        number.resize(number.size() - 2);
        while (!number.empty() && number.back() == ' ')
            number.pop_back();
        if (!number.empty() && number[0] == '+')
            number.erase(0, 1);
    }
    const std::optional<double> value = parse_number(number);
    if (!value)
        return std::nullopt;
    // Decibels of amplitude, hence 20: "-6dB" gives about 0.501.
    return decibels ? std::pow(10.0, *value / 20.0) : *value;
}

std::string seconds_text(double seconds)
{
    // The tolerance is in tenths, so half a millisecond: 2.0004 prints as "2.0 s", 1.234 as "1.234
    // s".
    const bool tenths = std::fabs(seconds * 10.0 - std::round(seconds * 10.0)) < 0.005;
    char text[32];
    std::snprintf(text, sizeof text, tenths ? "%.1f s" : "%.3f s", seconds);
    return text;
}

std::string frequency_range(double rate)
{
    char text[96];
    std::snprintf(text, sizeof text, "--freq must be above 0 and below half the rate, %g Hz",
                  rate / 2.0);
    return text;
}
