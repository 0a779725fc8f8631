// The loader over a file whose reads fail part way (a disk that fails): this
// program's read() takes the place of the C library's for the library, and
// fails once the bytes it was given are used up.
#include "pavi.h"
#include "pavi_decoder.h"
#include "support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

namespace {

std::atomic<long> bytes_left{-1}; // -1: every read is the C library's own

} // namespace

extern "C" ssize_t read(int fd, void *buffer, size_t count)
{
    static const auto real =
        reinterpret_cast<ssize_t (*)(int, void *, size_t)>(dlsym(RTLD_NEXT, "read"));
    const long left = bytes_left.load();
    if (left == 0) {
        errno = EIO;
        return -1;
    }
    if (left > 0)
        count = std::min(count, size_t(left));
    const ssize_t got = real(fd, buffer, count);
    if (left > 0 && got > 0)
        bytes_left -= got;
    return got;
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

} // namespace
