/*
 * Assembles RIFF WAVE files by appending little-endian fields and chunks to a growing byte vector.
 * One function works out the header from the settings and the length of the data to come, so a
 * file built whole in memory and one streamed to disk get their headers by the same rules.
 * Streaming reuses a single block, so its memory does not grow with the sound.
 */
#include "wav_writer.h"

#include <cstdio>

namespace test {

void put_16(bytes &out, uint16_t value)
{
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

void put_32(bytes &out, uint32_t value)
{
    put_16(out, uint16_t(value));
    put_16(out, uint16_t(value >> 16));
}

bytes tag(const char (&four)[5]) { return bytes(four, four + 4); }

namespace {

void append(bytes &out, const bytes &more) { out.insert(out.end(), more.begin(), more.end()); }

} // namespace

bytes chunk(const char (&id)[5], const bytes &payload)
{
    bytes out = tag(id);
    put_32(out, uint32_t(payload.size()));
    append(out, payload);
    return out;
}

bytes wav::header(uint64_t data_length) const
{
    const uint32_t block_size = uint32_t(channels) * (bits / 8);
    bytes fmt;
    put_16(fmt, format_code);
    put_16(fmt, channels);
    put_32(fmt, rate);
    put_32(fmt, rate * block_size);
    put_16(fmt, uint16_t(block_size));
    put_16(fmt, bits);
    // A size field below 16 does not shorten the 16 bytes already written.
    if (fmt_size > 16 && fmt_size <= 64)
        fmt.resize(fmt_size, 0);

    bytes out(form, form + 4);
    // Counts every byte after the RIFF size field. With 16 format bytes, no chunks before the data
    // and 4 bytes of data: 4 + 8 + 16 + 0 + 8 + 4 = 40.
    const uint64_t follows = 4 + 8 + fmt.size() + before_data.size() + 8 + data_length;
    put_32(out, uint32_t(riff_size >= 0 ? uint64_t(riff_size) : follows));
    append(out, tag("WAVE"));
    append(out, tag("fmt "));
    put_32(out, fmt_size);
    append(out, fmt);
    append(out, before_data);
    append(out, tag("data"));
    put_32(out, uint32_t(data_size >= 0 ? uint64_t(data_size) : data_length));
    return out;
}

bytes wav::build() const
{
    bytes out = header(data.size());
    append(out, data);
    return out;
}

bool write_wav(const std::string &path, const wav &format, uint64_t data_length,
               const std::function<void(uint8_t *block, size_t length)> &fill)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const bytes head = format.header(data_length);
    bool written = std::fwrite(head.data(), 1, head.size(), file) == head.size();
    bytes block(size_t(1) << 20);
    for (uint64_t left = data_length; written && left > 0;) {
        const size_t length = left < block.size() ? size_t(left) : block.size();
        fill(block.data(), length);
        written = std::fwrite(block.data(), 1, length, file) == length;
        left -= length;
    }
    // fclose stands first so that the file is closed even after a failed write, and its own result
    // counts because buffered bytes may reach the disk only then.
    return std::fclose(file) == 0 && written;
}

} // namespace test
