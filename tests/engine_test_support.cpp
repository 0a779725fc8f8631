/*
 * Opens engines for the tests, renders the offline ones into vectors of interleaved floats and
 * records the end of voices. An offline engine moves on only as a test renders it, so each render
 * continues where the last one stopped. A voice_end joins two threads: the end function writes it
 * and a waiting test polls it.
 */
#include "engine_test_support.h"

#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace test {

void note_voice_end(PV_voice *voice, void *pointer)
{
    auto *end = static_cast<voice_end *>(pointer);
    // Stored before the count goes up, so a thread that sees calls above 0 also finds the voice
    // set.
    end->voice = voice;
    end->calls.fetch_add(1);
}

bool wait_for_voice_end(const voice_end &end, std::chrono::milliseconds limit)
{
    return wait_until([&] { return end.calls != 0; }, limit);
}

void offline_engine::render(size_t frames, std::vector<float> &heard)
{
    // Counted in floats, not frames: 100 stereo frames after 600 floats go to 600 to 799.
    const size_t at = heard.size();
    heard.resize(at + frames * size_t(channels));
    ASSERT_EQ(PV_render_engine(engine, heard.data() + at, frames), PV_OK);
}

// Only whole buffers are rendered, so the total can pass `most_frames`: with sizes 1, 257, 4096
// and a limit of 300, it stops at 4354. `sizes` must not be empty.
bool offline_engine::render_until(const std::function<bool()> &done, size_t most_frames,
                                  std::vector<float> &heard, const std::vector<size_t> &sizes)
{
    for (size_t rendered = 0, next = 0; rendered < most_frames; next = (next + 1) % sizes.size()) {
        render(sizes[next], heard);
        rendered += sizes[next];
        // A failed ASSERT leaves only render(), so the loop has to look for it here.
        if (testing::Test::HasFatalFailure())
            return false;
        if (done())
            return true;
    }
    return false;
}

void expect_clean_child(const std::function<void()> &checks, int timeout_seconds)
{
    auto result = run_in_child(
        [&] {
            checks();
            std::exit(testing::Test::HasFailure() ? 1 : 0);
        },
        timeout_seconds);
    EXPECT_EQ(result.status, 0) << result.output;
}

PV_engine *open_test_engine(double rate, int channels, bool start_later)
{
    PV_engine_options options;
    PV_default_engine_options(&options);
    options.sample_rate = rate;
    options.channel_count = channels;
    options.start_later = start_later;
    PV_engine *engine = nullptr;
    if (PV_open_engine(&options, &engine) != PV_OK)
        std::exit(2);
    return engine;
}

offline_engine::offline_engine(int channel_count, int voices, double rate) : channels(channel_count)
{
    PV_engine_options options;
    PV_default_engine_options(&options);
    options.offline = 1;
    options.sample_rate = rate;
    options.channel_count = channel_count;
    options.voice_count = voices;
    EXPECT_EQ(PV_open_engine(&options, &engine), PV_OK) << PV_last_error_detail();
}

offline_engine::~offline_engine()
{
    if (engine) {
        EXPECT_EQ(PV_close_engine(engine), PV_OK);
    }
}

std::vector<float> offline_engine::render(size_t frames)
{
    // A sample the engine leaves unwritten stays at -7 and can't pass for silence.
    std::vector<float> out(frames * size_t(channels), -7.0f);
    EXPECT_EQ(PV_render_engine(engine, out.data(), frames), PV_OK);
    return out;
}

std::vector<float> offline_engine::render(size_t frames, const std::vector<size_t> &sizes)
{
    std::vector<float> out;
    // `done` adds the full size even when the last buffer is cut: 1000 frames in 256s render 256
    // three times, then 232, and `done` ends at 1024.
    for (size_t done = 0, i = 0; done < frames; done += sizes[i], i = (i + 1) % sizes.size()) {
        std::vector<float> buffer = render(std::min(sizes[i], frames - done));
        out.insert(out.end(), buffer.begin(), buffer.end());
    }
    return out;
}

uint64_t offline_engine::time() const
{
    uint64_t frame = 0;
    EXPECT_EQ(PV_get_engine_time(engine, &frame), PV_OK);
    return frame;
}

PV_voice_options voice_options(voice_end *end)
{
    PV_voice_options options;
    PV_default_voice_options(&options);
    if (end) {
        options.end_function = note_voice_end;
        // Kept as a bare pointer: `end` must outlive the end function's call.
        options.end_context = end;
    }
    return options;
}

std::vector<float> captured_sound(const std::string &path, unsigned channels)
{
    return captured_frames(path, channels);
}

} // namespace test
