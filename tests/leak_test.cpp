// LeakSanitizer's verdict on long, busy use: a thousand loads and a thousand
// playbacks, then one cut off by the kill, leave nothing unreachable. The module's input buffer
// stays reachable through file_buffer. Run with ASAN_OPTIONS=detect_leaks=1 in an AddressSanitizer
// build; skipped elsewhere.
#include "pavi.h"
#include "pavi_engine.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PAVI_TEST_HAS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PAVI_TEST_HAS_ASAN 1
#endif

#ifdef PAVI_TEST_HAS_ASAN
#include <sanitizer/lsan_interface.h>
#endif

using namespace std::chrono_literals;

namespace {

#ifdef PAVI_TEST_HAS_ASAN

// Exits 0 when LeakSanitizer finds no leak, 1 when it reports one.
[[noreturn]] void exit_with_leak_verdict()
{
    std::fflush(stdout);
    // _exit: the at-exit leak check would report the same blocks again.
    _exit(__lsan_do_recoverable_leak_check() != 0 ? 1 : 0);
}

void *volatile last_dropped_block;

// Many blocks, so that a stale copy of a pointer left in a register or on the
// stack cannot hold them all.
[[gnu::noinline]] void drop_blocks()
{
    for (int i = 0; i < 100; ++i)
        last_dropped_block = std::malloc(64);
    last_dropped_block = nullptr;
}

// True when blocks dropped on purpose are reported: leak detection is on.
bool leak_detection_is_on()
{
    auto result = test::run_in_child([] {
        int null_fd = open("/dev/null", O_WRONLY); // the report of the dropped blocks is expected
        dup2(null_fd, STDERR_FILENO);
        drop_blocks();
        exit_with_leak_verdict();
    });
    return result.status == 1;
}

#endif

} // namespace

TEST(Leaks, ThousandLoadsAndThousandPlaybacksLeakNothing)
{
#ifndef PAVI_TEST_HAS_ASAN
    GTEST_SKIP() << "needs an AddressSanitizer build";
#else
    if (!leak_detection_is_on())
        GTEST_SKIP() << "leak detection is off: run with ASAN_OPTIONS=detect_leaks=1";

    std::string dir = test::temp_dir();
    auto file = [&](const char *name, const test::bytes &content) {
        return test::write_file(dir + "/" + name, content);
    };
    // Accepted files, and refusals from the header, the data scan and the size check.
    std::vector<std::string> files = {
        file("stereo.wav", test::wav{.channels = 2, .data = test::bytes(400, 7)}.build()),
        file("mono8.wav", test::wav{.bits = 8, .data = test::bytes(301, 200)}.build()),
        file("empty24.wav", test::wav{.bits = 24}.build()),
        file("float.wav", test::wav{.format_code = 3, .data = test::bytes(8)}.build()),
        file("oversized.wav", test::wav{.data = test::bytes(8), .data_size = 800}.build()),
        file("nodata.wav", test::bytes(60, 'x')),
        file("sound.mp3", test::bytes(60, 'x')),
        dir + "/missing.wav",
    };

    auto result = test::run_in_child(
        [&] {
            std::string capture = test::capture_playback();
            symlink("/dev/null", capture.c_str()); // the frames are not looked at
            int accepted = 0;
            for (int i = 0; i < 1000; ++i) {
                if (stream_ptr(PV_load_audio_file(files[i % files.size()].c_str(), 0)))
                    ++accepted;
            }
            stream_ptr sound(PV_load_audio_file(files[0].c_str(), 0));
            double speed = 1.0;
            uint8_t loop = 0;
            int ended = 0;
            for (int i = 0; i < 1000; ++i) {
                test::end_counter counter;
                PV_play_stream_dynamic(sound.get(), &speed, &loop, 0.0, test::count_end, &counter);
                test::wait_until([&] { return counter.calls != 0; }, 10s);
                ended += counter.calls;
            }
            // A playback whose record is the library's alone, cut off by the kill.
            std::vector<float> minute(60 * 44100, 0.25f);
            PV_audio_stream long_sound{minute.data(), 44100, 1, uint32_t(minute.size())};
            PV_play_stream(&long_sound);
            std::this_thread::sleep_for(50ms);
            PV_kill_player();
            sound.reset();
            std::printf("accepted %d, ended %d\n", accepted, ended);
            exit_with_leak_verdict();
        },
        240);
    EXPECT_EQ(result.status, 0) << "LeakSanitizer's report is on the test's standard error";
    EXPECT_NE(result.output.find("accepted 375, ended 1000\n"), std::string::npos) << result.output;
#endif
}

// An Ogg Vorbis file read whole, and damaged ones, each refused, read from a file and from memory,
// leave nothing unreachable (libsndfile's failing open of one left its stream's vorbis_info).
TEST(Leaks, DamagedOggFilesLeakNothing)
{
#ifndef PAVI_TEST_HAS_ASAN
    GTEST_SKIP() << "needs an AddressSanitizer build";
#else
    if (!leak_detection_is_on())
        GTEST_SKIP() << "leak detection is off: run with ASAN_OPTIONS=detect_leaks=1";
    const std::string dir = test::temp_dir();
    const std::string whole = dir + "/whole.ogg";
    ASSERT_EQ(std::system(("sox -V1 -n -r 44100 -c 2 " + whole + " synth 1 sine 440").c_str()), 0);
    std::vector<std::string> damaged;
    for (int k = 0; k < 20; ++k) {
        // The first page's identification packet kept, the stream after it changed.
        test::bytes bytes = test::read_bytes(whole);
        for (size_t i = 100 + size_t(k); i < 3000 && i < bytes.size(); i += 5)
            bytes[i] ^= 0x55;
        damaged.push_back(test::write_file(dir + "/damaged" + std::to_string(k) + ".ogg", bytes));
    }
    auto result = test::run_in_child([&] {
        PV_audio_stream *read = nullptr;
        if (PV_read_sound_file(whole.c_str(), &read, nullptr) == PV_OK) {
            std::free(read->pcm_data);
            std::free(read);
        }
        int refused = 0;
        for (const std::string &path : damaged) {
            PV_audio_stream *sound = nullptr;
            refused += PV_read_sound_file(path.c_str(), &sound, nullptr) != PV_OK;
            const test::bytes bytes = test::read_bytes(path);
            refused += PV_read_sound_memory(bytes.data(), bytes.size(), &sound, nullptr) != PV_OK;
        }
        std::printf("refused %d\n", refused);
        exit_with_leak_verdict();
    });
    EXPECT_EQ(result.status, 0) << "LeakSanitizer's report is on the test's standard error";
    EXPECT_NE(result.output.find("refused 40\n"), std::string::npos) << result.output;
#endif
}
