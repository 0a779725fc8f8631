/*
 * Turns the command line's arguments into one flat run of files to play, going down through
 * playlists depth first, so that a list's files land where the list stood. expand_playlists hands
 * each argument to one shared expansion, whose add either keeps the path as an item or reads it as
 * a list, parses it and calls itself for the entries. The parsers work on text alone and open
 * nothing; reading, limits and messages belong to expansion. Its item list, entry count and
 * left_out flag carry over from one argument to the next.
 */
#include "playlist.h"
#include "text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

// Lists within lists go this deep, the command line's at depth 0.
constexpr int deepest_list = 8;
// A list is read whole: no larger than this.
constexpr off_t largest_list = off_t(1) << 20;
// Entries of all the lists read, together: a list that names itself many
// times would otherwise be read a number of times that grows by that many at
// each depth.
constexpr size_t most_entries = 100000;

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equal_in_any_case(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal is given no end for `b` and would read past
    // it if `b` were shorter.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

bool starts_in_any_case(std::string_view text, std::string_view start)
{
    return text.size() >= start.size() && equal_in_any_case(text.substr(0, start.size()), start);
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

constexpr std::string_view byte_order_mark = "\xef\xbb\xbf";

// Calls `line` for each line of `text`, trimmed, without its end.
template <typename Function> void for_each_line(std::string_view text, Function line)
{
    if (text.starts_with(byte_order_mark))
        text.remove_prefix(byte_order_mark.size());
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view one = text.substr(0, end);
        // The CR goes before the trimming, which takes only spaces and tabs: "a.wav \r" becomes
        // "a.wav ", then "a.wav".
        if (one.ends_with('\r'))
            one.remove_suffix(1);
        line(trimmed(one));
        // A last line without LF must leave here: npos + 1 wraps to 0, so remove_prefix would drop
        // nothing and the loop would not end.
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

std::vector<list_entry> parse_m3u(std::string_view text)
{
    std::vector<list_entry> entries;
    // Outlives a single line: an #EXTINF line sets it, blank lines and other comments leave it
    // alone, and the next location takes it.
    std::string title;
    for_each_line(text, [&](std::string_view line) {
        if (line.empty())
            return;
        if (line.front() == '#') {
            // #EXTINF:seconds[ attributes],title
            if (starts_in_any_case(line, "#EXTINF:")) {
                const size_t comma = line.find(',');
                // Cut at the first comma, so "#EXTINF:12,One, Two" gives "One, Two". Without a
                // comma, a title still waiting from an earlier #EXTINF is dropped.
                title = comma == std::string_view::npos ? "" : trimmed(line.substr(comma + 1));
            }
            return;
        }
        entries.push_back({std::string(line), title});
        // Without this, a location that has no #EXTINF of its own would inherit the previous one's
        // title.
        title.clear();
    });
    return entries;
}

// The N of "fileN" or "titleN" after `name`; nothing for another key.
std::optional<uint32_t> numbered(std::string_view key, std::string_view name)
{
    // Nine digits at most, so that the number, up to 999999999, cannot overflow 32 bits. A bare
    // "file" has no number and is refused too.
    if (!starts_in_any_case(key, name) || key.size() == name.size() || key.size() - name.size() > 9)
        return std::nullopt;
    uint32_t number = 0;
    for (char c : key.substr(name.size())) {
        if (c < '0' || c > '9')
            return std::nullopt;
        number = number * 10 + uint32_t(c - '0');
    }
    return number;
}

std::vector<list_entry> parse_pls(std::string_view text)
{
    // Ordered by number and not by place in the text: File10 plays after File2 wherever they
    // stand. When a number comes twice, the later line wins.
    std::map<uint32_t, std::string> files, titles;
    for_each_line(text, [&](std::string_view line) {
        // Only the first '=' divides key from value, so a file name may contain others.
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            return; // empty, [playlist] or a comment
        const std::string_view key = trimmed(line.substr(0, equals));
        const std::string_view value = trimmed(line.substr(equals + 1));
        if (const std::optional<uint32_t> n = numbered(key, "file"))
            files[*n] = value;
        else if (const std::optional<uint32_t> n = numbered(key, "title"))
            titles[*n] = value;
    });
    std::vector<list_entry> entries;
    // A FileN with an empty value is passed over, so no entry has an empty location; add relies on
    // this when it looks at the first character. A title without its file is ignored.
    for (const auto &[n, file] : files)
        if (!file.empty())
            entries.push_back({file, titles.count(n) ? titles[n] : ""});
    return entries;
}

// The first bytes of a regular file, up to `size`; nothing when it is not
// one or cannot be read. Opened without waiting, so that a FIFO put in its
// place meanwhile is not waited for either.
std::optional<std::string> read_regular_file(const std::string &path, off_t size, bool &too_large,
                                             std::string &why_not)
{
    const int file = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
        why_not = std::strerror(errno);
        return std::nullopt;
    }
    struct stat status {};
    std::optional<std::string> text;
    // Asked of the open descriptor, not the path, so the answer is about the very file that is
    // read. When this fails, `why_not` stays as it was, and add takes an empty one to mean "not a
    // regular file".
    if (fstat(file, &status) == 0 && S_ISREG(status.st_mode)) {
        too_large = status.st_size > size;
        text.emplace(size_t(std::min(status.st_size, size)), '\0');
        size_t done = 0;
        // One read may return less than asked, so it goes on until the buffer is full. If the file
        // ends sooner than its size said, the resize below cuts off the unfilled zeros.
        while (done < text->size()) {
            const ssize_t got = read(file, text->data() + done, text->size() - done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                why_not = std::strerror(errno);
                text.reset();
                break;
            }
            if (got == 0)
                break;
            done += size_t(got);
        }
        if (text)
            text->resize(done);
    }
    close(file);
    return text;
}

bool is_regular_file(const std::string &path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The folder part of `path`, with its slash; "" for a name without one.
std::string folder_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    // Keeping the slash lets add simply join the parts: "lists/a.m3u" gives "lists/", and "a.m3u"
    // gives "", which leaves an entry relative to the working directory.
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

struct expansion {
    std::vector<play_item> items;
    size_t entries = 0;
    bool left_out = false;

    // Reports and records only; the caller must itself return or go on to the next entry.
    void refuse(const std::string &path, const std::string &why)
    {
        std::fprintf(stderr, "pavi: %s: %s\n", shown_name(path).c_str(), why.c_str());
        left_out = true;
    }

    void add(const std::string &path, const std::string &title, int depth)
    {
        std::optional<list_format> format;
        std::string head;
        if (path != "-" && is_regular_file(path)) {
            bool too_large = false;
            std::string why_not;
            // 16 bytes hold the longest mark looked for: 3 of byte order mark and 10 of
            // "[playlist]". `too_large` means nothing here, and a failed read leaves `head` empty,
            // so that the extension alone decides.
            if (std::optional<std::string> first = read_regular_file(path, 16, too_large, why_not))
                head = *first;
            format = playlist_format(path, head);
        }
        if (!format) {
            items.push_back({path, title});
            return;
        }
        // Tested after the format, so only lists are refused here: a sound file named by a list at
        // depth 7 is still kept at depth 8.
        if (depth == deepest_list) {
            refuse(path, "a playlist inside " + std::to_string(deepest_list) +
                             " others, which pavi does not read (does a list name itself?)");
            return;
        }
        bool too_large = false;
        std::string why_not;
        const std::optional<std::string> text =
            read_regular_file(path, largest_list, too_large, why_not);
        if (!text) {
            refuse(path, why_not.empty() ? "not a regular file" : why_not);
            return;
        }
        // The text was cut at the limit, perhaps in the middle of a name, so it must not be
        // parsed.
        if (too_large) {
            refuse(path, "a playlist of more than 1 MB, which pavi does not read");
            return;
        }
        const std::vector<list_entry> entries = parse_playlist(*text, *format);
        if (entries.empty()) {
            refuse(path, "a playlist that names no files");
            return;
        }
        const std::string folder = folder_of(path);
        for (const list_entry &entry : entries) {
            // `this->entries` is the count for all lists, not the local vector, and URLs and
            // nested lists count as well. Entry 100001 gives the message; the enclosing lists then
            // stop at their own next entry with a higher count, silently.
            if (++this->entries > most_entries) {
                if (this->entries == most_entries + 1)
                    refuse(path, "the playlists name more than " + std::to_string(most_entries) +
                                     " files: the rest are left out");
                return;
            }
            if (is_url(entry.location)) {
                refuse(path, shown_name(entry.location) +
                                 ": a URL, and pavi plays files only (no network reading)");
                continue;
            }
            add(entry.location.front() == '/' ? entry.location : folder + entry.location,
                entry.title, depth + 1);
        }
    }
};

} // namespace

std::optional<list_format> playlist_format(std::string_view name, std::string_view head)
{
    // The last dot may belong to a folder: "x.m3u/song" gives ".m3u/song", which matches nothing,
    // so the first bytes decide.
    const size_t dot = name.rfind('.');
    const std::string_view extension = dot == std::string_view::npos ? "" : name.substr(dot);
    if (equal_in_any_case(extension, ".m3u") || equal_in_any_case(extension, ".m3u8"))
        return list_format::m3u;
    if (equal_in_any_case(extension, ".pls"))
        return list_format::pls;
    if (head.starts_with(byte_order_mark))
        head.remove_prefix(byte_order_mark.size());
    if (head.starts_with("#EXTM3U"))
        return list_format::m3u;
    if (starts_in_any_case(head, "[playlist]"))
        return list_format::pls;
    return std::nullopt;
}

std::vector<list_entry> parse_playlist(std::string_view text, list_format format)
{
    return format == list_format::m3u ? parse_m3u(text) : parse_pls(text);
}

bool is_url(std::string_view location)
{
    const size_t colon = location.find("://");
    if (colon == std::string_view::npos || colon == 0)
        return false;
    const auto scheme_character = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '-' || c == '.';
    };
    const char first = lower(location[0]);
    return first >= 'a' && first <= 'z' &&
           std::all_of(location.begin(), location.begin() + long(colon), scheme_character);
}

std::vector<play_item> expand_playlists(const std::vector<std::string> &arguments, bool &left_out)
{
    // One object for all the arguments, so the limit on entries holds for the whole command line
    // and not for each list.
    expansion lists;
    for (const std::string &argument : arguments)
        lists.add(argument, "", 0);
    left_out = lists.left_out;
    return lists.items;
}
