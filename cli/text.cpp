/*
 * Turns text into forms fit for a terminal or for JSON, and looks after the standard streams.
 * follow_locale sets one shared flag, which glyph and shown_name read; until it runs, both keep to
 * ASCII. json_string ignores that flag and checks its input as UTF-8 in any locale, with the same
 * validator that shown_name uses. The last two functions report failed writes to standard output
 * and fill standard descriptors that are closed.
 */
#include "text.h"

#include <fcntl.h>
#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

bool utf8_locale = false;

// The length of the UTF-8 sequence at the start of `text` (`left` bytes), or
// 0 when it is not a valid one (overlong, a surrogate, past U+10FFFF, cut).
size_t utf8_length(const unsigned char *text, size_t left)
{
    const unsigned char lead = text[0];
    size_t length = lead < 0x80           ? 1
                    : (lead >> 5) == 0x6  ? 2
                    : (lead >> 4) == 0xE  ? 3
                    : (lead >> 3) == 0x1E ? 4
                                          : 0;
    if (length == 0 || length > left)
        return 0;
    // The mask drops the length marker from the lead byte: E2 82 AC has length 3, so E2 & 0F gives
    // 2, and the two following bytes bring it to 20AC.
    uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (text[i] & 0x3F);
    }
    // Smallest code that needs each length, indexed by length: C0 80 decodes to 0, below 0x80, and
    // is refused as overlong.
    constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

void follow_locale()
{
    std::setlocale(LC_CTYPE, "");
    utf8_locale = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    // Numbers are still read and written with a full stop.
    std::setlocale(LC_NUMERIC, "C");
}

const char *glyph(const char *utf8, const char *ascii) { return utf8_locale ? utf8 : ascii; }

std::string shown_name(const std::string &name)
{
    std::string shown;
    const auto *bytes = reinterpret_cast<const unsigned char *>(name.data());
    for (size_t i = 0; i < name.size();) {
        // Outside a UTF-8 locale every byte from 0x80 up gets length 0, so C3 A9 is shown as
        // \xC3\xA9.
        const size_t length = bytes[i] < 0x80 ? 1
                              : utf8_locale   ? utf8_length(bytes + i, name.size() - i)
                                              : 0;
        if (length == 0 || bytes[i] < 0x20 || bytes[i] == 0x7F ||
            (length == 2 && bytes[i] == 0xC2 && bytes[i + 1] < 0xA0)) {
            // A C0 or C1 control, or a byte that is not a character here.
            for (size_t k = 0; k < (length ? length : 1); ++k) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\x%02X", bytes[i + k]);
                shown += escape;
            }
            i += length ? length : 1;
            continue;
        }
        shown.append(name, i, length);
        i += length;
    }
    return shown;
}

std::string json_string(const std::string &text)
{
    std::string quoted = "\"";
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = bytes[i];
        const size_t length = utf8_length(bytes + i, text.size() - i);
        // A bad byte is replaced alone and the scan resumes at the next one, so valid characters
        // after it survive.
        if (length == 0) {
            quoted += "\uFFFD";
            ++i;
        } else if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += char(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            quoted += escape;
            ++i;
        } else {
            quoted.append(text, i, length);
            i += length;
        }
    }
    return quoted + "\"";
}

bool flush_output()
{
    static bool said = false;
    // The stream's error flag stays set, so a write that failed earlier counts even if this flush
    // succeeds.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return true;
    const int error = errno;
    if (!said)
        std::fprintf(stderr, "pavi: cannot write: %s\n", std::strerror(error));
    said = true;
    return false;
}

void hold_closed_standard_descriptors()
{
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // Opened in the direction opposite to its use: the number is taken, so no later file can
        // land on it, yet reading or writing still fails as on a closed descriptor.
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        // open gives the lowest free number, often fd itself, which must then stay open.
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}
