// pavi on sound files that the library's decoder refuses or has no decoder
// for, written by independent tools, played into a captured ALSA device and
// compared with libsndfile's reading; its messages for files neither reader
// takes; and sounds converted for a device that refuses their format.

#include "session.h"
#include "support.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// Standard output and standard error are kept apart so that a test can require a message on one
// and silence on the other. The tests here expect status 0 for success and 1 where a file was
// refused.
struct pavi_result {
    std::string output; // standard output
    std::string errors; // standard error
    int status;
};

// Runs pavi with these arguments and returns once it has ended. Only standard error is redirected
// by hand, inside the callback; standard output comes back through run_in_child's result.
pavi_result run_pavi(const std::vector<std::string> &arguments)
{
    std::string errors_path = test::temp_dir() + "/stderr";
    test::child_result result = test::run_in_child([&] {
        // The redirection must come before exec_pavi, so that the program starts with its standard
        // error already going to the file.
        freopen(errors_path.c_str(), "w", stderr);
        test::exec_pavi(arguments);
    });
    // The file is read only after run_in_child has returned the status, when the program's
    // messages are all in it.
    return {result.output, test::read_text(errors_path), result.status};
}

// Runs a shell command that writes a sound file; returns the file's path.
std::string make(const std::string &command, const std::string &path)
{
    // Appended at the very end, so in a pipeline the redirection belongs to the last command
    // alone. The status tested below is likewise the last command's.
    std::string line = command + " 2>&1";
    if (std::system(line.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
    // Handing the path back lets a writer be a single expression: make the file and return where
    // it is.
    return path;
}

// A file as libsndfile decodes it, the reference for the captured sound. The samples are
// interleaved, channel after channel within each frame.
struct sndfile_reading {
    SF_INFO info{};
    std::vector<float> samples;
};

// Throws where libsndfile cannot open the file, which GoogleTest reports as a failure of the
// running test, so a caller never compares against an empty reading of an unopened file.
sndfile_reading read_with_sndfile(const std::string &path)
{
    sndfile_reading reading;
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &reading.info);
    if (!file)
        throw std::runtime_error("libsndfile cannot open " + path);
    // Sized from the frame count in the header, which is only what the file announces.
    reading.samples.resize(size_t(reading.info.frames) * size_t(reading.info.channels));
    // The readf functions count in frames, not single samples, so the limit passed is info.frames
    // while the buffer holds frames times channels.
    sf_count_t read = sf_readf_float(file, reading.samples.data(), reading.info.frames);
    sf_close(file);
    // Shrinks to what was really decoded. If fewer frames came than the header announced, the rest
    // of the buffer would otherwise stay as zeros and pass for sound.
    reading.samples.resize(size_t(read) * size_t(reading.info.channels));
    return reading;
}

// The samples without the silent frames at both ends: what a capture holds
// of them once PortAudio's priming zeros and the padding of the last buffer
// are taken away.
std::vector<float> without_silent_ends(std::vector<float> samples, unsigned channels)
{
    // A frame is silent only if each channel is exactly 0; one channel with any other value keeps
    // the whole frame.
    auto silent = [&](size_t frame) {
        for (unsigned c = 0; c < channels; ++c)
            if (samples[frame * channels + c] != 0.0f)
                return false;
        return true;
    };
    // From here on, first is the first frame kept and frames ends up one past the last. With 2
    // channels and the samples 0,0, 0,0.5, 0,0, 0.1,0, 0,0 there are 5 frames; first becomes 1 and
    // frames 4, so three frames are returned, the silent one in the middle among them.
    size_t frames = samples.size() / channels;
    size_t first = 0;
    while (first < frames && silent(first))
        ++first;
    // The bound is first, not 0: if the sound is all silence, first already equals frames, the
    // loop does not run and the result is empty.
    while (frames > first && silent(frames - 1))
        --frames;
    return std::vector<float>(samples.begin() + long(first * channels),
                              samples.begin() + long(frames * channels));
}

// Call it after the playback has ended, with the channel count the device was opened with, as
// frames are cut from the recording by that count. Whatever it is compared with must have its
// silent ends removed too, or be known to have none.
std::vector<float> played(const std::string &capture, unsigned channels)
{
    return without_silent_ends(test::captured_frames(capture, channels), channels);
}

// ---------------------------------------------------------------------------
// Files from other writers

struct writer_case {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *name;
    // Writes the file into the folder given; returns its path.
    std::function<std::string(const std::string &)> write;
    // Compared letter by letter with the output of info, and also searched for in the output of
    // play.
    const char *format; // as pavi info names it
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; without it
// a failure would print the struct's raw bytes.
void PrintTo(const writer_case &c, std::ostream *out) { *out << c.name; }

// A chain of sox effects, so it has to stand after the output file on the command line. "remix -"
// mixes the channels down to one, so files made with it that have several channels carry the same
// sound in each.
const char *const sound = "synth 0.3 sine 300 sine 450 sine 700 sine 1100 sine 1700 sine 2300 "
                          "remix - vol 0.8";

// The null input (-n) means the options describe the output file, and sox picks the file type from
// the extension in path.
std::string sox(const std::string &options, const std::string &path)
{
    return make("sox -V1 -n " + options + " " + path + " " + sound, path);
}

// Writes `sound` with sox as WAV, then has `command` turn it into the file
// `name`, with {in} and {out} in the command standing for the two paths.
std::string encode(const std::string &dir, const std::string &sox_options, std::string command,
                   const std::string &name)
{
    // The source is always in.wav in the same folder, so name must be something else, or the
    // command would write over its own input.
    std::string in = sox(sox_options, dir + "/in.wav");
    std::string out = dir + "/" + name;
    // Both placeholders must be present: find would otherwise give npos and replace would throw. 4
    // and 5 are the lengths of "{in}" and "{out}". Each search runs on the current text, so their
    // order in the command does not matter, but only the first of each is replaced.
    command.replace(command.find("{in}"), 4, in);
    command.replace(command.find("{out}"), 5, out);
    return make(command, out);
}

// 16-bit stereo PCM with an 18-byte format chunk (an extension size of 0).
std::string eighteen_byte_format_chunk(const std::string &dir)
{
    // The longer format chunk makes the library refuse plain PCM as "not PCM", so this file is
    // read through libsndfile; the Verbose test relies on that.
    test::wav file{.channels = 2, .rate = 22050, .fmt_size = 18};
    // Left climbs from -9000 to 18993 and right falls from 20000 to -23989, all inside 16 bits.
    // The channels differ, so swapped or merged channels would show.
    for (int i = 0; i < 4000; ++i) {
        test::put_16(file.data, uint16_t(i * 7 - 9000));
        test::put_16(file.data, uint16_t(20000 - i * 11));
    }
    return test::write_file(dir + "/fmt18.wav", file.build());
}

// Plain 16-bit mono PCM with a LIST chunk before the data whose title holds
// the bytes "data".
std::string title_holding_data(const std::string &dir)
{
    // A LIST chunk's body starts with its type, here INFO, and the title's chunk follows inside
    // it.
    test::bytes info = test::tag("INFO");
    // The two closing zeros make the title 10 bytes, an even length, so no padding byte is due. A
    // reader that searched for the bytes "data" instead of stepping from chunk to chunk would take
    // the title's end for the sound.
    test::bytes title = test::chunk("INAM", {'m', 'e', 't', 'a', 'd', 'a', 't', 'a', 0, 0});
    info.insert(info.end(), title.begin(), title.end());
    test::wav file{.rate = 8000, .before_data = test::chunk("LIST", info)};
    for (int i = 0; i < 3000; ++i)
        test::put_16(file.data, uint16_t((i % 100) * 300 - 15000));
    return test::write_file(dir + "/title.wav", file.build());
}

// Holds no state: each test makes its own file from the parameter, so the cases can run alone or
// in any order.
class Writers : public testing::TestWithParam<writer_case> {};

// Takes one file through both commands. libsndfile's reading gives the figures that info must show
// and the samples that play must send to the device.
TEST_P(Writers, InfoShowsTheFormatAndPlayGivesLibsndfilesSamples)
{
    std::string path = GetParam().write(test::temp_dir());
    sndfile_reading expected = read_with_sndfile(path);
    const unsigned channels = unsigned(expected.info.channels);

    pavi_result info = run_pavi({"info", path});
    ASSERT_EQ(info.status, 0) << info.errors;
    EXPECT_EQ(info.errors, "");
    char figures[160];
    // Builds the start of the info line, up to the frame count. For TitleHoldingData it is "  WAV,
    // 16-bit PCM, 1 channel, 8000 Hz, 3000 frames, "; what follows the last comma is not checked.
    std::snprintf(figures, sizeof figures, "  %s, %u %s, %d Hz, %u frames, ", GetParam().format,
                  channels, channels == 1 ? "channel" : "channels", expected.info.samplerate,
                  unsigned(expected.info.frames));
    // rfind with position 0 can only match at the very start, so this asks whether the output
    // begins with the text, without searching the rest.
    EXPECT_EQ(info.output.rfind(path + "\n" + figures, 0), 0u) << info.output;

    // Has to come before the run it is meant to record; the path returned is read once play has
    // ended.
    std::string capture = test::capture_playback();
    pavi_result play = run_pavi({"play", path});
    ASSERT_EQ(play.status, 0) << play.errors;
    EXPECT_EQ(play.errors, "");
    EXPECT_NE(play.output.find(GetParam().format), std::string::npos) << play.output;
    // The capture device has the channels of each: 5.1 is kept 5.1.
    if (channels == 6)
        EXPECT_NE(play.output.find(", played as 5.1\n"), std::string::npos) << play.output;
    else
        EXPECT_EQ(play.output.find("played as"), std::string::npos) << play.output;
    // Exact equality, without a tolerance, also for the lossy formats. Both sides lose their
    // silent ends, because a sine starts at zero and the file's own leading zeros cannot be told
    // from the device's.
    EXPECT_TRUE(played(capture, channels) == without_silent_ends(expected.samples, channels))
        << "the captured sound is not libsndfile's reading of the file";
}

// The names turn into tests such as
// Cli/Writers.InfoShowsTheFormatAndPlayGivesLibsndfilesSamples/Sox24Bit. A new case needs a writer
// that returns its path and the exact format text that pavi prints.
INSTANTIATE_TEST_SUITE_P(
    Cli, Writers,
    testing::Values(
        writer_case{"Sox24Bit", [](auto dir) { return sox("-r 48000 -b 24", dir + "/s24.wav"); },
                    "WAV extensible, 24-bit PCM"},
        writer_case{"SoxFloat",
                    [](auto dir) { return sox("-r 44100 -c 2 -e float -b 32", dir + "/f.wav"); },
                    "WAV, 32-bit float"},
        writer_case{"Sox6Channels",
                    [](auto dir) {
                        // Written out instead of calling sox(), whose effects mix everything to
                        // one channel: here each of the six channels needs its own tone, so that a
                        // wrong channel order is noticed.
                        return make("sox -V1 -n -r 48000 -c 6 -b 16 " + dir +
                                        "/six.wav synth 0.5 sine 300 sine 500 sine 700 sine 900 "
                                        "sine 1100 sine 1300 gain -10",
                                    dir + "/six.wav");
                    },
                    "WAV extensible, 16-bit PCM"},
        writer_case{"SoxThroughAPipe",
                    [](auto dir) {
                        // Writing to a pipe, sox cannot go back to fill in the lengths in the
                        // header once the sound is done, so a reader has to cope with lengths that
                        // do not match the file. "-t wav" is needed because "-" has no extension
                        // to go by.
                        return make("sox -V1 -n -r 44100 -c 2 -b 16 -t wav - " +
                                        std::string(sound) + " | cat > " + dir + "/pipe.wav",
                                    dir + "/pipe.wav");
                    },
                    "WAV, 16-bit PCM"},
        writer_case{"EighteenByteFormatChunk", eighteen_byte_format_chunk, "WAV, 16-bit PCM"},
        writer_case{"TitleHoldingData", title_holding_data, "WAV, 16-bit PCM"},
        writer_case{"UpperCaseExtension",
                    [](auto dir) { return sox("-r 8000 -b 16", dir + "/caps.Wav"); },
                    "WAV, 16-bit PCM"},
        writer_case{"SoxFlac", [](auto dir) { return sox("-r 44100 -c 2 -b 16", dir + "/s.flac"); },
                    "FLAC, 16-bit"},
        writer_case{"FlacTool",
                    [](auto dir) {
                        // The flac command names its output first; encode fills the placeholders
                        // in by name, so that is fine.
                        return encode(dir, "-r 32000 -c 2 -b 24", "flac -s -o {out} {in}",
                                      "24.flac");
                    },
                    "FLAC, 24-bit"},
        writer_case{"SoxAiff", [](auto dir) { return sox("-r 22050 -b 16", dir + "/s.aiff"); },
                    "AIFF, 16-bit PCM"},
        writer_case{"SoxOggVorbis", [](auto dir) { return sox("-r 44100 -c 2", dir + "/s.ogg"); },
                    "Ogg Vorbis"},
        writer_case{"Opusenc",
                    [](auto dir) {
                        return encode(dir, "-r 48000 -c 2 -b 16", "opusenc --quiet {in} {out}",
                                      "s.opus");
                    },
                    "Ogg Opus"},
        writer_case{"Lame",
                    [](auto dir) {
                        return encode(dir, "-r 44100 -c 2 -b 16", "lame --quiet {in} {out}",
                                      "s.mp3");
                    },
                    "MP3"}),
    [](const testing::TestParamInfo<writer_case> &info) { return std::string(info.param.name); });

// Uses one file that the library refuses and one that it accepts, so that both readers are named
// in the verbose output.
TEST(Verbose, ShowsTheLibrarysMessagesAndTheReaderOnStandardError)
{
    std::string dir = test::temp_dir();
    std::string refused = eighteen_byte_format_chunk(dir);
    // Four bytes are two 16-bit mono frames, the "4 bytes" in the library's message below.
    test::wav plain{.rate = 8000, .data = {1, 2, 3, 4}};
    std::string accepted = test::write_file(dir + "/plain.wav", plain.build());

    pavi_result quiet = run_pavi({"info", refused});
    EXPECT_EQ(quiet.errors, "");
    // Without --verbose the library's message must appear on neither stream: the line above covers
    // standard error, this one standard output.
    EXPECT_EQ(quiet.output.find("not PCM"), std::string::npos) << quiet.output;

    pavi_result verbose = run_pavi({"info", "--verbose", refused, accepted});
    EXPECT_EQ(verbose.status, 0);
    // The text looked for runs across a line break, so it also checks the order: the library's
    // reason comes first and the reader that took the file directly after it.
    EXPECT_NE(verbose.errors.find("audio data is not PCM. cannot read this yet\n"
                                  "pavi: " +
                                  refused + ": loaded by libsndfile: WAV, 16-bit PCM\n"),
              std::string::npos)
        << verbose.errors;
    EXPECT_NE(verbose.errors.find("data chunk is 4 bytes\npavi: " + accepted +
                                  ": loaded by pavi: WAV, 16-bit PCM\n"),
              std::string::npos)
        << verbose.errors;
    // Standard output stays fit for scripts: even with --verbose the library's messages go to
    // standard error only.
    EXPECT_EQ(verbose.output.find("not PCM"), std::string::npos) << verbose.output;
    EXPECT_EQ(verbose.output.find("data chunk"), std::string::npos) << verbose.output;

    // The recording's path is not needed; the call is made so that play has the capture device to
    // open.
    test::capture_playback();
    pavi_result play = run_pavi({"play", "--verbose", refused});
    EXPECT_EQ(play.status, 0);
    EXPECT_NE(play.errors.find("not PCM. cannot read this yet\npavi: " + refused +
                               ": loaded by libsndfile: WAV, 16-bit PCM\n"),
              std::string::npos)
        << play.errors;
}

// The library does not look at the "WAVE" id, libsndfile does: a file without
// it plays only if the library is asked first, also without --verbose.
// Under each extension the library decodes.
TEST(Library, ReadsWhatItAcceptsFirst)
{
    test::wav file{.rate = 8000};
    // The + 1 keeps every sample away from zero, from 1 up to 31961, so trimming the silent ends
    // removes none of them and exactly 800 frames must come back.
    for (int i = 0; i < 800; ++i)
        test::put_16(file.data, uint16_t(i * 40 + 1));
    test::bytes bytes = file.build();
    // Offset 8 is where the "WAVE" id stands, after "RIFF" and the 4-byte length.
    std::copy_n("XXXX", 4, bytes.begin() + 8);
    for (const char *extension : {"wav", "WAV", "wave", "WAVE"}) {
        SCOPED_TRACE(extension);
        std::string path = test::write_file(test::temp_dir() + "/no_wave_id." + extension, bytes);

        pavi_result info = run_pavi({"info", path});
        EXPECT_EQ(info.status, 0) << info.errors;
        EXPECT_EQ(
            info.output.rfind(path + "\n  WAV, 16-bit PCM, 1 channel, 8000 Hz, 800 frames", 0), 0u)
            << info.output;
        std::string capture = test::capture_playback();
        pavi_result play = run_pavi({"play", path});
        EXPECT_EQ(play.status, 0) << play.errors;
        std::vector<float> values = played(capture, 1);
        // An ASSERT, so that a short recording stops the test before index 799 is read.
        ASSERT_EQ(values.size(), 800u);
        // 31961 / 32768 is exact in a float, as the divisor is a power of two, so plain equality
        // holds.
        EXPECT_EQ(values[799], float(799 * 40 + 1) / 32768.0f);
    }
}

// ---------------------------------------------------------------------------
// Files neither reader takes

struct refusal_case {
    const char *name;
    // Makes the file in the folder given; returns its path.
    std::function<std::string(const std::string &)> make;
    // The whole text after the path: the test adds the prefix and the line end and compares for
    // equality, so any extra line on standard error fails it.
    const char *message; // after "pavi: PATH: "
};

void PrintTo(const refusal_case &c, std::ostream *out) { *out << c.name; }

// A WAVE file of 4-bit samples coded by `format_code`, with the format chunk's
// two extra bytes as such codecs have them.
std::string coded_wav(const std::string &path, uint16_t format_code)
{
    test::wav file{.format_code = format_code, .rate = 8000, .bits = 4, .fmt_size = 20};
    // Both cases built here share the same sound bytes, so only the format code can lead to their
    // different messages.
    file.data.assign(200, 0x5A);
    return test::write_file(path, file.build());
}

class Refusals : public testing::TestWithParam<refusal_case> {};

// Each file is given to info together with a good one, then to play alone.
TEST_P(Refusals, SayWhatTheFileIsOnceOnStandardError)
{
    std::string dir = test::temp_dir();
    std::string path = GetParam().make(dir);
    // Written after the case's own file and into the same folder, so a case must not use the name
    // good.wav.
    std::string good = test::write_file(dir + "/good.wav", test::wav{.data = {9, 9}}.build());
    const std::string message = "pavi: " + path + ": " + GetParam().message + "\n";

    // The refused file comes first, which shows that pavi goes on to the next one and still ends
    // with status 1.
    pavi_result info = run_pavi({"info", path, good});
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.errors, message);
    EXPECT_EQ(info.output.rfind(good + "\n", 0), 0u) << "only the good file is shown:\n"
                                                     << info.output;

    test::capture_playback();
    pavi_result play = run_pavi({"play", path});
    EXPECT_EQ(play.status, 1);
    EXPECT_EQ(play.errors, message);
    // Nothing may be announced as playing before the file has been refused.
    EXPECT_EQ(play.output, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Refusals,
    testing::Values(
        refusal_case{"Missing", [](auto dir) { return dir + "/missing.wav"; }, "no such file"},
        refusal_case{"Directory", [](auto dir) { return dir; }, "a directory, not a sound file"},
        refusal_case{"Device", [](auto) { return std::string("/dev/null"); }, "not a regular file"},
        refusal_case{"Empty", [](auto dir) { return test::write_file(dir + "/empty.flac", {}); },
                     "an empty file"},
        refusal_case{"Text",
                     [](auto dir) {
                         return test::write_file(dir + "/text.wav", {'h', 'e', 'l', 'l', 'o'});
                     },
                     "not a sound file pavi knows"},
        refusal_case{"Mp4",
                     [](auto dir) {
                         // The box's length as a big-endian number: 24 is these 4 bytes plus the
                         // 20 of text below.
                         test::bytes box{0, 0, 0, 24};
                         // The length 20 is given because the text holds zero bytes, at which a
                         // string made from the pointer alone would end.
                         for (char c : std::string("ftypM4A \0\0\0\0M4A mp42", 20))
                             box.push_back(uint8_t(c));
                         return test::write_file(dir + "/song.m4a", box);
                     },
                     "not a readable MP4 file (Invalid data found when processing input)"},
        refusal_case{"Midi",
                     [](auto dir) {
                         // A complete MIDI header and nothing after it: length 6, format 1, two
                         // tracks, 0x01E0 = 480 ticks per quarter note.
                         return test::write_file(dir + "/tune.mid", {'M', 'T', 'h', 'd', 0, 0, 0, 6,
                                                                     0, 1, 0, 2, 1, 0xE0});
                     },
                     "MIDI, which pavi cannot read"},
        refusal_case{"Wma",
                     [](auto dir) {
                         return test::write_file(dir + "/song.wma",
                                                 {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                                  0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C});
                     },
                     "WMA, which pavi cannot read"},
        refusal_case{"G726", [](auto dir) { return coded_wav(dir + "/g726.wav", 0x0045); },
                     "G.726 ADPCM WAV, which pavi cannot read"},
        refusal_case{"UnknownCoding", [](auto dir) { return coded_wav(dir + "/odd.wav", 0x1234); },
                     "WAV of format code 0x1234, which pavi cannot read"},
        refusal_case{"TwoHundredFiftySixChannels",
                     [](auto dir) { return sox("-r 8000 -c 256 -b 16", dir + "/256.wav"); },
                     "256 channels; pavi plays 1 to 255"},
        refusal_case{"CutShort",
                     [](auto dir) {
                         test::bytes head = test::wav{}.build();
                         // 30 bytes end inside the format chunk: 12 of RIFF header, 8 of chunk
                         // header and 10 of its body. The format code can still be read, but no
                         // data chunk follows.
                         head.resize(30);
                         return test::write_file(dir + "/short.wav", head);
                     },
                     "PCM WAV: Error in WAV file. No 'data' chunk marker."}),
    [](const testing::TestParamInfo<refusal_case> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Formats the device refuses

// The capture device takes 1 to 128 channels at rates from about 1 kHz to
// 384 kHz, and 44,100 Hz is its own rate.
constexpr double device_rate = 44100.0;

// 255 channels, the most a PV_audio_stream holds, are taken from libsndfile
// too (sox writes them as WAV extensible, which the library refuses).
TEST(Conversion, TwoHundredFiftyFiveChannelsFromLibsndfileAreTaken)
{
    std::string path = sox("-r 8000 -c 255 -b 16", test::temp_dir() + "/255.wav");
    // Only info is run, so this checks reading and not playing. With the 256-channel case among
    // the refusals it marks both sides of the limit.
    pavi_result info = run_pavi({"info", path});
    EXPECT_EQ(info.status, 0) << info.errors;
    EXPECT_EQ(info.output.rfind(path + "\n  WAV extensible, 16-bit PCM, 255 channels, 8000 Hz", 0),
              0u)
        << info.output;
}

// ---------------------------------------------------------------------------
// Surround

// `channels` channels at 8000 Hz for 0.25 s, every sample told apart: channel
// c of frame f holds (f + 1) * 8 + c steps.
std::string write_surround(const std::string &dir, uint16_t channels)
{
    test::wav file{.channels = channels, .rate = 8000};
    // Frame f takes the values from 8(f + 1) to 8(f + 1) + 7, so up to 8 channels no two samples
    // are alike; a ninth would repeat the next frame's first. The largest, 2000 * 8 + 7 = 16007,
    // fits 16 bits, and none is zero, so trimming leaves the sound whole.
    for (int f = 0; f < 2000; ++f)
        for (int c = 0; c < channels; ++c)
            test::put_16(file.data, uint16_t((f + 1) * 8 + c));
    return test::write_file(dir + "/surround.wav", file.build());
}

struct surround_case {
    uint16_t channels;
    const char *layout;
};

// The layout serves as the label here. It could not be part of a test's name, as "5.1" has a dot,
// so these tests are numbered instead.
void PrintTo(const surround_case &c, std::ostream *out) { *out << c.layout; }

class Surround : public testing::TestWithParam<surround_case> {};

// The capture device takes any count of channels: the stream opens with the
// sound's, and the device records them sample for sample.
TEST_P(Surround, IsKeptWhereTheDeviceHasTheChannels)
{
    const std::string path = write_surround(test::temp_dir(), GetParam().channels);
    const std::string capture = test::capture_playback();
    pavi_result play = run_pavi({"play", path});
    ASSERT_EQ(play.status, 0) << play.errors;
    // The line end right after the layout matters: it rules out a further " at ... Hz", which
    // would mean the sound had been converted.
    EXPECT_NE(play.output.find(std::string(", played as ") + GetParam().layout + "\n"),
              std::string::npos)
        << play.output;
    EXPECT_TRUE(played(capture, GetParam().channels) ==
                without_silent_ends(read_with_sndfile(path).samples, GetParam().channels))
        << "the captured sound is not the file's";
}

INSTANTIATE_TEST_SUITE_P(Cli, Surround,
                         testing::Values(surround_case{4, "quad"}, surround_case{6, "5.1"},
                                         surround_case{8, "7.1"}));

TEST(Conversion, ChannelsTheDeviceRefusesAreMixedDownToStereo)
{
    // 255 channels: channel c of frame f holds (f + 1) * (c + 1) steps.
    constexpr int frames = 500;
    test::wav file{.channels = 255, .rate = 8000};
    // The products are divided by 4, rounding down, to fit 16 bits: the largest is 500 * 255 / 4 =
    // 31875. Even in frame 0, where the first three channels round to 0, later channels on both
    // sides do not, so no frame is silent and all 500 survive the trimming.
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < 255; ++c)
            test::put_16(file.data, uint16_t((f + 1) * (c + 1) / 4));
    std::string path = test::write_file(test::temp_dir() + "/many.wav", file.build());

    std::string capture = test::capture_playback();
    pavi_result result = run_pavi({"play", path});
    ASSERT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.errors, "");
    // 500 frames at 8000 Hz last 0.0625 s, shown as 0:00.1. The rate is unchanged: only the
    // channels are converted.
    EXPECT_NE(result.output.find("255 channels, 8000 Hz, 0:00.1, played as 2 channels at 8000 Hz"),
              std::string::npos)
        << result.output;
    std::vector<float> values = played(capture, 2);
    ASSERT_EQ(values.size(), 2u * frames);
    for (int f = 0; f < frames; ++f)
        for (int side = 0; side < 2; ++side) {
            // Left is the mean of the 128 even channels and right that of the 127 odd ones,
            // counting from 0. In the last frame channel c holds 125 * (c + 1), so both means are
            // 16000 steps, or 0.48828.
            double sum = 0.0;
            int count = 0;
            // Evaluated from left to right, the division by 4 is still an integer one, which gives
            // the very values written to the file; only then does 32768.0 turn them into a
            // fraction.
            for (int c = side; c < 255; c += 2, ++count)
                sum += (f + 1) * (c + 1) / 4 / 32768.0;
            ASSERT_NEAR(values[2 * f + side], sum / count, 1e-6) << "frame " << f;
        }
}

TEST(Conversion, TheStatusLineSaysWhatWasDoneForTheDevice)
{
    test::wav file{.channels = 255, .rate = 8000};
    // 255 channels of 2 bytes for 800 frames: 0.1 s at 8000 Hz.
    file.data.assign(255 * 2 * 800, 0x10);
    std::string path = test::write_file(test::temp_dir() + "/many.wav", file.build());
    test::discard_playback();
    // Run in a terminal session, unlike the other plays here, because the status line is what is
    // being tested; the sound itself is discarded.
    test::terminal_session pavi({"play", path});
    EXPECT_TRUE(pavi.wait_for("loop off, played as 2 channels at 8000 Hz")) << pavi.output();
    EXPECT_EQ(pavi.exit_status(), 0) << pavi.output();
}

struct rate_case {
    const char *name;
    uint32_t rate;
    // Frames, not samples: the stereo file holds twice as many values.
    int frames;
};

void PrintTo(const rate_case &c, std::ostream *out) { *out << c.name; }

class Rates : public testing::TestWithParam<rate_case> {};

// A steady half-scale stereo sound at a rate the device refuses is played at
// the device's rate, for as long.
TEST_P(Rates, AreResampledToTheDevicesRate)
{
    test::wav file{.channels = 2, .rate = GetParam().rate};
    for (int i = 0; i < 2 * GetParam().frames; ++i)
        test::put_16(file.data, 16384);
    std::string path = test::write_file(test::temp_dir() + "/steady.wav", file.build());

    std::string capture = test::capture_playback();
    pavi_result result = run_pavi({"play", path});
    ASSERT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.errors, "");
    EXPECT_NE(result.output.find("played as 2 channels at 44100 Hz"), std::string::npos)
        << result.output;
    std::vector<float> values = played(capture, 2);
    // One hertz: 10 * 44100 / 1 = 441000 frames, 10 s. Five megahertz: 100000 * 44100 / 5000000 =
    // 882 frames, 0.02 s. The 1 % allowed below is 4410 and about 9 frames.
    const double expected = GetParam().frames * device_rate / GetParam().rate;
    EXPECT_NEAR(double(values.size()) / 2, expected, expected * 0.01);
    // The level over the middle half, both channels alike.
    double sum = 0.0;
    const size_t frames = values.size() / 2;
    // The outer quarters are left out because resampling can ramp the level at the start and end
    // of a steady sound. Of 882 frames, 220 to 660 are averaged.
    for (size_t f = frames / 4; f < frames * 3 / 4; ++f) {
        ASSERT_EQ(values[2 * f], values[2 * f + 1]) << "frame " << f;
        sum += values[2 * f];
    }
    // 16384 / 32768 = 0.5, the level that was written. The divisor repeats the loop's bounds and
    // must change with them.
    EXPECT_NEAR(sum / double(frames * 3 / 4 - frames / 4), 0.5, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Cli, Rates,
                         testing::Values(rate_case{"OneHertz", 1, 10},
                                         rate_case{"FiveMegahertz", 5000000, 100000}),
                         [](const testing::TestParamInfo<rate_case> &info) {
                             return std::string(info.param.name);
                         });

// Unlike a file, a tone has no samples to resample: pavi computes it at the device's rate, and the
// expected line says so.
TEST(Conversion, ToneAtARateTheDeviceRefusesIsMadeAtItsOwnRate)
{
    std::string capture = test::capture_playback();
    pavi_result result = run_pavi({"tone", "--rate", "1", "--seconds", "0.5", "--freq", "441"});
    ASSERT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.output, "sine 441 Hz, 0.5 s at 44100 Hz (the device takes no 1 Hz)\n");
    EXPECT_EQ(result.errors, "");
    std::vector<float> values = played(capture, 2);
    // 22050 frames, give or take 441; the sine starts at zero, so trimming may take a little off
    // its ends.
    EXPECT_NEAR(double(values.size()) / 2, 0.5 * device_rate, 0.01 * device_rate);
    // 441 Hz at 44,100 Hz: a period of 100 frames.
    ASSERT_GT(values.size(), 400u);
    // The left channel at two frames one period apart. Frames lost at the start shift both alike,
    // so the comparison holds wherever the trimmed sound begins.
    EXPECT_NEAR(values[2 * 300], values[2 * 200], 1e-3);
    EXPECT_NEAR(*std::max_element(values.begin(), values.end()), 0.5, 0.01);
}

} // namespace
