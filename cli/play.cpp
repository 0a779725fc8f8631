// pavi play: a sound file through PV_play_stream_dynamic, with a status line
// and, on a terminal, keys that pause, seek and change speed, direction and
// looping at once.

#include "audio.h"
#include "commands.h"
#include "device.h"
#include "sound_file.h"
#include "terminal.h"

#include <pavi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <string>

namespace {

constexpr std::chrono::milliseconds status_period{100};
constexpr double speed_step = 1.25; // factor of one "faster" or "slower" key
constexpr double slowest = 1.0 / 16.0;
constexpr double fastest = 16.0;
constexpr double seek_seconds = 5.0;
// A step past the end of any sound: a playback given it ends at its next frame.
constexpr double leaving_speed = 1e30;
// The values shared with the audio thread are read and written relaxed.
constexpr auto relaxed = std::memory_order_relaxed;

// One playback by the library, from its start to its end. The audio thread
// reads speed and loop at every frame.
struct run {
    alignas(std::atomic_ref<double>::required_alignment) double speed;
    uint8_t loop;
    pa_callback_data *record = nullptr;
    std::mutex mutex;
    bool ended = false; // guarded by mutex
};

// The end function, called on the audio thread; the library frees the record
// as soon as it returns. While the main thread holds the mutex and sees
// `ended` false, the record is alive.
void mark_ended(void *run_pointer)
{
    auto &ending = *static_cast<run *>(run_pointer);
    {
        std::lock_guard lock(ending.mutex);
        ending.ended = true;
    }
    wake_main();
}

// A sound played from a position kept in frames. The library can neither
// pause nor seek: both end the playback early (loop off and a step that
// leaves the sound) and a new one starts later from the kept position.
class player {
public:
    player(PV_audio_stream &stream, double speed, bool loop, double position)
        : stream_(stream), speed_(speed), loop_(loop), position_(position)
    {
    }

    bool playing() const { return current_ != nullptr; }
    // The sound has run out at one end.
    bool ended() const { return ended_; }
    double speed() const { return speed_; }
    bool loop() const { return loop_; }

    // The position in frames, the end it ran out at once it has.
    double position()
    {
        if (current_) {
            std::unique_lock lock(current_->mutex);
            if (!current_->ended) {
                position_ = std::atomic_ref(current_->record->current_sample).load(relaxed);
                return position_;
            }
            lock.unlock();
            current_ = nullptr;
            ended_ = true;
            position_ = speed_ < 0.0 ? 0.0 : double(stream_.sample_count);
        }
        return position_;
    }

    // The library refused to play.
    bool failed() const { return failed_; }

    // Plays from the kept position.
    void start()
    {
        std::erase_if(runs_, [](run &earlier) {
            std::lock_guard lock(earlier.mutex);
            return earlier.ended;
        });
        run &next = runs_.emplace_back();
        next.speed = speed_;
        next.loop = uint8_t(loop_);
        next.record = PV_play_stream_dynamic(&stream_, &next.speed, &next.loop,
                                             position_ / stream_.sample_rate, mark_ended, &next);
        if (!next.record) {
            runs_.pop_back();
            failed_ = true;
            return;
        }
        current_ = &next;
    }

    // Pauses, or plays on from where it was paused.
    void pause_or_resume()
    {
        if (playing())
            stop();
        else
            start();
    }

    void seek(double seconds)
    {
        const bool was_playing = playing();
        if (was_playing && !stop())
            return; // it had just ended
        const double frames = double(stream_.sample_count);
        const double target = position_ + seconds * stream_.sample_rate;
        if (loop_ && frames > 0.0)
            position_ = target - frames * std::floor(target / frames);
        else
            position_ = std::clamp(target, 0.0, frames);
        if (was_playing)
            start();
    }

    void set_speed(double speed)
    {
        speed_ = speed;
        if (current_)
            std::atomic_ref(current_->speed).store(speed, relaxed);
    }

    void set_loop(bool loop)
    {
        loop_ = loop;
        if (current_)
            std::atomic_ref(current_->loop).store(uint8_t(loop), relaxed);
    }

    // Shuts the audio system down; playbacks stopped before their end are
    // then ours to free.
    void shut_down()
    {
        PV_kill_player();
        for (run &earlier : runs_) {
            std::lock_guard lock(earlier.mutex);
            if (!earlier.ended)
                std::free(earlier.record);
        }
        runs_.clear();
        current_ = nullptr;
    }

private:
    // Ends the current playback early, keeping its position; false when it
    // had already run out.
    bool stop()
    {
        position();
        if (!current_)
            return false;
        std::atomic_ref(current_->loop).store(uint8_t(0), relaxed);
        std::atomic_ref(current_->speed).store(leaving_speed, relaxed);
        current_ = nullptr;
        return true;
    }

