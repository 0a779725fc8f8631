// The loader and the engine's reader over a file whose reads fail part way (a
// disk that fails): this program's read() and pread() take the place of the C
// library's for the library, and fail once the bytes they were given are used
// up.
#include "pavi.h"
#include "pavi_decoder.h"
#include "pavi_engine.h"
#include "support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<long> bytes_left{-1}; // -1: every read is the C library's own

} // namespace

// Reads by `real` at most the bytes left; fails with EIO once none are.
template <class Read> ssize_t limited(size_t count, const Read &real)
{
    const long left = bytes_left.load();
    if (left == 0) {
        errno = EIO;
        return -1;
    }
    if (left > 0)
        count = std::min(count, size_t(left));
    const ssize_t got = real(count);
    if (left > 0 && got > 0)
        bytes_left -= got;
    return got;
}

extern "C" ssize_t read(int fd, void *buffer, size_t count)
{
    static const auto real =
        reinterpret_cast<ssize_t (*)(int, void *, size_t)>(dlsym(RTLD_NEXT, "read"));
    return limited(count, [&](size_t allowed) { return real(fd, buffer, allowed); });
}

extern "C" ssize_t pread(int fd, void *buffer, size_t count, off_t offset)
{
    static const auto real =
        reinterpret_cast<ssize_t (*)(int, void *, size_t, off_t)>(dlsym(RTLD_NEXT, "pread"));
    return limited(count, [&](size_t allowed) { return real(fd, buffer, allowed, offset); });
}

namespace {

std::string wave_file(const std::string &name, size_t data_bytes)
{
    test::wav file{.channels = 2};
    file.data.assign(data_bytes, 0x35);
    return test::write_file(test::temp_dir() + "/" + name, file.build());
}

// A read that fails part way refuses the file, as one that fails at once
// does, whether the file goes into a new buffer (the last one is kept) or into
// the last one (which then holds nothing).
TEST(Loader, AReadThatFailsPartWayRefusesTheFile)
{
    const std::string first = wave_file("first.wav", 400000);
    const std::string larger = wave_file("larger.wav", 900000);
    const std::string fitting = wave_file("fitting.wav", 300000);
    for (const std::string &path : {larger, fitting}) {
        auto result = test::run_in_child([&] {
            stream_ptr kept(PV_load_audio_file(first.c_str(), 0));
            uint8_t *buffer = file_buffer;
            bytes_left = 200000;
            PV_audio_stream *refused = PV_load_audio_file(path.c_str(), 0);
            bytes_left = -1;
            const bool right = kept && !refused &&
                               (path == larger ? file_buffer == buffer && file_buffer[44] == 0x35
                                               : file_buffer == buffer && get_1() == 0);
            std::exit(right ? 0 : 1);
        });
        EXPECT_EQ(result.status, 0) << path;
        EXPECT_EQ(result.output, "file \"" + path + "\" could not be read\n");
    }
}

// A sound file of each decoder's, whose reads fail after `bytes_left` bytes:
// the engine's reader and its facts say the file is unreadable, and why.
struct failure_case {
    const char *name;
    const char *command; // writes the file {out}
    long bytes_left;     // 0: its first read fails; else past its header
};

void PrintTo(const failure_case &c, std::ostream *out) { *out << c.name; }

class Reader : public testing::TestWithParam<failure_case> {};

TEST_P(Reader, SaysAFileWhoseReadsFailIsUnreadable)
{
    std::string command = GetParam().command;
    const std::string path = test::temp_dir() + "/sound";
    command.replace(command.find("{out}"), 5, path);
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
    const std::string said = path + ": " + std::strerror(EIO);
    PV_audio_stream *sound = nullptr;
    bytes_left = GetParam().bytes_left;
    EXPECT_EQ(PV_read_sound_file(path.c_str(), &sound, nullptr), PV_ERROR_UNREADABLE_FILE);
    bytes_left = -1;
    EXPECT_EQ(PV_last_error_detail(), said);
    EXPECT_EQ(sound, nullptr);
    if (GetParam().bytes_left == 0) {
        PV_sound_file_info info;
        bytes_left = 0;
        EXPECT_EQ(PV_read_sound_file_info(path.c_str(), &info), PV_ERROR_UNREADABLE_FILE);
        bytes_left = -1;
        EXPECT_EQ(PV_last_error_detail(), said);
    }
}

#define SINE "sox -V1 -n -r 44100 -c 2 -b 16 "
#define SIGNAL " synth 10 sine 440"

INSTANTIATE_TEST_SUITE_P(
    Decoders, Reader,
    testing::Values(
        failure_case{"WaveAtOnce", SINE "-t wav {out}" SIGNAL, 0},
        failure_case{"WavePartWay", SINE "-t wav {out}" SIGNAL, 100000},
        failure_case{"OggVorbisAtOnce", SINE "-t ogg {out}" SIGNAL, 0},
        // Past what libvorbisfile reads at the open, at both ends.
        failure_case{"OggVorbisPartWay", SINE "-t ogg {out} synth 20 whitenoise", 150000},
        failure_case{"Mp3AtOnce", SINE "-t wav - " SIGNAL " | lame --quiet - {out}", 0},
        failure_case{"Mp3PartWay", SINE "-t wav - " SIGNAL " | lame --quiet - {out}", 8000}),
    [](const testing::TestParamInfo<failure_case> &info) { return std::string(info.param.name); });

} // namespace
