// Playbacks and tones started from several threads at once, from end
// functions, and while the player is killed; through the captured device, each
// scenario many times over in a child of its own.
#include "pavi.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test::test_stream;

float silence(float, float) { return 0.0f; }

bool tone_done(pa_tone_callback_data *tone)
{
    return std::atomic_ref<uint32_t>(tone->current_sample).load() >= tone->sample_count;
}

// Each of two threads starts playbacks of a short sound and short tones, one
// after the other, while the other does the same; every playback ends once
// and every tone plays out.
TEST(Threads, TwoThreadsStartPlaybacksAndTonesAtOnce)
{
    auto result = test::run_in_child(
        [] {
            test::discard_playback();
            test_stream source(64, 2, 44100);
            constexpr int rounds = 5;
            constexpr int starts = 40; // per thread and round, every fourth a tone
            int good_rounds = 0;
            for (int round = 0; round < rounds; ++round) {
                double speed = 1.0;
                uint8_t loop = 0;
                test::end_counter ends[2];
                std::vector<pa_tone_callback_data *> tones[2];
                auto start_all = [&](int thread) {
                    for (int i = 0; i < starts; ++i) {
                        if (i % 4 == 3)
                            tones[thread].push_back(PV_play_tone(silence, 44100, 0.001f, 0));
                        else
                            PV_play_stream_dynamic(&source.stream, &speed, &loop, 0.0,
                                                   test::count_end, &ends[thread]);
                    }
                };
                std::thread first(start_all, 0);
                std::thread second(start_all, 1);
                first.join();
                second.join();
                bool ended = test::wait_until(
                    [&] {
                        for (int thread = 0; thread < 2; ++thread) {
                            if (ends[thread].calls != starts / 4 * 3)
                                return false;
                            for (pa_tone_callback_data *tone : tones[thread])
                                if (!tone_done(tone))
                                    return false;
                        }
                        return true;
                    },
                    20s);
                PV_kill_player();
                for (auto &list : tones)
                    for (pa_tone_callback_data *tone : list)
                        std::free(tone);
                good_rounds += ended && ends[0].calls == 30 && ends[1].calls == 30;
            }
            std::printf("%d of %d rounds ended every playback once\n", good_rounds, rounds);
            std::exit(0);
        },
        120);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "5 of 5 rounds ended every playback once\n");
}

// A chain of playbacks, each started by the end function of the one before,
// with a tone started from every tenth link.
struct chain {
    PV_audio_stream *stream;
    double speed = 1.0;
    uint8_t loop = 0;
    int length;
    std::atomic<int> links{0};
    std::atomic<int> refused{0};
    std::mutex tones_lock;
    std::vector<pa_tone_callback_data *> tones;
};

void next_link(void *pointer)
{
    auto *c = static_cast<chain *>(pointer);
    int link = ++c->links;
    if (link >= c->length)
        return;
    if (link % 10 == 0)
        if (pa_tone_callback_data *tone = PV_play_tone(silence, 44100, 0.001f, 0)) {
            std::lock_guard lock(c->tones_lock);
            c->tones.push_back(tone);
        }
    if (!PV_play_stream_dynamic(c->stream, &c->speed, &c->loop, 0.0, next_link, c))
        ++c->refused;
}

TEST(Threads, ChainOfPlaybacksStartedFromEndFunctions)
{
    auto result = test::run_in_child(
        [] {
            test::discard_playback();
            test_stream source(32, 1, 44100);
            constexpr int rounds = 4;
            int good_rounds = 0;
            for (int round = 0; round < rounds; ++round) {
                chain links{.stream = &source.stream, .length = 100};
                PV_play_stream_dynamic(&source.stream, &links.speed, &links.loop, 0.0, next_link,
                                       &links);
                bool ended = test::wait_until([&] { return links.links == links.length; }, 30s);
                std::this_thread::sleep_for(5ms); // time for a link too many, that must not come
                bool tones_done = test::wait_until(
                    [&] {
                        std::lock_guard lock(links.tones_lock);
                        for (pa_tone_callback_data *tone : links.tones)
                            if (!tone_done(tone))
                                return false;
                        return true;
                    },
                    10s);
                PV_kill_player();
                for (pa_tone_callback_data *tone : links.tones)
                    std::free(tone);
                good_rounds +=
                    ended && tones_done && links.links == links.length && links.tones.size() == 9;
            }
            std::printf("%d of %d chains of 100 played through\n", good_rounds, rounds);
            std::exit(0);
        },
        120);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "4 of 4 chains of 100 played through\n");
}

// PV_kill_player, over and over, while one thread starts looping playbacks
// and a chain of playbacks runs from end functions. A start on a thread of
// the caller's waits for the kill and starts the player again; a start from
// an end function during the kill is refused (waiting there would hang the
// kill). The looping playbacks never end: their records are the caller's
// after the last kill.
TEST(Threads, KillWhilePlaybacksStart)
{
    auto result = test::run_in_child(
        [] {
            test::discard_playback();
            test_stream source(32, 1, 44100);
            double speed = 1.0;
            uint8_t loop = 1;
            std::atomic<bool> stop{false};
            std::vector<pa_callback_data *> looping;
            std::thread starter([&] {
                while (!stop) {
                    looping.push_back(PV_play_stream_dynamic(&source.stream, &speed, &loop, 0.0,
                                                             nullptr, nullptr));
                    std::this_thread::sleep_for(1ms); // a few looping playbacks at a time
                }
            });
            int kills = 0;
            std::vector<std::unique_ptr<chain>> chains;
            auto deadline = std::chrono::steady_clock::now() + 3s;
            for (; kills < 30 && std::chrono::steady_clock::now() < deadline; ++kills) {
                auto &c = chains.emplace_back(new chain{.stream = &source.stream, .length = 1000});
                if (!PV_play_stream_dynamic(&source.stream, &c->speed, &c->loop, 0.0, next_link,
                                            c.get()))
                    ++c->refused;
                std::this_thread::sleep_for(5ms);
                PV_kill_player();
            }
            stop = true;
            starter.join();
            PV_kill_player();
            int null_records = 0;
            for (pa_callback_data *record : looping) {
                null_records += record == nullptr;
                std::free(record);
            }
            for (auto &c : chains)
                for (pa_tone_callback_data *tone : c->tones)
                    std::free(tone);
            std::printf("\n%d looping playbacks refused, player %d after %s kills\n", null_records,
                        player_is_initialized, kills >= 10 ? "ten or more" : "few");
            std::exit(0);
        },
        60);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.output.ends_with("\n0 looping playbacks refused, player 0 after ten or "
                                        "more kills\n"))
        << result.output;
}

} // namespace