    PV_audio_stream &stream_;
    double speed_;
    bool loop_;
    double position_;
    run *current_ = nullptr;
    std::list<run> runs_; // the current one last; earlier ones may still be ending
    bool ended_ = false;
    bool failed_ = false;
};

// `conversion` is what was done for the device, if anything (", played as
// ...").
std::string status_line(player &sound, const PV_audio_stream &stream, const std::string &conversion,
                        int width)
{
    const double total = double(stream.sample_count) / stream.sample_rate;
    const double elapsed = std::clamp(sound.position() / stream.sample_rate, 0.0, total);
    const double speed = sound.speed();
    char after[96];
    std::snprintf(after, sizeof after, " speed %.2f %s, loop %s%s", std::fabs(speed),
                  speed < 0 ? "backward" : "forward", sound.loop() ? "on" : "off",
                  sound.playing() || sound.ended() ? "" : ", paused");
    return fit_status(width, clock_time(elapsed) + " / " + clock_time(total),
                      total > 0.0 ? elapsed / total : 0.0, after + conversion);
}

// Acts on one key; false for a key that quits.
bool apply_key(key pressed, player &sound)
{
    const double speed = sound.speed();
    const double sign = speed < 0.0 ? -1.0 : 1.0;
    switch (pressed) {
    case key::none:
        return true;
    case key::quit:
        return false;
    case key::pause:
        sound.pause_or_resume();
        return true;
    case key::back:
        sound.seek(-seek_seconds);
        return true;
    case key::forth:
        sound.seek(seek_seconds);
        return true;
    case key::faster:
        sound.set_speed(sign * std::min(std::fabs(speed) * speed_step, fastest));
        return true;
    case key::slower:
        sound.set_speed(sign * std::max(std::fabs(speed) / speed_step, slowest));
        return true;
    case key::unit_speed:
        sound.set_speed(sign);
        return true;
    case key::reverse:
        sound.set_speed(-speed);
        return true;
    case key::loop:
        sound.set_loop(!sound.loop());
        return true;
    }
    return true;
}

} // namespace

int run_play(const play_options &options)
{
    catch_signals();
    std::string why_not;
    std::optional<loaded_sound> sound = load_sound(options.file, options.verbose, why_not);
    if (!sound) {
        std::fprintf(stderr, "pavi: %s: %s\n", options.file.c_str(), why_not.c_str());
        return 1;
    }
    const output_format file_format{sound->stream->channel_count, sound->stream->sample_rate};
    const double length = double(sound->stream->sample_count) / file_format.rate;
    if (options.start_given && !(options.start_second >= 0.0 && options.start_second <= length))
        return usage_error("--start must be between 0 and the sound's length, " +
                           seconds_text(length));

    console terminal;
    if (options.loop && !terminal.has_keys())
        std::fprintf(stderr, "pavi: no terminal to stop a loop from, playing once\n");
    if (!start_audio())
        return 1;
    std::string conversion;
    stream_ptr converted = playable(std::move(sound->stream), conversion);
    if (!converted) {
        PV_kill_player();
        return 1;
    }
    PV_audio_stream &stream = *converted;
    if (!terminal.in_background()) {
        std::printf("%s: %s, %u %s, %g Hz, %s%s\n", options.file.c_str(), sound->format.c_str(),
                    file_format.channels, file_format.channels == 1 ? "channel" : "channels",
                    file_format.rate, clock_time(length).c_str(), conversion.c_str());
        if (terminal.has_keys())
            std::printf("keys: space pause, \u2190 \u2192 seek, + - 1 speed, r reverse, l loop, "
                        "q quit\n");
        std::fflush(stdout);
    }

    const double start = options.start_given   ? options.start_second * stream.sample_rate
                         : options.speed < 0.0 ? double(stream.sample_count) // from the end
                                               : 0.0;
    player playback(stream, options.speed, options.loop && terminal.has_keys(), start);
    playback.start();
    bool quit = false;
    while (!quit && !playback.failed() && !stop_requested()) {
        terminal.follow_job_control();
        // Nothing could resume a sound paused in the background.
        if (!terminal.shows_status() && !playback.playing() && !playback.ended())
            playback.start();
        if (terminal.shows_status())
            terminal.draw(status_line(playback, stream, conversion, terminal.width()));
        else
            playback.position();
        if (playback.ended())
            break;
        quit = !apply_key(terminal.wait(status_period), playback);
    }
    terminal.release();
    playback.shut_down();
    end_by_stop_signal();
    return playback.failed() ? 1 : 0;
}
