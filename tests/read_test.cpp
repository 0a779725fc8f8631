// PV_read_sound_file and PV_read_sound_memory on files from real writers
// (sox, flac, opusenc, lame, libsndfile, the tests' WAV writer), compared
// sample for sample with libsndfile's own reading of them; the channel mask;
// and a result per cause of failure, with nothing printed and the detail
// naming the file, per thread.
#include "pavi_engine.h"
#include "support.h"

#include <gtest/gtest.h>
#include <mpg123.h>
#include <sndfile.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Owns what the readers hand out: the samples are freed first, then the struct that points at
// them, also when a failed ASSERT leaves the test early. Tests pass the address of `sound` to the
// readers and compare it with nullptr after a refusal, so it starts null. One owner per sound: a
// copy's destructor would free the same blocks again.
struct sound_ptr {
    PV_audio_stream *sound = nullptr;
    ~sound_ptr()
    {
        // A refused file leaves `sound` null, and `sound->pcm_data` must not be looked up then.
        if (sound) {
            std::free(sound->pcm_data);
            std::free(sound);
        }
    }
    // Copies the interleaved samples out, so that two readings can be compared with ==.
    // `sample_count` counts frames: 1000 frames of 3 channels give 3000 floats. The cast comes
    // before the product, so the multiplication is done in size_t. Needs a `sound` that is not
    // null, which is why the tests ASSERT the read's result first.
    std::vector<float> samples() const
    {
        return {sound->pcm_data,
                sound->pcm_data + size_t(sound->sample_count) * sound->channel_count};
    }
};

