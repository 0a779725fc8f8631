// pavi's playlist parser (cli/playlist.cpp) on any text, as M3U or as PLS by
// the first byte: the entries are those a model written out here gives, and
// each holds together (a location neither empty nor spread over lines, nor
// with spaces or tabs around it); the URL test agrees with its model.
#include "check.h"
#include "playlist.h"

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Only spaces and tabs are taken off, so a CR or another control byte at an end stays.
std::string model_trim(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string model_lower(std::string text)
{
    // Only ASCII letters change, whatever the locale, so bytes of UTF-8 sequences pass untouched.
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c + ('a' - 'A'));
    return text;
}

// The lines of the text, trimmed, the byte order mark and each line's CR
// taken off.
std::vector<std::string> model_lines(std::string text)
{
    // Done before the split, so a mark at the start of a later line stays part of that line.
    if (text.rfind("\xef\xbb\xbf", 0) == 0)
        text.erase(0, 3);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // One CR goes, and before the trim: the trim stops at a CR, so "a \r" would otherwise keep
        // both its blank and its CR.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(model_trim(line));
    }
    return lines;
}

// A title waits for the next location line and is used once; blank lines and other # lines in
// between leave it standing.
std::vector<list_entry> model_m3u(const std::string &text)
{
    std::vector<list_entry> entries;
    std::string title;
    for (const std::string &line : model_lines(text)) {
        if (line.empty())
            continue;
        if (line[0] != '#') {
            entries.push_back({line, title});
            title = "";
        } else if (model_lower(line.substr(0, 8)) == "#extinf:") {
            // The first comma ends the length, so "#EXTINF:9,A, B" gives "A, B". Without a comma
            // an earlier waiting title is cleared.
            const size_t comma = line.find(',');
            title = comma == std::string::npos ? "" : model_trim(line.substr(comma + 1));
        }
    }
    return entries;
}

// The number after `name` in a key of 1 to 9 digits after it; -1 otherwise.
long long model_number(const std::string &key, const std::string &name)
{
    // A key shorter than the name fails here, which keeps the substr below from starting past the
    // key's end and throwing.
    if (model_lower(key.substr(0, name.size())) != name)
        return -1;
    const std::string digits = key.substr(name.size());
    // Nine digits at most keep std::stoll within range: "file12" gives 12, while "file" and
    // "file-1" give -1.
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoll(digits);
}

std::vector<list_entry> model_pls(const std::string &text)
{
    // The maps order entries by number, not by line. A repeated number keeps its last value, and
    // "file01" and "file1" are the same number.
    std::map<long long, std::string> files, titles;
    for (const std::string &line : model_lines(text)) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = model_trim(line.substr(0, equals));
        const std::string value = model_trim(line.substr(equals + 1));
        if (long long n = model_number(key, "file"); n >= 0)
            files[n] = value;
        else if (long long t = model_number(key, "title"); t >= 0)
            titles[t] = value;
    }
    std::vector<list_entry> entries;
    // An empty file value drops its entry, even when it replaced an earlier one that was not
    // empty.
    for (const auto &[n, file] : files)
        if (!file.empty())
            entries.push_back({file, titles.count(n) ? titles[n] : ""});
    return entries;
}

bool model_is_url(const std::string &location)
{
    // With the mark at 0 there would be no scheme, and scheme[0] below needs one character.
    const size_t mark = location.find("://");
    if (mark == std::string::npos || mark == 0)
        return false;
    const std::string scheme = model_lower(location.substr(0, mark));
    return scheme[0] >= 'a' && scheme[0] <= 'z' &&
           scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const list_format format = data[0] & 1 ? list_format::pls : list_format::m3u;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    const std::vector<list_entry> entries = parse_playlist(text, format);
    const std::vector<list_entry> expected =
        format == list_format::m3u ? model_m3u(text) : model_pls(text);
    // The loop indexes both lists by the same i, so the counts are compared first.
    FUZZ_CHECK(entries.size() == expected.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string &location = entries[i].location;
        FUZZ_CHECK(location == expected[i].location);
        FUZZ_CHECK(entries[i].title == expected[i].title);
        FUZZ_CHECK(!location.empty() && location.find('\n') == std::string::npos);
        FUZZ_CHECK(location.front() != ' ' && location.front() != '\t');
        FUZZ_CHECK(location.back() != ' ' && location.back() != '\t');
        FUZZ_CHECK(entries[i].title.find('\n') == std::string::npos);
        FUZZ_CHECK(is_url(location) == model_is_url(location));
    }
    // The raw text also brings strings no entry can be, such as empty, blank-edged or many-lined
    // ones.
    FUZZ_CHECK(is_url(text) == model_is_url(text));
    return 0;
}
