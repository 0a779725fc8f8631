// pavi play: a sound file through PV_play_stream_dynamic, with a status line
// and, on a terminal, keys that pause, seek and change speed, direction and
// looping at once.

#include "audio.h"
#include "commands.h"
#include "device.h"
#include "sound_file.h"
#include "terminal.h"
#include "text.h"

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

// One file of the list as it plays: the part of the sound between --start
// or --end, in the device's format, at the volume asked.
struct track {
    std::string path;
    std::string format;  // "WAV, 16-bit PCM"
    stream_ptr stream;   // as the device takes it
    std::string conversion; // what was done for the device (", played as ...")
    uint64_t first = 0;  // the part played, in the stream's frames
    uint64_t last = 0;
    double start = 0.0;  // frame to start at within the part
    PV_audio_stream part{}; // the part, a view into `stream`'s samples
};

// Where a file's part lies; an empty text when the options fit the sound,
// else what is wrong.
std::string place_part(track &played, const play_options &options)
{
    const PV_audio_stream &stream = *played.stream;
    const double rate = stream.sample_rate;
    const double frames = double(stream.sample_count);
    const double length = frames / rate;
    const bool backward = options.speed < 0.0;
    const double start = options.start_second.value_or(backward ? length : 0.0);
    if (!(start >= 0.0 && start <= length))
        return "--start must be between 0 and the sound's length, " + seconds_text(length);
    double end = backward ? 0.0 : length;
    if (options.end_second)
        end = *options.end_second;
    if (options.duration)
        end = std::clamp(start + (backward ? -*options.duration : *options.duration), 0.0, length);
    if (!(end >= 0.0 && end <= length))
        return "--end must be between 0 and the sound's length, " + seconds_text(length);
    if (backward ? !(end < start) : !(end > start))
        return std::string("--end must come after --start in the direction it plays, ") +
               (backward ? "below " : "above ") + seconds_text(start);
    // Forwards the part runs from the first frame to the end; backwards from
    // the end to the last frame, so that a loop wraps within it.
    const auto frame_at = [&](double seconds) {
        return uint64_t(std::clamp(std::llround(seconds * rate), 0LL, (long long)frames));
    };
    played.first = backward ? frame_at(end) : 0;
    played.last = backward ? stream.sample_count : frame_at(end);
    played.start = double(frame_at(start)) - double(played.first);
    played.part = PV_audio_stream{stream.pcm_data + played.first * stream.channel_count, rate,
                                  stream.channel_count, uint32_t(played.last - played.first)};
    return "";
}

// `before` and `after` the bar of the status line.
std::string status_line(player &sound, const track &played, const std::string &place, int width)
{
    const double rate = played.part.sample_rate;
    const double total = double(played.stream->sample_count) / rate;
    const double elapsed =
        std::clamp((double(played.first) + sound.position()) / rate, 0.0, total);
    const double speed = sound.speed();
    char after[96];
    std::snprintf(after, sizeof after, " speed %.2f %s, loop %s%s", std::fabs(speed),
                  speed < 0 ? "backward" : "forward", sound.loop() ? "on" : "off",
                  sound.playing() || sound.ended() ? "" : ", paused");
    return fit_status(width, place + clock_time(elapsed) + " / " + clock_time(total),
                      total > 0.0 ? elapsed / total : 0.0, after + played.conversion);
}

// What a key asks of the list of files.
enum class next_step { play_on, next, previous, quit };

// Acts on one key.
next_step apply_key(key pressed, player &sound)
{
    const double speed = sound.speed();
    const double sign = speed < 0.0 ? -1.0 : 1.0;
    switch (pressed) {
    case key::none:
        break;
    case key::quit:
        return next_step::quit;
    case key::next:
        return next_step::next;
    case key::previous:
        return next_step::previous;
    case key::pause:
        sound.pause_or_resume();
        break;
    case key::back:
        sound.seek(-seek_seconds);
        break;
    case key::forth:
        sound.seek(seek_seconds);
        break;
    case key::faster:
        sound.set_speed(sign * std::min(std::fabs(speed) * speed_step, fastest));
        break;
    case key::slower:
        sound.set_speed(sign * std::max(std::fabs(speed) / speed_step, slowest));
        break;
    case key::unit_speed:
        sound.set_speed(sign);
        break;
    case key::reverse:
        sound.set_speed(-speed);
        break;
    case key::loop:
        sound.set_loop(!sound.loop());
        break;
    }
    return next_step::play_on;
}

// Multiplies every sample by `volume`, in place.
void apply_volume(PV_audio_stream &stream, double volume)
{
    if (volume == 1.0)
        return;
    const size_t values = size_t(stream.sample_count) * stream.channel_count;
    for (size_t i = 0; i < values; ++i)
        stream.pcm_data[i] *= float(volume);
}