// Runs a shell command that writes a sound file; returns the file's path.
std::string make(const std::string &command, const std::string &path)
{
    // The shell gives these redirections to the last command of a pipeline, and the status
    // `system` returns is then that command's too.
    std::string line = command + " >/dev/null 2>&1";
    // A tool that is not installed ends here as well: the shell's status is not 0, and the
    // exception fails the test that asked for the file.
    if (std::system(line.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
    return path;
}

// sox's effects, which must follow the output's name on the command line. The 0.5 s give a frame
// count the tests can reckon with: 22050 frames at 44100 Hz, 4000 at 8000 Hz.
const char *const signal = "synth 0.5 sine 300 sine 450 sine 700 sine 1100 sine 1700 sine 2300 "
                           "remix - vol 0.8";

// With -n there is no input file, so `options` describe the output: its rate, channels and sample
// size. The extension of `path` chooses the format, as in "a.flac" or "a.w64".
std::string sox(const std::string &options, const std::string &path)
{
    return make("sox -V1 -n " + options + " " + path + " " + signal, path);
}

// sox's signal as 16-bit WAV at `sox_options`, then `command` with {in} and
// {out} standing for that file and `path`.
std::string encode(const std::string &sox_options, std::string command, const std::string &path)
{
    // The source lies beside the result, as a.mp3.in.wav for a.mp3, so the two names cannot clash
    // in the test's folder.
    std::string in = sox(sox_options + " -b 16", path + ".in.wav");
    // Each placeholder is looked up by itself, so a command may name {out} before {in}, as flac's
    // does. Both must be there: `find` would give npos for a missing one, and `replace` throws on
    // that position. 4 and 5 are the placeholders' lengths.
    command.replace(command.find("{in}"), 4, in);
    command.replace(command.find("{out}"), 5, path);
    return make(command, path);
}

// A view of memory that refuses to seek: libsndfile then reads an MPEG stream
// to its end instead of stopping at its estimate of the stream's length.
struct stream_view {
    test::bytes data;
    // Stays between 0 and the size of `data`: a read stops at the end, and the one seek that moves
    // it sets it to 0.
    sf_count_t position = 0;
};

// The callbacks have no captures, so they convert to the plain function pointers libsndfile takes;
// their state is the `stream_view` handed to sf_open_virtual, which comes back as `v` and must
// outlive the open file. The write callback stays null, as the table is used for reading.
SF_VIRTUAL_IO stream_io()
{
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void *v) { return sf_count_t(static_cast<stream_view *>(v)->data.size()); };
    // Two requests succeed: back to the start, and "where am I" (offset 0 from SEEK_CUR). Another
    // offset or origin gets -1 and leaves the position alone: offset 100 from SEEK_SET fails, and
    // so does offset 0 from SEEK_END.
    io.seek = [](sf_count_t offset, int whence, void *v) -> sf_count_t {
        auto *view = static_cast<stream_view *>(v);
        if (offset == 0 && whence == SEEK_SET)
            view->position = 0;
        else if (offset != 0 || whence != SEEK_CUR)
            return -1;
        return view->position;
    };
    io.read = [](void *out, sf_count_t count, void *v) {
        auto *view = static_cast<stream_view *>(v);
        // Cut to what is left, so the copy stays inside the data. With 10 bytes and the position
        // at 8, a request for 4 gives 2 and the next gives 0, which libsndfile takes for the end.
        count = std::min(count, sf_count_t(view->data.size()) - view->position);
        std::memcpy(out, view->data.data() + view->position, size_t(count));
        view->position += count;
        return count;
    };
    io.tell = [](void *v) { return static_cast<stream_view *>(v)->position; };
    return io;
}

// `samples` holds what was really decoded, while `info.frames` is what libsndfile said at the
// open, for an MPEG stream an estimate. Tests that need the true length divide the size of
// `samples` by the channels.
struct sndfile_reading {
    // Zeroed because sf_open, when it reads, wants the format field to be 0 before the call.
    SF_INFO info{};
    std::vector<float> samples;
};

// libsndfile's reading of the whole file, through a view that cannot seek
// for an MPEG stream.
sndfile_reading read_with_sndfile(const std::string &path, bool as_stream = false)
{
    sndfile_reading reading;
    // Declared before the file is opened and alive until sf_close: the callbacks read from it
    // during the whole loop below.
    stream_view view{test::read_bytes(path)};
    SF_VIRTUAL_IO io = stream_io();
    SNDFILE *file = as_stream ? sf_open_virtual(&io, SFM_READ, &reading.info, &view)
                              : sf_open(path.c_str(), SFM_READ, &reading.info);
    if (!file)
        throw std::runtime_error("libsndfile cannot open " + path);
    // sf_readf_float counts in frames, the vector in floats: 4096 stereo frames need 8192 floats.
    std::vector<float> block(size_t(4096 * reading.info.channels));
    sf_count_t n;
    // `n` is the number of frames got, so just that part of the block is appended. 22050 frames
    // come as five blocks of 4096 and one of 1570; the rest of the last block still holds older
    // samples. A result of 0 ends the loop.
    while ((n = sf_readf_float(file, block.data(), 4096)) > 0)
        reading.samples.insert(reading.samples.end(), block.begin(),
                               block.begin() + n * reading.info.channels);
    sf_close(file);
    return reading;
}

// A CAF file written by libsndfile with the channel map given, channel c
// holding the constant (c + 1) / 8.
std::string caf_with_map(const std::string &path, const std::vector<int> &map)
{
    SF_INFO info{.samplerate = 32000,
                 .channels = int(map.size()),
                 .format = SF_FORMAT_CAF | SF_FORMAT_FLOAT};
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        throw std::runtime_error("libsndfile cannot write " + path);
    // sf_command takes a pointer to non-const data, hence the copy. It wants the size in bytes,
    // one int for each channel, and the map is set before the first samples are written.
    std::vector<int> copy = map;
    sf_command(file, SFC_SET_CHANNEL_MAP_INFO, copy.data(), int(copy.size() * sizeof(int)));
    std::vector<float> frames;
    // Frame by frame, with the channels interleaved: 0.125, 0.25, 0.375 and so on. Eighths are
    // exact in a float, so a test can find out with == which channel ended up where.
    for (int f = 0; f < 1000; ++f)
        for (size_t c = 0; c < map.size(); ++c)
            frames.push_back(float(c + 1) / 8);
    sf_writef_float(file, frames.data(), 1000);
    sf_close(file);
    return path;
}

// ---------------------------------------------------------------------------
// Files from real writers

struct writer_case {
    // Becomes part of the test's name through the generator at the end of the suite, so it may
    // hold letters, digits and underscores, and must differ from the other cases' names.
    const char *name;
    // Runs inside the test, not when the suite is set up, so a missing tool fails the cases that
    // need it and no others.
    std::function<std::string(const std::string &dir)> write;
    const char *format; // as PV_read_sound_file_info says it
    bool mpeg;          // libsndfile's oracle reads it as a stream, to its end
};

// googletest finds this by the argument's type and prints the case's name in its messages, instead
// of the bytes of the struct.
void PrintTo(const writer_case &c, std::ostream *out) { *out << c.name; }

class Writers : public testing::TestWithParam<writer_case> {};

// libsndfile is the judge of the file reading, and the file reading is then the judge of the
// memory reading, whose bytes are those of the same file. The samples must be equal bit for bit in
// value, with no tolerance, so a reader that scales integers differently fails here.
TEST_P(Writers, ReadLikeLibsndfileFromFileAndMemory)
{
    std::string path = GetParam().write(test::temp_dir());
    sndfile_reading expected = read_with_sndfile(path, GetParam().mpeg);

    sound_ptr read;
    // What the mask should be is not checked here, just that file and memory give the same one;
    // GivesTheMaskTheFileSays looks at its bits.
    uint32_t mask = 99;
    ASSERT_EQ(PV_read_sound_file(path.c_str(), &read.sound, &mask), PV_OK)
        << PV_last_error_detail();
    EXPECT_EQ(read.sound->channel_count, expected.info.channels);
    EXPECT_EQ(read.sound->sample_rate, double(expected.info.samplerate));
    // Checked before the samples, so that a wrong length stops the test with the two numbers.
    ASSERT_EQ(size_t(read.sound->sample_count) * read.sound->channel_count,
              expected.samples.size());
    // Compared inside EXPECT_TRUE so that a difference gives the short message, not a listing of
    // two long vectors.
    EXPECT_TRUE(read.samples() == expected.samples) << "not libsndfile's samples";

    test::bytes bytes = test::read_bytes(path);
    sound_ptr from_memory;
    uint32_t memory_mask = 99;
    ASSERT_EQ(PV_read_sound_memory(bytes.data(), bytes.size(), &from_memory.sound, &memory_mask),
              PV_OK)
        << PV_last_error_detail();
    EXPECT_EQ(from_memory.sound->sample_rate, read.sound->sample_rate);
    EXPECT_EQ(from_memory.sound->channel_count, read.sound->channel_count);
    EXPECT_TRUE(from_memory.samples() == read.samples()) << "memory and file reads differ";
    EXPECT_EQ(memory_mask, mask);
}

// The frames libmpg123 decodes from the file, to its end, with the encoder's
// delay and padding cut (its default).
uint64_t decoded_by_mpg123(const std::string &path)
{
    mpg123_handle *decoder = mpg123_new(nullptr, nullptr);
    long rate = 0;
    int channels = 0, encoding = 0;
    // Quiet is set before the open, so that the open prints nothing either. The format is asked
    // for before the first read: its channels and encoding are needed for the division at the end,
    // and asking for it also acknowledges it, where the first read would otherwise return
    // MPG123_NEW_FORMAT and end the loop below.
    if (!decoder || mpg123_param(decoder, MPG123_ADD_FLAGS, MPG123_QUIET, 0) != MPG123_OK ||
        mpg123_open(decoder, path.c_str()) != MPG123_OK ||
        mpg123_getformat(decoder, &rate, &channels, &encoding) != MPG123_OK)
        throw std::runtime_error("libmpg123 cannot open " + path);
    std::vector<unsigned char> block(1 << 16);
    uint64_t bytes = 0;
    size_t done = 0;
    int status;
    while ((status = mpg123_read(decoder, block.data(), block.size(), &done)) == MPG123_OK)
        bytes += done;
    // The call that ends the loop may deliver bytes too, along with MPG123_DONE. 88200 bytes come
    // as 65536 with MPG123_OK and 22664 with the last status; without this line those would be
    // lost.
    bytes += done;
    // Deleted before the status is looked at, so that the throw leaves no decoder behind.
    mpg123_delete(decoder);
    if (status != MPG123_DONE)
        throw std::runtime_error("libmpg123 cannot decode " + path);
    // Bytes to frames: a stereo frame of 16-bit samples takes 2 * 2 bytes, so 88200 bytes are
    // 22050 frames.
    return bytes / uint64_t(channels * mpg123_encsize(encoding));
}

// The facts of the file, read without decoding it, are those of the readers'
// own decoding: libsndfile's, and libmpg123's for MPEG audio.
TEST_P(Writers, FactsAreTheReadersOwn)
{
    std::string path = GetParam().write(test::temp_dir());
    sndfile_reading expected = read_with_sndfile(path, GetParam().mpeg);
    // Counted from the decoded samples, since `expected.info.frames` cannot be relied on for an
    // MPEG stream; 44100 stereo samples are 22050 frames.
    const uint64_t frames = expected.samples.size() / size_t(expected.info.channels);
    PV_sound_file_info info;
    ASSERT_EQ(PV_read_sound_file_info(path.c_str(), &info), PV_OK) << PV_last_error_detail();
    EXPECT_EQ(info.frame_count, frames);
    // A second witness for the length. For MPEG audio it is another decoder, which cuts the
    // encoder's delay and padding; for the other formats it is the count libsndfile took from the
    // header.
    if (GetParam().mpeg)
        EXPECT_EQ(info.frame_count, decoded_by_mpg123(path));
    else
        EXPECT_EQ(info.frame_count, uint64_t(expected.info.frames));
    EXPECT_EQ(info.sample_rate, double(expected.info.samplerate));
    EXPECT_EQ(info.channel_count, expected.info.channels);
    EXPECT_STREQ(info.format, GetParam().format);
    sound_ptr read;
    // Not a mask the test expects, so one that the read left unwritten would show in the
    // comparison with `info.channel_mask`.
    uint32_t mask = 99;
    ASSERT_EQ(PV_read_sound_file(path.c_str(), &read.sound, &mask), PV_OK);
    EXPECT_EQ(info.channel_mask, mask);
}

// Each case runs through both tests of the suite, and each run writes its file anew into the
// folder it is given.
INSTANTIATE_TEST_SUITE_P(
    Read, Writers,
    testing::Values(
        writer_case{"Sox16Bit", [](auto dir) { return sox("-r 22050 -c 2 -b 16", dir + "/a.wav"); },
                    "WAV, 16-bit"},
        writer_case{"Sox24BitExtensible",
                    [](auto dir) { return sox("-r 48000 -c 2 -b 24", dir + "/a.wav"); },
                    "WAV, 24-bit"},
        writer_case{"SoxFloat",
                    [](auto dir) { return sox("-r 44100 -c 2 -e float -b 32", dir + "/a.wav"); },
                    "WAV, 32-bit float"},
        writer_case{"Sox51Extensible",
                    [](auto dir) { return sox("-r 48000 -c 6 -b 16", dir + "/a.wav"); },
                    "WAV, 16-bit"},
        // The data chunk's size left at sox's mark for a length it could not write.
        writer_case{"SoxThroughAPipe",
                    [](auto dir) {
                        // Built by hand because `sox` puts the output's name before the effects,
                        // while here sox writes to "-" and dd makes the file. The format is named
                        // with -t, as "-" has no extension, and a pipe gives sox no way back to
                        // the header to fill in the length.
                        return make("sox -V1 -n -r 8000 -c 1 -b 16 -t wav - " +
                                        std::string(signal) + " | dd status=none of=" + dir +
                                        "/pipe.wav",
                                    dir + "/pipe.wav");
                    },
                    "WAV, 16-bit"},
        writer_case{"SoxAiff", [](auto dir) { return sox("-r 44100 -c 2 -b 16", dir + "/a.aiff"); },
                    "AIFF, 16-bit"},
        writer_case{"SoxW64", [](auto dir) { return sox("-r 8000 -c 1 -b 16", dir + "/a.w64"); },
                    "W64, 16-bit"},
        writer_case{"SoxFlac", [](auto dir) { return sox("-r 44100 -c 2 -b 24", dir + "/a.flac"); },
                    "FLAC, 24-bit"},
        writer_case{"SoxOggVorbis", [](auto dir) { return sox("-r 44100 -c 2", dir + "/a.ogg"); },
                    "Ogg Vorbis"},
        writer_case{"Flac",
                    [](auto dir) {
                        return encode("-r 96000 -c 1", "flac --silent -o {out} {in}",
                                      dir + "/a.flac");
                    },
                    "FLAC, 16-bit"},
        writer_case{"Opusenc",
                    [](auto dir) {
                        return encode("-r 48000 -c 2", "opusenc --quiet {in} {out}",
                                      dir + "/a.opus");
                    },
                    "Ogg Opus"},
        writer_case{"LameVbrWithItsTag",
                    [](auto dir) {
                        return encode("-r 44100 -c 2", "lame --quiet -V 2 {in} {out}",
                                      dir + "/a.mp3");
                    },
                    "MP3", true},
        writer_case{"LameVbrWithoutTag",
                    [](auto dir) {
                        // -t leaves out the tag that would hold the number of frames, so the
                        // length has to come from the MPEG frames themselves.
                        return encode("-r 44100 -c 2", "lame --quiet -t -V 2 {in} {out}",
                                      dir + "/a.mp3");
                    },
                    "MP3", true},
        writer_case{"LameCbrMono",
                    [](auto dir) {
                        return encode("-r 22050 -c 1", "lame --quiet -b 64 {in} {out}",
                                      dir + "/a.mp3");
                    },
                    "MP3", true},
        writer_case{
            "LibsndfileCafInItsOrder",
            [](auto dir) {
                // Left, then right is already the order of the mask's bits, so the samples can be
                // compared directly with libsndfile's. A map in another order would come back
                // rearranged; PutsChannelsInTheOrderOfTheirMask covers that.
                return caf_with_map(dir + "/a.caf", {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT});
            },
            "CAF, 32-bit float"},
        writer_case{"WavWriter",
                    [](auto dir) {
                        test::wav file{.channels = 2, .rate = 11025};
                        for (int i = 0; i < 5000; ++i) {
                            // The left channel climbs from -30000 in steps of 13 and wraps once
                            // near the end: at i = 4829 the value 32777 becomes -32759 as a 16-bit
                            // sample. It so passes through nearly the whole range, and the wrap
                            // gives a large jump between neighbours.
                            test::put_16(file.data, uint16_t(i * 13 - 30000));
                            // Falls from 7000 to -17995, so the two channels differ and swapping
                            // them would be noticed.
                            test::put_16(file.data, uint16_t(7000 - i * 5));
                        }
                        return test::write_file(dir + "/a.wav", file.build());
                    },
                    "WAV, 16-bit"}),
    [](const testing::TestParamInfo<writer_case> &info) { return std::string(info.param.name); });

// The same 0.5 s as elsewhere, but without a tag, where libsndfile, able to seek, guesses the
// length. The test first gets that guess, then requires the library's reading to reach the true
// length and the guess to fall short of it.
TEST(Read, AVbrMp3IsReadToItsEndNotToLibsndfilesEstimate)
{
    std::string path =
        encode("-r 44100 -c 2", "lame --quiet -t -V 2 {in} {out}", test::temp_dir() + "/a.mp3");
    // Opened just for `info.frames`, the estimate; nothing is decoded here.
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_TRUE(file);
    sf_close(file);
    sound_ptr read;
    ASSERT_EQ(PV_read_sound_file(path.c_str(), &read.sound, nullptr), PV_OK);
    // 0.5 s at 44.1 kHz and the encoder's delay and padding, which no tag says.
    EXPECT_GE(read.sound->sample_count, 22050u);
    EXPECT_LT(info.frames, 22050) << "libsndfile's estimate is right; the test shows nothing";
}

TEST(Read, GivesTheMaskTheFileSays)
{
    std::string dir = test::temp_dir();
    // sox writes the 5.1 mask into the extensible format chunk of a 6-channel WAV.
    std::string six = sox("-r 8000 -c 6 -b 16", dir + "/six.wav");
    sound_ptr read;
    // Starts at 0 because set bits are expected here; the second file starts at 99 because 0 is. A
    // mask left unwritten would thus fail in both halves.
    uint32_t mask = 0;
    ASSERT_EQ(PV_read_sound_file(six.c_str(), &read.sound, &mask), PV_OK);
    EXPECT_EQ(mask, PV_SPEAKER_FRONT_LEFT | PV_SPEAKER_FRONT_RIGHT | PV_SPEAKER_FRONT_CENTER |
                        PV_SPEAKER_LOW_FREQUENCY | PV_SPEAKER_BACK_LEFT | PV_SPEAKER_BACK_RIGHT);
    EXPECT_EQ(read.sound->channel_count, 6);

    // Two channels without positions: the file says nothing.
    sound_ptr plain;
    mask = 99;
    std::string two = sox("-r 8000 -c 2 -b 16", dir + "/two.wav");
    ASSERT_EQ(PV_read_sound_file(two.c_str(), &plain.sound, &mask), PV_OK);
    EXPECT_EQ(mask, 0u);
}

// Needs a file whose own order is not the mask's, with a different constant in each channel, so
// that each sample tells which channel of the file it came from.
TEST(Read, PutsChannelsInTheOrderOfTheirMask)
{
    // Centre, left, right in the file; left, right, centre by the mask's bits.
    std::string path =
        caf_with_map(test::temp_dir() + "/clr.caf",
                     {SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT});
    sound_ptr read;
    uint32_t mask = 0;
    ASSERT_EQ(PV_read_sound_file(path.c_str(), &read.sound, &mask), PV_OK);
    ASSERT_EQ(mask, PV_SPEAKER_FRONT_LEFT | PV_SPEAKER_FRONT_RIGHT | PV_SPEAKER_FRONT_CENTER);
    // The loop below steps by 3 floats a frame, so the channel count and the length must be
    // certain before it indexes.
    ASSERT_EQ(read.sound->channel_count, 3);
    ASSERT_EQ(read.sound->sample_count, 1000u);
    // Looks at frames 0, 333, 666 and 999, so both the first and the last are among them.
    for (uint32_t f = 0; f < read.sound->sample_count; f += 333) {
        // Left was channel 1 of the file and so holds (1 + 1) / 8; right was channel 2, 3 / 8;
        // centre was channel 0, 1 / 8.
        EXPECT_EQ(read.sound->pcm_data[f * 3 + 0], 2 / 8.0f) << "left";
        EXPECT_EQ(read.sound->pcm_data[f * 3 + 1], 3 / 8.0f) << "right";
        EXPECT_EQ(read.sound->pcm_data[f * 3 + 2], 1 / 8.0f) << "centre";
    }
}

// ---------------------------------------------------------------------------
// Failures

struct failure_case {
    const char *name;
    // Makes the path to read in the folder given.
    std::function<std::string(const std::string &dir)> make;
    // PV_OK is possible too: a damaged file may still be read, and the test then checks that this
    // happens in silence.
    PV_result result;
};

// `count` bytes of noise, the same on every run.
test::bytes noise(size_t count)
{
    test::bytes bytes;
    uint32_t state = 12345;
    for (size_t i = 0; i < count; ++i) {
        // A linear congruential generator from a fixed start; the product wraps modulo 2^32, as
        // unsigned arithmetic does. The top byte is taken because the low bits of such a generator
        // repeat after short periods.
        state = state * 1664525u + 1013904223u;
        bytes.push_back(uint8_t(state >> 24));
    }
    return bytes;
}

// Keeps the front of the file, the length rounded down: half of 1001 bytes is 500. The result goes
// into a new file, so the whole one stays for tests that read both.
std::string cut(const std::string &path, double fraction)
{
    test::bytes bytes = test::read_bytes(path);
    bytes.resize(size_t(double(bytes.size()) * fraction));
    return test::write_file(path + ".cut", bytes);
}

void PrintTo(const failure_case &c, std::ostream *out) { *out << c.name; }

class Failures : public testing::TestWithParam<failure_case> {};

// The file is made in the parent, so the writing tools' output and failures stay apart from what
// is judged. The child then makes one read, with its two output streams watched and its time
// measured.
TEST_P(Failures, GiveTheirResultSilentlyWithTheFileInTheDetail)
{
    std::string path = GetParam().make(test::temp_dir());
    // The result travels through a file because standard output must stay empty.
    std::string report = test::temp_dir() + "/report";
    std::string errors = test::temp_dir() + "/stderr";
    // Includes the start of the child. The limit matters for the FIFO, whose plain open would wait
    // for a writer, and for the device, which has no end to read to.
    auto start = std::chrono::steady_clock::now();
    test::child_result child = test::run_in_child(
        [&] {
            // On the descriptor, for writes of every kind; stderr is unbuffered.
            int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Without the redirection the silence of standard error would prove nothing, so the
            // child gives up. _Exit skips the exit handlers, and the status 3 fails the check on
            // `child.status`.
            if (fd < 0 || dup2(fd, STDERR_FILENO) < 0)
                std::_Exit(3);
            sound_ptr read;
            PV_result result = PV_read_sound_file(path.c_str(), &read.sound, nullptr);
            // The stream is a temporary, closed at the end of this statement, so the report is
            // complete before the child ends. The detail is asked for on the thread that made the
            // read, as it is kept per thread.
            std::ofstream(report) << result << "\n" << PV_last_error_detail();
        },
        10);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(child.output, "") << "printed on standard output";
    EXPECT_EQ(test::read_text(errors), "") << "printed on standard error";
    std::string text = test::read_text(report);
    // The first line is the result, the rest the detail. If the report has no newline, npos + 1 is
    // 0 and `substr` stays in range.
    std::string detail = text.substr(text.find('\n') + 1);
    // atoi stops at the newline, so it reads the result's number alone.
    EXPECT_EQ(std::atoi(text.c_str()), int(GetParam().result)) << detail;
    if (GetParam().result != PV_OK) {
        // `rfind` from position 0 can match just at the start, so this asks whether the detail
        // begins with the path, and does so without searching the rest of the text.
        EXPECT_EQ(detail.rfind(path + ": ", 0), 0u) << detail;
    }
}

// The causes differ by how far a read gets. A path that leads nowhere is NO_SUCH_FILE; one that
// exists but is no regular file is UNREADABLE_FILE. Contents that are not recognised or not taken
// are UNSUPPORTED_FORMAT, while a file that is recognised and then breaks off or breaks down is
// UNREADABLE_FILE.
INSTANTIATE_TEST_SUITE_P(
    Read, Failures,
    testing::Values(
        failure_case{"NoFile", [](auto dir) { return dir + "/none.wav"; }, PV_ERROR_NO_SUCH_FILE},
        failure_case{"UnderAFile",
                     [](auto dir) { return test::write_file(dir + "/f", {1}) + "/a.wav"; },
                     PV_ERROR_NO_SUCH_FILE},
        failure_case{"Directory", [](auto dir) { return dir; }, PV_ERROR_UNREADABLE_FILE},
        failure_case{"FifoWithoutWriter",
                     [](auto dir) {
                         // No process opens the other end, so a reader that opens it in the
                         // ordinary way would hang here.
                         std::string path = dir + "/fifo.wav";
                         if (mkfifo(path.c_str(), 0600) != 0)
                             throw std::runtime_error("mkfifo failed");
                         return path;
                     },
                     PV_ERROR_UNREADABLE_FILE},
        failure_case{"Device", [](auto) { return std::string("/dev/zero"); },
                     PV_ERROR_UNREADABLE_FILE},
        // libsndfile would take it for MPEG audio and let libmpg123 print.
        failure_case{"Id3TagWithADamagedLength",
                     [](auto dir) {
                         // The tag's length, then an MPEG frame header where it
                         // seems to end.
                         test::bytes bytes{'I', 'D', '3', 4, 0, 0, 0, 0x80, 1, 0x23};
                         // ID3 lengths use 7 bits of each byte. With the top bits dropped the
                         // length is 1 * 128 + 0x23 = 163, and with the tag's 10-byte header the
                         // frame header lands at byte 173. The byte 0x80 has the bit that a proper
                         // length keeps clear.
                         bytes.resize(173);
                         for (uint8_t b : {0xff, 0xf3, 0x58, 0xc0})
                             bytes.push_back(b);
                         bytes.resize(184);
                         bytes.resize(198, 0xaa);
                         return test::write_file(dir + "/bad.mp3", bytes);
                     },
                     PV_ERROR_UNSUPPORTED_FORMAT},
        failure_case{"CutFlac",
                     [](auto dir) { return cut(sox("-r 44100 -c 2 -b 16", dir + "/a.flac"), 0.5); },
                     PV_ERROR_UNREADABLE_FILE},
        failure_case{"CutWav",
                     [](auto dir) { return cut(sox("-r 44100 -c 2 -b 16", dir + "/a.wav"), 0.5); },
                     PV_ERROR_UNREADABLE_FILE},
        // A cut MP3 or Ogg stream has no frame count to fall short of; libmpg123 is kept quiet.
        failure_case{"CutMp3IsTheFramesItHas",
                     [](auto dir) {
                         return cut(encode("-r 44100 -c 2", "lame --quiet -V 2 {in} {out}",
                                           dir + "/a.mp3"),
                                    0.5);
                     },
                     PV_OK},
        failure_case{
            "Mp3WithGarbageInside",
            [](auto dir) {
                // The front 30% holds real frames, so the file is recognised as MP3 and the
                // decoding fails only later, at the noise. In MpegSyncThenGarbage the noise
                // follows a lone frame header, and the file is not recognised in the first place.
                test::bytes bytes = test::read_bytes(cut(
                    encode("-r 44100 -c 2", "lame --quiet -V 2 {in} {out}", dir + "/a.mp3"), 0.3));
                test::bytes garbage = noise(20000);
                bytes.insert(bytes.end(), garbage.begin(), garbage.end());
                return test::write_file(dir + "/b.mp3", bytes);
            },
            PV_ERROR_UNREADABLE_FILE},
        failure_case{"GarbageBytes",
                     [](auto dir) { return test::write_file(dir + "/garbage.wav", noise(5000)); },
                     PV_ERROR_UNSUPPORTED_FORMAT},
        failure_case{"MpegSyncThenGarbage",
                     [](auto dir) {
                         test::bytes bytes{0xff, 0xfb, 0x90, 0x64};
                         test::bytes garbage = noise(5000);
                         bytes.insert(bytes.end(), garbage.begin(), garbage.end());
                         return test::write_file(dir + "/garbage.mp3", bytes);
                     },
                     PV_ERROR_UNSUPPORTED_FORMAT},
        failure_case{"EmptyFile", [](auto dir) { return test::write_file(dir + "/e.wav", {}); },
                     PV_ERROR_UNSUPPORTED_FORMAT},
        failure_case{"MoreThan255Channels",
                     [](auto dir) {
                         test::wav file{.channels = 256, .rate = 8000};
                         // Ten frames of 256 channels with 2 bytes each, 5120 bytes: the file is
                         // whole, so the one reason left to refuse it is the channel count, one
                         // above 255.
                         file.data.resize(256 * 2 * 10);
                         return test::write_file(dir + "/wide.wav", file.build());
                     },
                     PV_ERROR_UNSUPPORTED_FORMAT},
        failure_case{"MoreThan2To32Frames",
                     [](auto dir) {
                         // STREAMINFO's 36-bit count of frames set to 2^33.
                         test::bytes bytes =
                             test::read_bytes(sox("-r 8000 -c 1 -b 16", dir + "/a.flac"));
                         // After the 4-byte mark and the 4-byte block header, STREAMINFO begins at
                         // byte 8, and its count of frames at the low half of byte 21. That half
                         // holds the count's top 4 bits, so a 2 there means 2 * 2^32 = 2^33. The
                         // high half belongs to the sample size and is kept.
                         bytes[21] = uint8_t((bytes[21] & 0xf0) | 0x2);
                         bytes[22] = bytes[23] = bytes[24] = bytes[25] = 0;
                         return test::write_file(dir + "/long.flac", bytes);
                     },
                     PV_ERROR_TOO_LONG}),
    [](const testing::TestParamInfo<failure_case> &info) { return std::string(info.param.name); });

// A file that holds fewer frames than its header says is refused with a detail
// that says how many of how many; PV_read_sound_file_as_it_is gives the frames
// it holds, as libsndfile reads them, and the count its header says, the uncut
// file's.
TEST(Read, ACutFileIsRefusedOrReadAsItIsWhenAsked)
{
    struct cut_case {
        const char *name;
        std::function<std::string(const std::string &dir)> whole;
    };
    // Formats that state their length in the header, which a cut then contradicts. -B makes sox
    // write the big-endian RIFX.
    const cut_case cases[] = {
        {"16-bit WAV", [](auto dir) { return sox("-r 44100 -c 2 -b 16", dir + "/a.wav"); }},
        {"float WAV", [](auto dir) { return sox("-r 8000 -c 1 -e float", dir + "/f.wav"); }},
        {"16-bit RIFX", [](auto dir) { return sox("-r 8000 -c 2 -b 16 -B", dir + "/x.wav"); }},
        {"FLAC", [](auto dir) { return sox("-r 44100 -c 2 -b 16", dir + "/a.flac"); }},
    };
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string whole = c.whole(test::temp_dir());
        // A WAV with a 44-byte header and 22050 frames of 4 bytes has 88244 bytes. Cut to 52946,
        // it holds 13225 whole frames and a half one, which does not count.
        const std::string path = cut(whole, 0.6);
        SF_INFO info{};
        SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        // Sized by what libsndfile says of the cut file, then shrunk below to the frames it really
        // gave, so that `held` can be compared whole.
        std::vector<float> held(size_t(info.frames * info.channels));
        const sf_count_t held_frames = sf_readf_float(file, held.data(), info.frames);
        sf_close(file);
        held.resize(size_t(held_frames * info.channels));
        SF_INFO whole_info{};
        // Opened and closed at once: just the uncut file's frame count is wanted.
        sf_close(sf_open(whole.c_str(), SFM_READ, &whole_info));
        const uint64_t said = uint64_t(whole_info.frames);
        // The premise of the case: if the cut had taken no frames, a refusal would have nothing to
        // go by.
        ASSERT_LT(uint64_t(held_frames), said);

        sound_ptr refused;
        EXPECT_EQ(PV_read_sound_file(path.c_str(), &refused.sound, nullptr),
                  PV_ERROR_UNREADABLE_FILE);
        EXPECT_EQ(refused.sound, nullptr);
        const std::string words =
            "cut short, " + std::to_string(held_frames) + " of " + std::to_string(said) + " frames";
        // The words need not be the whole detail, so they are searched for, with the path and the
        // colon before them.
        EXPECT_NE(std::string(PV_last_error_detail()).find(path + ": " + words), std::string::npos)
            << PV_last_error_detail();

        sound_ptr read;
        uint64_t header_frames = 0;
        ASSERT_EQ(PV_read_sound_file_as_it_is(path.c_str(), &read.sound, nullptr, &header_frames),
                  PV_OK)
            << PV_last_error_detail();
        EXPECT_EQ(header_frames, said);
        EXPECT_EQ(read.samples(), held);

        // On a whole file the header's count and the frames given must agree. `header_frames` is
        // written a second time here, after its first value was checked.
        sound_ptr uncut;
        ASSERT_EQ(PV_read_sound_file_as_it_is(whole.c_str(), &uncut.sound, nullptr, &header_frames),
                  PV_OK);
        EXPECT_EQ(header_frames, uncut.sound->sample_count);
    }
}

