// The engine's results for each cause of failure, with nothing printed: each
// case runs in a child whose standard output and error are both captured.
#include "engine_test_support.h"
#include "pavi_engine.h"
#include "support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Checks what the engine reports when it cannot open, and where ALSA's messages go when it can.
// Each test body prepares its audio environment, drives the engine and prints one line of fields
// split by bars, which the parent compares whole, so stray output anywhere fails the test. The
// open failures come from a table of cases, while the two log tests share a configuration with one
// usable and one broken device. Those two wait on state that the log function fills in, then close
// the engine before they print.
struct open_case {
    const char *name;
    std::function<void()> set_up; // in the child, before the engine opens
    const char *device_name;
    int device_index;
    PV_result expected;
    const char *detail_part; // found in PV_last_error_detail()
};

void PrintTo(const open_case &value, std::ostream *out) { *out << value.name; }

class EngineOpenFailure : public testing::TestWithParam<open_case> {};

TEST_P(EngineOpenFailure, ReturnsItsResultAndPrintsNothing)
{
    const open_case &test_case = GetParam();
    auto result = test::run_in_child([&] {
        // Standard error joins the captured stream, so a message from the library would land
        // before the first bar and break the exact comparison.
        dup2(STDOUT_FILENO, STDERR_FILENO); // both captured
        test_case.set_up();
        PV_engine_options options;
        PV_default_engine_options(&options);
        options.device_name = test_case.device_name;
        options.device_index = test_case.device_index;
        // Starts as a non-null value that is never dereferenced, so the 1 printed for a null
        // engine shows that the failed open itself cleared the pointer.
        PV_engine *engine = reinterpret_cast<PV_engine *>(1);
        PV_result opened = PV_open_engine(&options, &engine);
        std::string detail = PV_last_error_detail();
        // Printed only at the end, after whatever the library might have printed.
        std::fflush(stdout);
        // When the expected part is missing the whole detail is printed instead, so the failed
        // comparison shows what the library really said.
        std::printf("|%d|%d|%s", int(opened), engine == nullptr,
                    detail.find(test_case.detail_part) != std::string::npos ? "detail"
                                                                            : detail.c_str());
        std::exit(0);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "|" + std::to_string(int(test_case.expected)) + "|1|detail");
}

INSTANTIATE_TEST_SUITE_P(
    Engine, EngineOpenFailure,
    testing::Values(
        open_case{"no_alsa_configuration", [] { setenv("ALSA_CONFIG_PATH", "/nonexistent", 1); },
                  nullptr, -1, PV_ERROR_AUDIO_SYSTEM, "ALSA's configuration defines no devices"},
        open_case{"empty_alsa_configuration", [] { test::use_alsa_config(""); }, nullptr, -1,
                  PV_ERROR_AUDIO_SYSTEM, "ALSA's configuration defines no devices"},
        open_case{"no_device", test::remove_audio_devices, nullptr, -1, PV_ERROR_NO_DEVICE, ""},
        open_case{"device_name_not_there", test::discard_playback, "no such device", -1,
                  PV_ERROR_NO_DEVICE, "\"no such device\""},
        open_case{"device_index_not_there", test::discard_playback, nullptr, 9999,
                  PV_ERROR_NO_DEVICE, "9999"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

struct log_lines {
    std::mutex lock;
    std::vector<std::string> lines;
};

// The line is copied into a string under the lock, so the log does not depend on how long the
// caller's buffer lives, and the waiting test can read it meanwhile.
void keep_line(void *context, const char *line)
{
    auto *log = static_cast<log_lines *>(context);
    std::lock_guard hold(log->lock);
    log->lines.push_back(line);
}

// What ALSA says while PortAudio probes a device that cannot open goes to the
// log function, not to standard error.
TEST(EngineLog, ALSAsLinesGoToTheLogFunction)
{
    auto result = test::run_in_child([] {
        dup2(STDOUT_FILENO, STDERR_FILENO);
        std::string capture = test::temp_dir() + "/capture.raw";
        // The default device writes to a file over a null slave and so needs no sound card; the
        // broken one names card 99 to give ALSA something to complain about.
        test::use_alsa_config("pcm.!default { type file slave.pcm { type null } file \"" + capture +
                              "\" format \"raw\" }\npcm.broken { type hw card 99 }\n");
        log_lines log;
        PV_engine_options options;
        PV_default_engine_options(&options);
        options.log_function = keep_line;
        options.log_context = &log;
        PV_engine *engine = nullptr;
        PV_result opened = PV_open_engine(&options, &engine);
        std::fflush(stdout);
        // The predicate takes the same lock as keep_line, since lines may still be arriving while
        // it polls.
        bool got = test::wait_until(
            [&] {
                std::lock_guard hold(log.lock);
                return !log.lines.empty();
            },
            std::chrono::seconds(5));
        if (engine)
            PV_close_engine(engine);
        std::lock_guard hold(log.lock);
        std::printf("|%d|%d|%s", int(opened), int(got),
                    log.lines.empty() ? "" : log.lines[0].substr(0, 8).c_str());
        std::exit(0);
    });
    EXPECT_EQ(result.status, 0);
    // The open must give 0 despite the broken device, a line must have come in time, and its first
    // 8 characters must be ALSA's own prefix.
    EXPECT_EQ(result.output, "|0|1|ALSA lib");
}

// A log function may call the library's functions, PV_list_devices among
// them: no lock of the library's is held while it runs, and the close
// returns.
TEST(EngineLog, ALogFunctionMayListTheDevices)
{
    auto result = test::run_in_child(
        [] {
            std::string capture = test::temp_dir() + "/capture.raw";
            test::use_alsa_config("pcm.!default { type file slave.pcm { type null } file \"" +
                                  capture +
                                  "\" format \"raw\" }\npcm.broken { type hw card 99 }\n");
            struct listing {
                std::atomic<int> calls{0};
                // Stays at -1 until the listing has returned, which is what the wait below looks
                // for.
                std::atomic<int> listed{-1};
                int count = 0;
            } listed;
            PV_engine_options options;
            PV_default_engine_options(&options);
            options.log_function = [](void *context, const char *) {
                auto &on = *static_cast<listing *>(context);
                // Only the first call, which sees 0, goes on to list; later ones return at once,
                // so lines logged by the listing itself cannot start another.
                if (on.calls++ > 0)
                    return;
                PV_device_info *devices = nullptr;
                // The count is filled in before the result is stored in the atomic, so a waiter
                // that sees the result also sees the count.
                on.listed = PV_list_devices(&devices, &on.count);
                std::free(devices);
            };
            options.log_context = &listed;
            PV_engine *engine = nullptr;
            if (PV_open_engine(&options, &engine) != PV_OK)
                std::exit(2);
            bool got =
                test::wait_until([&] { return listed.listed != -1; }, std::chrono::seconds(5));
            // Closing comes before printing, so a close that never returned would leave the
            // expected output missing.
            PV_close_engine(engine);
            std::printf("|%d|%d|%d", int(got), listed.listed.load(), int(listed.count > 0));
            std::exit(0);
        },
        20);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "|1|0|1");
}