// Loads the file: status 0, or 1 when it cannot be read or played (said on
// standard error).
int load_track(const std::string &file, const play_options &options, track &played,
               stream_ptr &loaded)
{
    std::string why_not;
    const std::string path = file == "-" ? standard_input_path(why_not) : file;
    std::optional<loaded_sound> sound =
        path.empty() ? std::nullopt : load_sound(path, options.verbose, why_not);
    if (!sound) {
        if (!stop_requested())
            std::fprintf(stderr, "pavi: %s: %s\n", name_of(file).c_str(), why_not.c_str());
        return 1;
    }
    const PV_audio_stream &stream = *sound->stream;
    if (!(stream.sample_rate > 0.0)) {
        std::fprintf(stderr, "pavi: %s: a rate of %g Hz, which cannot be played\n",
                     name_of(file).c_str(), stream.sample_rate);
        return 1;
    }
    char facts[96];
    std::snprintf(facts, sizeof facts, ", %u %s, %g Hz, ", unsigned(stream.channel_count),
                  stream.channel_count == 1 ? "channel" : "channels", stream.sample_rate);
    played.path = file;
    played.format = sound->format + facts + clock_time(stream.sample_count / stream.sample_rate);
    loaded = std::move(sound->stream);
    return 0;
}

// Readies the loaded sound for the device and places its part: status 0, 1
// when the device cannot take it, 2 when the options do not fit it (each
// said on standard error). The audio system must be started.
int ready_track(stream_ptr loaded, const play_options &options, track &played)
{
    played.stream = playable(std::move(loaded), played.conversion);
    if (!played.stream)
        return 1;
    apply_volume(*played.stream, options.volume);
    const std::string wrong = place_part(played, options);
    return wrong.empty() ? 0 : usage_error(wrong);
}

} // namespace

int run_play(const play_options &options)
{
    catch_signals();
    console terminal;
    if (options.plays == endless && !terminal.has_keys())
        return usage_error("--loop without a count plays until a key stops it, and there is no "
                           "terminal to press one on: give a count, as --loop=3");
    bool audio_started = false;
    bool keys_shown = false;

    int status = 0;
    bool quit = false;
    const size_t count = options.files.size();
    for (size_t index = 0; index < count && !quit && !stop_requested();) {
        track played;
        stream_ptr loaded;
        if (load_track(options.files[index], options, played, loaded) != 0) {
            status = 1;
            ++index;
            continue;
        }
        // The library's playbacks end only with the audio system: it is
        // started again for each file.
        if (!audio_started && !start_audio()) {
            status = 1;
            break;
        }
        audio_started = true;
        const int readied = ready_track(std::move(loaded), options, played);
        if (readied != 0) {
            status = readied;
            if (readied == 2 || stop_requested())
                break;
            ++index;
            continue;
        }
        if (!options.quiet && !terminal.in_background()) {
            std::printf("%s: %s%s\n", name_of(played.path).c_str(), played.format.c_str(),
                        played.conversion.c_str());
            if (terminal.has_keys() && !keys_shown)
                std::printf("keys: space pause, %s seek, + - 1 speed, r reverse, l loop,%s q quit\n",
                            glyph("\u2190 \u2192", "<- ->"), count > 1 ? " n p file," : "");
            keys_shown = true;
            if (!flush_output()) {
                status = 1;
                break;
            }
        }
        char place[64] = "";
        if (count > 1)
            std::snprintf(place, sizeof place, "[%zu/%zu] ", index + 1, count);

        next_step step = next_step::next;
        // Each play of the file; --loop alone is one that loops.
        const uint64_t plays = options.plays == endless ? 1 : options.plays;
        for (uint64_t play = 0; play < plays && step == next_step::next; ++play) {
            if (!audio_started && !start_audio()) {
                status = 1;
                step = next_step::quit;
                break;
            }
            audio_started = true;
            player playback(played.part, options.speed, options.plays == endless, played.start);
            playback.start();
            step = next_step::play_on;
            while (!playback.failed() && !stop_requested()) {
                terminal.follow_job_control();
                // Nothing could resume a sound paused in the background.
                if (!terminal.shows_status() && !playback.playing() && !playback.ended())
                    playback.start();
                if (terminal.shows_status() && !options.quiet)
                    terminal.draw(status_line(playback, played, place, terminal.width()));
                else
                    playback.position();
                if (playback.ended()) {
                    step = next_step::next;
                    break;
                }
                step = apply_key(terminal.wait(status_period), playback);
                if (step != next_step::play_on)
                    break;
            }
            playback.shut_down();
            audio_started = false;
            if (playback.failed())
                status = 1;
            if (playback.failed() || stop_requested())
                step = next_step::quit;
        }
        if (step == next_step::quit)
            quit = true;
        else if (step == next_step::previous)
            index = index > 0 ? index - 1 : 0;
        else
            ++index;
    }
    terminal.release();
    if (audio_started)
        PV_kill_player();
    end_by_stop_signal();
    return status;
}