TEST(Read, AFileWithoutPermissionIsUnreadable)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    std::string path = sox("-r 8000 -c 1 -b 16", test::temp_dir() + "/a.wav");
    chmod(path.c_str(), 0);
    sound_ptr read;
    EXPECT_EQ(PV_read_sound_file(path.c_str(), &read.sound, nullptr), PV_ERROR_UNREADABLE_FILE);
    EXPECT_EQ(std::string(PV_last_error_detail()).rfind(path + ": ", 0), 0u);
}

TEST(Read, RefusesNullArguments)
{
    PV_audio_stream *sound = nullptr;
    EXPECT_EQ(PV_read_sound_file(nullptr, &sound, nullptr), PV_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(PV_read_sound_file("a.wav", nullptr, nullptr), PV_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(PV_read_sound_memory(nullptr, 10, &sound, nullptr), PV_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(PV_read_sound_memory("", 0, nullptr, nullptr), PV_ERROR_BAD_ARGUMENT);
    // A pointer that is not null with a size of 0 is a valid argument: it passes that check and is
    // refused for its contents, as an empty file is.
    EXPECT_EQ(PV_read_sound_memory("", 0, &sound, nullptr), PV_ERROR_UNSUPPORTED_FORMAT);
    // Sound in memory has no path, so these words take its place at the start of the detail.
    EXPECT_EQ(std::string(PV_last_error_detail()).rfind("sound in memory: ", 0), 0u);
    // One variable served the calls above, so this shows that none of the refusals stored a sound.
    EXPECT_EQ(sound, nullptr);
}

TEST(Read, EachThreadSeesItsOwnDetail)
{
    std::string dir = test::temp_dir();
    std::string garbage = test::write_file(dir + "/garbage.wav", test::bytes(3000, 0x55));
    std::string missing = dir + "/missing.wav";
    // Both threads must arrive the same number of times, or the one left over waits for good. That
    // is why `fail_on` counts a wrong answer and goes on, instead of leaving its loop.
    std::barrier together(2);
    auto fail_on = [&](const std::string &path, PV_result expected, int *wrong) {
        for (int i = 0; i < 200; ++i) {
            sound_ptr read;
            together.arrive_and_wait(); // both fail, then both look
            PV_result result = PV_read_sound_file(path.c_str(), &read.sound, nullptr);
            // Past this point both reads have failed and neither thread starts another before it
            // has looked. With a detail shared between threads, one of the two would now find the
            // other's path.
            together.arrive_and_wait();
            // Here `rfind` stands as a condition: 0, a detail that begins with the path, counts as
            // right, and npos as wrong.
            if (result != expected || std::string(PV_last_error_detail()).rfind(path + ": ", 0))
                ++*wrong;
        }
    };
    int wrong_garbage = 0, wrong_missing = 0;
    // Each thread has its own counter, read after the joins, so the counters need no lock.
    std::thread a(fail_on, garbage, PV_ERROR_UNSUPPORTED_FORMAT, &wrong_garbage);
    std::thread b(fail_on, missing, PV_ERROR_NO_SUCH_FILE, &wrong_missing);
    a.join();
    b.join();
    EXPECT_EQ(wrong_garbage, 0);
    EXPECT_EQ(wrong_missing, 0);
}

TEST(Read, ManyThreadsReadAtOnce)
{
    std::string path = sox("-r 44100 -c 2 -b 16", test::temp_dir() + "/a.flac");
    sndfile_reading expected = read_with_sndfile(path);
    std::vector<std::thread> threads;
    // One counter for each thread, written by that thread alone. `t` is captured by value because
    // the loop goes on changing it; the expectations wait until the threads are joined.
    std::vector<int> same(8, 0);
    for (size_t t = 0; t < same.size(); ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                sound_ptr read;
                // Adds 1 for a read that succeeds with the right samples. The && keeps `samples`
                // from being called when the read failed and `sound` is null.
                same[t] += PV_read_sound_file(path.c_str(), &read.sound, nullptr) == PV_OK &&
                           read.samples() == expected.samples;
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    for (int count : same)
        EXPECT_EQ(count, 4);
}

} // namespace

// ---------------------------------------------------------------------------
// MP4 and Matroska, written by ffmpeg (without the tests' stand-in for
// libjack, which its libavdevice cannot use)

std::string ffmpeg(const std::string &options, const std::string &in, const std::string &path)
{
    // -nostdin keeps ffmpeg from reading the test's own input, and -y makes it overwrite without
    // asking. `options` stand after the input, so they apply to the output, whose extension
    // chooses the container.
    return make("env -u LD_LIBRARY_PATH ffmpeg -v error -nostdin -y -i " + in + " " + options +
                    " " + path,
                path);
}

struct encoded_case {
    const char *name;
    // Pasted in after -c:a, so it may carry further output options, as AacMp4's does.
    const char *codec; // ffmpeg's -c:a
    const char *file;
    int rate;           // of the source, which the codec keeps
    const char *format; // as PV_read_sound_file_info says it
    // 0 asks for the very same samples. 0.1 lets the error have a tenth of the source's RMS, a
    // hundredth of its power.
    float tolerance;    // of the error's RMS to the source's
};

void PrintTo(const encoded_case &c, std::ostream *out) { *out << c.name; }

class Encoded : public testing::TestWithParam<encoded_case> {};

// The decoded sound is the source, frame for frame, within the codec's loss;
// its facts say the frames the whole read gives; a cut file is refused.
TEST_P(Encoded, IsTheSourceWithinItsCodecsLoss)
{
    const encoded_case &c = GetParam();
    const std::string dir = test::temp_dir();
    const std::string source =
        sox("-D -r " + std::to_string(c.rate) + " -c 2 -b 16", dir + "/s.wav");
    const std::string path = ffmpeg("-c:a " + std::string(c.codec), source, dir + "/" + c.file);
    // The judge is the WAV that ffmpeg was given, not another reading of the encoded file, so an
    // error shared by two decoders would not hide.
    sndfile_reading expected = read_with_sndfile(source);

    sound_ptr read;
    uint32_t mask = 99;
    ASSERT_EQ(PV_read_sound_file(path.c_str(), &read.sound, &mask), PV_OK)
        << PV_last_error_detail();
    EXPECT_EQ(read.sound->sample_rate, double(c.rate));
    EXPECT_EQ(mask, 0u);
    // Equal lengths mean that the codec's delay and padding were cut as they should be. The loop
    // below indexes both vectors with one counter and relies on this too.
    ASSERT_EQ(read.samples().size(), expected.samples.size());
    // The error's power against the signal's: a lossy codec's own noise, not
    // a sound shifted or cut (which would take as much as the signal has).
    double error = 0, signal = 0;
    const std::vector<float> got = read.samples();
    for (size_t i = 0; i < expected.samples.size(); ++i) {
        error += std::pow(double(got[i]) - expected.samples[i], 2);
        // The sums run over both channels together. An error sum of 1 against a signal sum of 100
        // gives sqrt(0.01) = 0.1, just within the lossy cases' tolerance.
        signal += std::pow(double(expected.samples[i]), 2);
    }
    if (c.tolerance == 0)
        EXPECT_TRUE(got == expected.samples) << "not the source's samples";
    else
        EXPECT_LE(std::sqrt(error / signal), c.tolerance);

    PV_sound_file_info info;
    ASSERT_EQ(PV_read_sound_file_info(path.c_str(), &info), PV_OK) << PV_last_error_detail();
    // The facts come without the whole read, so the two counts check one another.
    EXPECT_EQ(info.frame_count, read.sound->sample_count);
    EXPECT_EQ(info.channel_count, 2);
    EXPECT_STREQ(info.format, c.format);

    test::bytes bytes = test::read_bytes(path);
    sound_ptr from_memory;
    ASSERT_EQ(PV_read_sound_memory(bytes.data(), bytes.size(), &from_memory.sound, nullptr), PV_OK);
    EXPECT_TRUE(from_memory.samples() == read.samples()) << "memory and file reads differ";

    // Cut in half: the MP4 index (written last) or the stream's end is missing.
    bytes.resize(bytes.size() / 2);
    // For AacMp4 the half differs from the other MP4 files: +faststart moves the index to the
    // front, so the index survives and the sound it points to is missing. Both kinds must be
    // refused, by the read and by the facts.
    const std::string cut = test::write_file(path + ".cut", bytes);
    sound_ptr none;
    EXPECT_EQ(PV_read_sound_file(cut.c_str(), &none.sound, nullptr), PV_ERROR_UNREADABLE_FILE);
    EXPECT_EQ(none.sound, nullptr);
    EXPECT_EQ(PV_read_sound_file_info(cut.c_str(), &info), PV_ERROR_UNREADABLE_FILE);
}

// ALAC is lossless and so has the tolerance 0; the AAC and Opus cases are lossy. The rates are
// ones the codecs keep, since the test expects the source's rate back.
INSTANTIATE_TEST_SUITE_P(
    Read, Encoded,
    testing::Values(encoded_case{"Alac", "alac", "a.m4a", 44100, "MP4, ALAC", 0},
                    encoded_case{"AacM4a", "aac", "a.m4a", 44100, "MP4, AAC", 0.1f},
                    encoded_case{"AacMp4", "aac -movflags +faststart", "a.mp4", 48000, "MP4, AAC",
                                 0.1f},
                    encoded_case{"OpusWebm", "libopus", "a.webm", 48000, "WebM, Opus", 0.1f},
                    encoded_case{"OpusMka", "libopus", "a.mka", 48000, "Matroska, Opus", 0.1f}),
    [](const testing::TestParamInfo<encoded_case> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Tags, as public tools write them

struct tags_case {
    const char *name;
    std::function<std::string(const std::string &dir, const std::string &source)> write;
    const char *album; // "" where the tool writes none
    // The track is text, not a number, so "3/12" comes back as it was written. "" stands for a tag
    // that is not found.
    const char *track, *comment;
    // NAN where the file says no such value, since 0 dB is a gain a file may really state.
    double track_gain, track_peak, album_gain;
    bool compressed; // has a bit rate
};

void PrintTo(const tags_case &c, std::ostream *out) { *out << c.name; }

class Tags : public testing::TestWithParam<tags_case> {};

// Starts with a space because it is appended straight to other options. The title has a character
// outside ASCII, which shows whether the text arrives as UTF-8.
const std::string tagged = " -metadata title=Tïtle -metadata artist=Artist -metadata track=3/12"
                           " -metadata date=2021 -metadata comment=Words";

// Title, artist and date are the same for each writer and are written out here; what differs
// between the tools comes from the case.
TEST_P(Tags, AreTheWritersOwn)
{
    const std::string dir = test::temp_dir();
    const std::string path = GetParam().write(dir, sox("-r 44100 -c 2 -b 16", dir + "/source.wav"));
    PV_sound_file_tags tags;
    ASSERT_EQ(PV_read_sound_file_tags(path.c_str(), &tags), PV_OK) << PV_last_error_detail();
    EXPECT_STREQ(tags.title, "Tïtle");
    EXPECT_STREQ(tags.artist, "Artist");
    EXPECT_STREQ(tags.album, GetParam().album);
    EXPECT_STREQ(tags.track, GetParam().track);
    EXPECT_STREQ(tags.date, "2021");
    EXPECT_STREQ(tags.comment, GetParam().comment);
    // NaN is unequal to itself, so an expected NaN is matched by a test of its own and not by ==.
    // Other values must be exactly equal: they are short decimals that come from text.
    const auto same = [](double got, double expected) {
        return std::isnan(expected) ? std::isnan(got) : got == expected;
    };
    EXPECT_PRED2(same, tags.track_gain, GetParam().track_gain);
    EXPECT_PRED2(same, tags.track_peak, GetParam().track_peak);
    EXPECT_PRED2(same, tags.album_gain, GetParam().album_gain);
    EXPECT_EQ(tags.bit_rate > 0, GetParam().compressed) << tags.bit_rate;
}

// The gains hold a space and a unit, so they are quoted for the shell. The reader is to give the
// bare number, -6.5 for '-6.50 dB'.
const std::string replay_gain = " -metadata REPLAYGAIN_TRACK_GAIN='-6.50 dB'"
                                " -metadata REPLAYGAIN_TRACK_PEAK=0.988"
                                " -metadata REPLAYGAIN_ALBUM_GAIN='-7.25 dB'";

INSTANTIATE_TEST_SUITE_P(
    Read, Tags,
    testing::Values(
        tags_case{"Metaflac",
                  [](auto dir, auto source) {
                      const std::string path =
                          make("flac --silent -o " + dir + "/a.flac " + source, dir + "/a.flac");
                      // metaflac changes the file in place, so the path goes in as its argument
                      // and comes out as the result. DESCRIPTION is the field that must come back
                      // as the comment, and "+2.10 dB" must become 2.1.
                      return make("metaflac --set-tag=TITLE=Tïtle --set-tag=ARTIST=Artist "
                                  "--set-tag=ALBUM=Album --set-tag=TRACKNUMBER=3/12 "
                                  "--set-tag=DATE=2021 --set-tag=DESCRIPTION=Words "
                                  "--set-tag='REPLAYGAIN_TRACK_GAIN=+2.10 dB' "
                                  "--set-tag=REPLAYGAIN_TRACK_PEAK=0.5 " +
                                      path,
                                  path);
                  },
                  "Album", "3/12", "Words", 2.1, 0.5, NAN, true},
        tags_case{"LameId3",
                  [](auto dir, auto source) {
                      return make("lame --quiet --tt Tïtle --ta Artist --tl Album --tn 3/12 "
                                  "--ty 2021 --tc Words " +
                                      source + " " + dir + "/a.mp3",
                                  dir + "/a.mp3");
                  },
                  // libavformat skips the comment frame LAME writes in UTF-16.
                  "Album", "3/12", "", NAN, NAN, NAN, true},
        tags_case{"FfmpegId3ReplayGain",
                  [](auto dir, auto source) {
                      return ffmpeg("-c:a libmp3lame" + tagged + replay_gain, source,
                                    dir + "/a.mp3");
                  },
                  "", "3/12", "Words", -6.5, 0.988, -7.25, true},
        tags_case{"FfmpegM4a",
                  [](auto dir, auto source) {
                      // With use_metadata_tags ffmpeg writes the tags under their own names, which
                      // lets the ReplayGain keys into an MP4.
                      return ffmpeg("-c:a aac -movflags use_metadata_tags -metadata album=Album" +
                                        tagged + replay_gain,
                                    source, dir + "/a.m4a");
                  },
                  "Album", "3/12", "Words", -6.5, 0.988, -7.25, true},
        tags_case{"FfmpegWebm",
                  [](auto dir, auto source) {
                      return ffmpeg("-c:a libopus" + tagged + replay_gain, source, dir + "/a.webm");
                  },
                  "", "3/12", "Words", -6.5, 0.988, -7.25, true},
        tags_case{"Opusenc",
                  [](auto dir, auto source) {
                      // R128 gains are whole numbers of 1/256 dB, so -512 is -2 dB. The album's
                      // gain is given as ReplayGain, without a unit, and must come back unchanged,
                      // so one file checks both ways.
                      return make("opusenc --quiet --title Tïtle --artist Artist --album Album "
                                  "--tracknumber 3/12 --date 2021 --comment COMMENT=Words "
                                  "--comment REPLAYGAIN_ALBUM_GAIN=-7.25 "
                                  "--comment R128_TRACK_GAIN=-512 " +
                                      source + " " + dir + "/a.opus",
                                  dir + "/a.opus");
                  },
                  // R128's -2 dB (to -23 LUFS) is ReplayGain's +3 dB.
                  "Album", "3/12", "Words", 3.0, NAN, -7.25, true},
        tags_case{"FfmpegWavInfo",
                  [](auto dir, auto source) {
                      return ffmpeg("-metadata album=Album" + tagged, source, dir + "/a.wav");
                  },
                  // WAV's INFO has no track number libsndfile reads.
                  "Album", "", "Words", NAN, NAN, NAN, false}),
    [](const testing::TestParamInfo<tags_case> &info) { return std::string(info.param.name); });

// A tag longer than its field keeps the whole characters that fit.
TEST(Read, ALongTagIsCutAtTheEndOfACharacter)
{
    const std::string dir = test::temp_dir();
    std::string title;
    // 200 characters of 2 bytes each, 400 bytes: more than the field holds, and with each
    // character boundary at an even byte.
    for (int i = 0; i < 200; ++i)
        title += "é";
    const std::string path =
        make("flac --silent -o " + dir + "/a.flac " + sox("-r 8000 -c 1 -b 16", dir + "/a.wav") +
                 " && metaflac --set-tag=TITLE=" + title + " " + dir + "/a.flac",
             dir + "/a.flac");
    PV_sound_file_tags tags;
    ASSERT_EQ(PV_read_sound_file_tags(path.c_str(), &tags), PV_OK) << PV_last_error_detail();
    // One byte more would be the first half of the 128th character, and the text would no longer
    // be valid UTF-8.
    EXPECT_EQ(std::string(tags.title), title.substr(0, 254)); // 127 of the 2-byte characters
}

// An MP4 whose "keys" box says 218 million entries (the reader fuzzer's
// find): refused at once, without the gigabytes the count asks for.
TEST(Read, AnMp4WhoseCountsAskForGigabytesIsRefusedWithoutThem)
{
    const std::string dir = test::temp_dir();
    // use_metadata_tags matters here: it is what makes ffmpeg write the "keys" box that is damaged
    // below.
    test::bytes bytes =
        test::read_bytes(ffmpeg("-c:a aac -movflags use_metadata_tags -metadata title=T",
                                sox("-r 8000 -c 1 -b 16", dir + "/a.wav"), dir + "/a.m4a"));
    const std::string keys = "keys";
    auto box = std::search(bytes.begin(), bytes.end(), keys.begin(), keys.end());
    ASSERT_NE(box, bytes.end());
    const uint8_t count[] = {0x0d, 0x0a, 0x01, 0xa3};
    // `box` points at the box's type. The type and the version with its flags take 4 bytes each,
    // so the count begins 8 bytes on. It is big-endian: 0x0d0a01a3 is 218759587.
    std::copy(count, count + 4, box + 8); // after the version and flags
    const std::string path = test::write_file(dir + "/keys.m4a", bytes);
    // A process of its own, because `ru_maxrss` is the peak over a process's whole life, which the
    // reads of other tests would raise.
    test::child_result child = test::run_in_child([&] {
        sound_ptr read;
        PV_sound_file_tags tags;
        const bool refused =
            PV_read_sound_file(path.c_str(), &read.sound, nullptr) == PV_ERROR_UNREADABLE_FILE &&
            PV_read_sound_file_tags(path.c_str(), &tags) == PV_ERROR_UNREADABLE_FILE;
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        // Linux gives `ru_maxrss` in KB, so 1024 of them make one MB. The line goes through the
        // child's output and is taken apart again below.
        std::printf("%d %ld", refused, usage.ru_maxrss / 1024); // MB
    });
    ASSERT_EQ(child.status, 0);
    int refused = 0;
    long megabytes = 0;
    ASSERT_EQ(std::sscanf(child.output.c_str(), "%d %ld", &refused, &megabytes), 2);
    EXPECT_TRUE(refused);
    // Room for the count would break this limit even at 4 bytes an entry: 218759587 * 4 bytes are
    // about 834 MB.
    EXPECT_LT(megabytes, 600);
}

// Each input the reader fuzzer once failed on (fuzz/regressions/read_fuzzer/)
// gives a result, prints nothing and (under the sanitizers' build) does nothing
// undefined, read whole, for its facts and for its tags.
TEST(Read, TheReaderFuzzersFindsAreReadQuietly)
{
    std::vector<std::string> paths;
    for (const auto &entry : std::filesystem::directory_iterator(PAVI_READER_REGRESSIONS))
        paths.push_back(entry.path());
    // An empty folder would let the loop below pass without reading a file.
    ASSERT_FALSE(paths.empty());
    const std::string errors = test::temp_dir() + "/stderr";
    for (const std::string &path : paths) {
        // One child for each file, so a crash or a fatal sanitizer report ends that child alone
        // and the failure names its path.
        test::child_result child = test::run_in_child([&] {
            // Truncated for each file, so that what is found there afterwards was printed for this
            // one.
            int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || dup2(fd, STDERR_FILENO) < 0)
                std::_Exit(3);
            sound_ptr read;
            PV_sound_file_info info;
            PV_sound_file_tags tags;
            // The values in braces are evaluated in order, and the later calls are made even if an
            // earlier one refused the file, so the three ways in are tried on each input.
            const PV_result results[] = {PV_read_sound_file(path.c_str(), &read.sound, nullptr),
                                         PV_read_sound_file_info(path.c_str(), &info),
                                         PV_read_sound_file_tags(path.c_str(), &tags)};
            // Which result it is does not matter, as an input may be refused or read; it must just
            // be one of the library's own. Status 4 tells this failure from 3, the redirection's.
            for (PV_result result : results)
                if (result < PV_OK || result > PV_ERROR_NO_VOICE)
                    std::_Exit(4);
        });
        EXPECT_EQ(child.status, 0) << path;
        EXPECT_EQ(test::read_text(errors), "") << path << " printed on standard error";
    }
}
