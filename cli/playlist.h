// Playlists: M3U (and M3U8) and PLS files that name the files to play.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class list_format { m3u, pls };

// The playlist format of a file by its name's extension (.m3u, .m3u8, .pls,
// in any case) or by its first line (#EXTM3U, [playlist]); nothing for any
// other file. `head` is the file's first bytes.
std::optional<list_format> playlist_format(std::string_view name, std::string_view head);

struct list_entry {
    std::string location; // as the list writes it: a path, or a URL
    std::string title;    // from #EXTINF or TitleN=; "" when the list gives none
};

// The entries of a playlist's text, in the order they play: for M3U each line
// that is not empty and not a comment (#), titled by the #EXTINF line before
// it; for PLS the FileN= values by N, titled by their TitleN=. Lines end at
// LF or CR LF; spaces and tabs around a line, and a UTF-8 byte order mark
// before the first, are not part of it.
std::vector<list_entry> parse_playlist(std::string_view text, list_format format);

// The location is a URL ("scheme://..."), which pavi does not read.
bool is_url(std::string_view location);

// A file to play, and its title from the playlist that named it.
struct play_item {
    std::string path;
    std::string title;
};

// The files named on the command line, each playlist among them (a regular
// file that playlist_format takes) replaced by the files it names, a path
// relative to the list's folder; lists within lists likewise, up to 8 deep.
// What it leaves out (a URL, a list too deep, a list that cannot be read or
// names nothing) is said on standard error, and sets `left_out`. Any other
// file (missing, a folder, a device, a FIFO) is kept, to be refused as on the
// command line.
std::vector<play_item> expand_playlists(const std::vector<std::string> &arguments, bool &left_out);
