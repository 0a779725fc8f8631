// pavi play: sound files one after the other as voices of one engine, with a
// status line and, on a terminal, keys that pause, seek, change speed,
// direction, looping and volume, and move through the list at once.

#include "audio.h"
#include "commands.h"
#include "device.h"
#include "file_output.h"
#include "playlist.h"
#include "sound_file.h"
#include "terminal.h"
#include "text.h"

#include <pavi_engine.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::chrono::milliseconds status_period{100};
// Without a status line to draw, the loop is woken by what it waits for (a
// key, a signal, a voice's end, a log line) and looks on its own only this
// often.
constexpr std::chrono::milliseconds unseen_period{1000};
constexpr double speed_step = 1.25; // factor of one "faster" or "slower" key
constexpr double slowest = 1.0 / 16.0;
constexpr double fastest = 16.0;
constexpr double least_tempo = 0.25, most_tempo = 4.0, most_semitones = 24.0;
constexpr double seek_seconds = 5.0;
constexpr double volume_step = 1.2589254117941673; // 2 dB
// One file of the list as it plays: its part between --start and --end, in
// memory, or the whole file read by the engine as it plays.
struct track {
    std::string path;
    std::string title;      // the playlist's, or ""
    std::string facts;      // "WAV, 16-bit PCM, 1 channel, 8000 Hz, 0:00.5"
    std::string conversion; // what was done for the engine (", played as ...")
    double rate = 0.0;      // of the sound
    uint64_t frames = 0;    // of the sound
    stream_ptr stream;      // null when the engine reads the file
    uint64_t first = 0;     // the part played, in the sound's frames
    uint64_t last = 0;
    double start = 0.0;       // frame to start at within the part
    PV_audio_stream part{};   // the part, a view into `stream`'s samples
    double replay_gain = 1.0; // the factor of --replay-gain
};

// Plays queued ahead of the one playing: at most this many, and no more
// once they hold this much sound.
constexpr size_t queued_most = 16;
constexpr double queued_seconds = 2.0;

// Sounds whose samples as floats would take more than this are read by the
// engine as they play; a shorter one is loaded, and plays whatever the
// decoder's pace (on a device faster than real time too).
constexpr double streamed_from = double(16 << 20);

// Places the part of the sound that --start, --end and --duration leave; an
// empty text when they fit the sound, else what is wrong.
std::string place_part(track &played, const play_options &options)
{
    const double rate = played.rate;
    const double frames = double(played.frames);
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
    if ((options.end_second || options.duration) && (backward ? !(end < start) : !(end > start)))
        return std::string("--end must come after --start in the direction it plays, ") +
               (backward ? "below " : "above ") + seconds_text(start);
    const auto frame_at = [&](double seconds) {
        return uint64_t(std::clamp(std::llround(seconds * rate), 0LL, (long long)frames));
    };
    // The part runs from the start to the end in the direction it plays: it
    // starts at its own edge, and a loop goes round within it.
    // Backwards the first frame heard is the one at the start: the part ends
    // after it.
    played.first = frame_at(std::min(start, end));
    played.last = backward ? std::min<uint64_t>(frame_at(start) + 1, played.frames) : frame_at(end);
    played.start =
        backward && played.last > played.first ? double(played.last - played.first - 1) : 0.0;
    if (played.stream) {
        const PV_audio_stream &stream = *played.stream;
        played.part = PV_audio_stream{stream.pcm_data + played.first * stream.channel_count, rate,
                                      stream.channel_count, uint32_t(played.last - played.first)};
    }
    return "";
}

// The file may be read by the engine as it plays rather than pavi loading
// all of it: not a small WAVE file, which the library's own decoder reads,
// nor standard input, which is not a file to seek in.
bool streamable(const std::string &file)
{
    struct stat status {};
    return file != "-" && stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           !loaded_whole(file);
}

// Loads the file, or reads its header for the engine to read the rest:
// status 0, or 1 when it cannot be read or played (said on standard error).
int load_track(const std::string &file, const play_options &options, track &played)
{
    std::string why_not;
    const std::string path = file == "-" ? standard_input_path(why_not) : file;
    unsigned channels = 0;
    std::string format;
    if (!path.empty() && streamable(file)) {
        // libsndfile's header, as the engine will read the file.
        if (std::unique_ptr<sound_reader> header = open_header(path, options.verbose, why_not)) {
            if (has_speaker_layout(header->channels) &&
                double(header->frames) * header->channels * sizeof(float) > streamed_from) {
                channels = header->channels;
                played.rate = header->rate;
                played.frames = header->frames;
                format = header->format;
            }
        }
    }
    if (channels == 0) {
        std::optional<loaded_sound> sound =
            path.empty() ? std::nullopt : load_sound(path, options.verbose, why_not);
        if (!sound) {
            if (!stop_requested())
                std::fprintf(stderr, "pavi: %s: %s\n", name_of(file).c_str(), why_not.c_str());
            return 1;
        }
        channels = sound->stream->channel_count;
        played.rate = sound->stream->sample_rate;
        played.frames = sound->stream->sample_count;
        format = sound->format;
        played.stream = std::move(sound->stream);
    }
    if (!(played.rate > 0.0)) {
        std::fprintf(stderr, "pavi: %s: a rate of %g Hz, which cannot be played\n",
                     name_of(file).c_str(), played.rate);
        return 1;
    }
    char facts[96];
    std::snprintf(facts, sizeof facts, ", %u %s, %g Hz, ", channels,
                  channels == 1 ? "channel" : "channels", played.rate);
    played.path = file;
    played.facts = format + facts + clock_time(double(played.frames) / played.rate);
    if (!options.replay_gain.empty())
        played.replay_gain = replay_gain_of(path, options.replay_gain == "album");
    played.part.channel_count = uint8_t(channels);
    return 0;
}

// A voice playing a track, as the keys change it.
struct voice_control {
    PV_voice *voice = nullptr;
    const track *played = nullptr;
    double speed = 1.0;
    bool loop = false;
    bool paused = false;
    double volume = 1.0;
    bool muted = false;
    // Once a tempo or pitch is asked, every voice plays through the engine's
    // stretcher, forward, the speed heard as tempo and pitch together.
    bool stretching = false;
    double tempo = 1.0;
    double semitones = 0.0;

    // Frames of the sound per frame at its rate.
    double pace() const
    {
        return stretching ? std::clamp(std::fabs(speed) * tempo, least_tempo, most_tempo) : speed;
    }
    // Gives `to` the speed, or the tempo and pitch.
    void tune(PV_voice *to) const
    {
        if (!stretching) {
            PV_set_voice_speed(to, speed);
            return;
        }
        PV_set_voice_tempo(to, pace());
        PV_set_voice_pitch(to, std::clamp(semitones + 12.0 * std::log2(std::fabs(speed)),
                                          -most_semitones, most_semitones));
    }

    PV_voice_state state() const
    {
        PV_voice_state now{};
        PV_get_voice_state(voice, &now);
        return now;
    }
    // Controls `playing` from now on, the voice of the next play.
    void follow(PV_voice *playing)
    {
        voice = playing;
        last_seek = {};
    }
    void set_speed(double value)
    {
        speed = value;
        tune(voice);
    }
    // Not while it plays backwards: the stretcher plays forward.
    void set_stretch(double new_tempo, double new_semitones)
    {
        if (speed < 0.0)
            return;
        stretching = true;
        tempo = std::clamp(new_tempo, least_tempo, most_tempo);
        semitones = std::clamp(new_semitones, -most_semitones, most_semitones);
        tune(voice);
    }
    double gain() const { return muted ? 0.0 : volume * (played ? played->replay_gain : 1.0); }
    void set_gain() { PV_set_voice_gain(voice, gain()); }
    // From the frame the voice is at when the seek acts: the one heard now
    // and the device's latency after it; or, until the callback has filled
    // the device's buffer since the last seek (and so the heard position has
    // certainly reached it), the frame that seek asked and what the callback
    // has played of the voice since. So seeks pressed quickly add up.
    void seek(double seconds, PV_engine *engine)
    {
        PV_engine_info info{};
        PV_get_engine_info(engine, &info);
        const double frames = double(played->last - played->first);
        const double queued = info.output_latency * info.sample_rate; // frames
        const double since = double(info.frames_played - last_seek.frames_played);
        double from = state().position + info.output_latency * pace() * played->rate;
        if (last_seek.voice == voice && last_seek.pace == pace() && last_seek.paused == paused &&
            since <= 2.0 * queued)
            from =
                last_seek.frame + (paused ? 0.0 : since * pace() * played->rate / info.sample_rate);
        const double target = from + seconds * played->rate;
        const double frame = loop && frames > 0.0 ? target - frames * std::floor(target / frames)
                                                  : std::clamp(target, 0.0, frames);
        PV_seek_voice(voice, frame);
        last_seek = {voice, frame, pace(), paused, info.frames_played};
    }

private:
    struct asked_seek {
        PV_voice *voice = nullptr;
        double frame = 0.0;
        double pace = 0.0;
        bool paused = false;
        uint64_t frames_played = 0; // by the engine when it was asked
    } last_seek;
};

// What a key asks of the list of files.
enum class next_step { play_on, next, previous, quit };

next_step apply_key(key pressed, voice_control &sound, PV_engine *engine)
{
    const double sign = sound.speed < 0.0 ? -1.0 : 1.0;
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
        sound.paused = !sound.paused;
        sound.paused ? PV_pause_voice(sound.voice) : PV_resume_voice(sound.voice);
        break;
    case key::back:
        sound.seek(-seek_seconds, engine);
        break;
    case key::forth:
        sound.seek(seek_seconds, engine);
        break;
    case key::faster:
        sound.set_speed(sign * std::min(std::fabs(sound.speed) * speed_step, fastest));
        break;
    case key::slower:
        sound.set_speed(sign * std::max(std::fabs(sound.speed) / speed_step, slowest));
        break;
    case key::unit_speed:
        sound.set_speed(sign);
        break;
    case key::reverse:
        if (!sound.stretching)
            sound.set_speed(-sound.speed);
        break;
    case key::faster_tempo:
        sound.set_stretch(sound.tempo * speed_step, sound.semitones);
        break;
    case key::slower_tempo:
        sound.set_stretch(sound.tempo / speed_step, sound.semitones);
        break;
    case key::higher_pitch:
        sound.set_stretch(sound.tempo, sound.semitones + 1.0);
        break;
    case key::lower_pitch:
        sound.set_stretch(sound.tempo, sound.semitones - 1.0);
        break;
    case key::loop:
        sound.loop = !sound.loop;
        PV_set_voice_loop(sound.voice, sound.loop);
        break;
    case key::louder:
        sound.volume = std::min(sound.volume * volume_step, loudest);
        sound.muted = false;
        sound.set_gain();
        break;
    case key::softer:
        sound.volume /= volume_step;
        sound.muted = false;
        sound.set_gain();
        break;
    case key::mute:
        sound.muted = !sound.muted;
        sound.set_gain();
        break;
    }
    return next_step::play_on;
}

// "loop on" while the loop key or --loop alone holds the voice, "loop 2 of 3"
// through the plays --loop=N counts, else "loop off".
std::string loop_text(bool loop, uint64_t play, uint64_t plays)
{
    if (loop)
        return "loop on";
    if (plays <= 1)
        return "loop off";
    return "loop " + std::to_string(play + 1) + " of " + std::to_string(plays);
}

// `play` of `plays` of the file: see loop_text.
std::string status_line(const voice_control &sound, const PV_voice_state &now,
                        const std::string &place, uint64_t play, uint64_t plays,
                        const PV_engine_info &info, int width)
{
    const track &played = *sound.played;
    const double rate = played.rate;
    const double total = double(played.frames) / rate;
    // A voice that ran out is at the end it ran out at; one that the audio
    // system stopped, where it stopped.
    const double position = !now.ended || now.end_result != PV_OK ? now.position
                            : sound.speed < 0                     ? 0.0
                                              : double(played.last - played.first);
    const double elapsed = std::clamp((double(played.first) + position) / rate, 0.0, total);
    std::string after = " speed ";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %s, ", std::fabs(sound.speed),
                  sound.speed < 0 ? "backward" : "forward");
    after += text + loop_text(sound.loop, play, plays);
    if (sound.stretching) {
        std::snprintf(text, sizeof text, ", tempo %.2f, pitch %+g", sound.tempo, sound.semitones);
        after += text;
    }
    if (sound.paused)
        after += ", paused";
    if (sound.muted) {
        after += ", muted";
    } else if (sound.volume != 1.0) {
        std::snprintf(text, sizeof text, ", volume %+.1f dB", 20.0 * std::log10(sound.volume));
        after += sound.volume > 0.0 ? text : ", volume 0";
    }
    after += played.conversion;
    if (info.underrun_count > 0) {
        std::snprintf(text, sizeof text, ", %llu underrun%s",
                      static_cast<unsigned long long>(info.underrun_count),
                      info.underrun_count == 1 ? "" : "s");
        after += text;
    }
    return fit_status(width, place + clock_time(elapsed) + " / " + clock_time(total),
                      total > 0.0 ? elapsed / total : 0.0, after);
}

} // namespace

int run_list_devices()
{
    catch_signals();
    PV_device_info *devices = nullptr;
    int count = 0;
    PV_result result;
    {
        const signals_held held;
        set_audio_starting(true);
        result = PV_list_devices(&devices, &count);
        set_audio_starting(false);
    }
    if (result != PV_OK) {
        std::fprintf(stderr, "pavi: %s\n", engine_failure(result).c_str());
        return 1;
    }
    for (int i = 0; i < count; ++i)
        std::printf("%s %d %s (%d channels, %g Hz)\n", devices[i].is_default ? "*" : " ",
                    devices[i].index, shown_name(devices[i].name).c_str(),
                    devices[i].output_channel_count, devices[i].default_sample_rate);
    std::free(devices);
    if (count == 0) {
        std::fprintf(stderr, "pavi: no audio output device found\n");
        return 1;
    }
    return flush_output() ? 0 : 1;
}

namespace {

// Where a play comes in the session: the file's place in the list, and which
// of its plays (for --loop N).
struct place_in_list {
    size_t index = 0;
    uint64_t play = 0;
};

// A track loaded and placed for the engine, and a voice of it: the one that
// plays, or the one queued to follow it.
struct voice_of_track {
    std::shared_ptr<track> played;
    place_in_list place;
    PV_voice *voice = nullptr;
};

} // namespace

int run_play(const play_options &options)
{
    catch_signals();
    std::optional<file_output> output; // written in place of a device
    if (!options.output.empty())
        output.emplace(options.output);
    console terminal(!output);
    std::FILE *const messages = output ? output->messages() : stdout;
    if (options.plays == endless && !terminal.has_keys())
        return usage_error("--loop without a count plays until a key stops it, and there is no "
                           "terminal to press one on: give a count, as --loop=3");
    audio_log log;
    PV_engine *engine = nullptr;
    PV_engine_info info{};
    bool keys_shown = false;
    int status = 0;
    // Speed, loop and volume carry over from file to file, as the keys left them.
    voice_control sound;
    sound.speed = options.speed;
    sound.stretching = options.tempo != 1.0 || options.semitones != 0.0;
    sound.tempo = options.tempo;
    sound.semitones = options.semitones;
    sound.loop = options.plays == endless;
    sound.volume = options.volume;
    bool left_out = false;
    const std::vector<play_item> files = expand_playlists(options.files, left_out);
    if (left_out)
        status = 1;
    const size_t count = files.size();
    const uint64_t plays = options.plays == endless ? 1 : options.plays;

    // Loads and places the file at `index`, or the first after it that can
    // be played; null at the end of the list or on a fault that ends the
    // session (`quit` set).
    bool quit = false;
    auto load_from = [&](size_t index, size_t &loaded_index) -> std::shared_ptr<track> {
        for (; index < count && !quit && !stop_requested(); ++index) {
            auto played = std::make_shared<track>();
            played->title = files[index].title;
            if (load_track(files[index].path, options, *played) != 0) {
                status = 1;
                quit = output.has_value(); // a file holds every sound asked for, or none
                continue;
            }
            const unsigned channels = played->part.channel_count;
            if (!engine && output) {
                // At the first sound's rate and channels unless asked otherwise,
                // so that it is written sample for sample.
                if (!output->open(options.rate ? options.rate : played->rate,
                                  options.channels               ? options.channels
                                  : has_speaker_layout(channels) ? int(channels)
                                                                 : 2,
                                  &engine)) {
                    status = 1;
                    quit = true;
                    return nullptr;
                }
            }
            if (!engine) {
                // At the first sound's rate and channels (surround kept
                // surround) where the device takes them, so that a sound at
                // the device's own format plays sample for sample.
                const PV_result result = open_engine(options.rate ? options.rate : played->rate,
                                                     options.channels ? options.channels
                                                     : has_speaker_layout(channels) ? int(channels)
                                                                                    : 2,
                                                     options.device, log, &engine);
                if (result == PV_ERROR_NO_DEVICE && !options.device.empty()) {
                    std::fprintf(stderr,
                                 "pavi: no output device named %s (pavi --list-devices lists "
                                 "them)\n",
                                 shown_name(options.device).c_str());
                    status = 1;
                    quit = true;
                    return nullptr;
                }
                if (result != PV_OK) {
                    std::fprintf(stderr, "pavi: %s\n", engine_failure(result).c_str());
                    status = 1;
                    quit = true;
                    return nullptr;
                }
            }
            PV_get_engine_info(engine, &info);
            played->conversion = conversion_text({channels, played->rate},
                                                 {unsigned(info.channel_count), info.sample_rate},
                                                 output.has_value());
            if (played->stream && !mix_down_unplaced(played->stream)) {
                status = 1;
                quit = output.has_value();
                if (stop_requested())
                    return nullptr;
                continue;
            }
            // A file too short for the part asked is left out, as one that
            // cannot be read is.
            if (const std::string wrong = place_part(*played, options); !wrong.empty()) {
                std::fprintf(stderr, "pavi: %s: skipped: %s\n", name_of(played->path).c_str(),
                             wrong.c_str());
                status = 1;
                quit = output.has_value();
                continue;
            }
            loaded_index = index;
            return played;
        }
        return nullptr;
    };
    // The play after `now` in the list, loaded; no track after the last.
    auto following = [&](const voice_of_track &now) {
        voice_of_track next;
        if (now.place.play + 1 < plays) {
            next.played = now.played;
            next.place = {now.place.index, now.place.play + 1};
        } else {
            next.played = load_from(now.place.index + 1, next.place.index);
        }
        return next;
    };
    // A voice of the track with the keys' settings, paused when `paused`.
    auto start_voice = [&](voice_of_track &starting, bool paused) {
        PV_voice_options voice_options;
        PV_default_voice_options(&voice_options);
        voice_options.speed = sound.speed;
        voice_options.gain = sound.muted ? 0.0 : sound.volume * starting.played->replay_gain;
        voice_options.loop = sound.loop;
        voice_options.start_frame = starting.played->start;
        voice_options.paused = paused || sound.stretching; // stretched from its first frame
        voice_options.quality = options.quality;
        voice_options.end_function = wake_at_end;
        const track &played = *starting.played;
        const signals_held held; // a file's voice starts a thread that reads it
        const PV_result result =
            played.stream ? PV_play_sound(engine, &played.part, &voice_options, &starting.voice)
                          : PV_play_sound_file_part(engine, played.path.c_str(), played.first,
                                                    played.last - played.first, &voice_options, 0,
                                                    &starting.voice);
        if (result != PV_OK) {
            std::fprintf(stderr, "pavi: %s\n", engine_failure(result).c_str());
            status = 1;
            quit = true;
            starting.voice = nullptr;
        } else if (sound.stretching) {
            sound.tune(starting.voice);
            if (!paused)
                PV_resume_voice(starting.voice);
        }
        return result == PV_OK;
    };
    // The first line of a file as its first play begins.
    auto announce = [&](const voice_of_track &now) {
        if (options.quiet || terminal.in_background() || now.place.play > 0)
            return true;
        if (terminal.shows_status())
            terminal.clear();
        const std::string title =
            now.played->title.empty() ? "" : " (" + shown_name(now.played->title) + ")";
        std::fprintf(messages, "%s%s: %s%s\n", name_of(now.played->path).c_str(), title.c_str(),
                     now.played->facts.c_str(), now.played->conversion.c_str());
        if (terminal.has_keys() && !keys_shown)
            std::printf("keys: space pause, %s seek, + - 1 speed, r reverse, { } tempo, ( ) "
                        "pitch, l loop, 9 0 m volume,%s q quit\n",
                        glyph("\u2190 \u2192", "<- ->"), count > 1 ? " n p file," : "");
        keys_shown = true;
        if (flush_output())
            return true;
        status = 1;
        quit = true;
        return false;
    };
    // Ends a voice that may still play, fading it out: once released, the
    // engine's callback reads nothing more of its track, even on a stream
    // that has stopped.
    auto end_voice = [&](voice_of_track &ending) {
        if (ending.voice)
            PV_release_voice(ending.voice);
        ending.voice = nullptr;
    };

    // The plays queued after `now`, each to start on the frame after the one
    // before runs out: enough of them that a short sound on a fast device
    // does not run out before the next is queued.
    std::deque<voice_of_track> ahead;
    bool list_done = false; // nothing follows the last of `ahead`
    auto queue_ahead = [&](const voice_of_track &now) {
        double seconds = 0.0;
        for (const voice_of_track &queued : ahead)
            seconds += double(queued.played->last - queued.played->first) / queued.played->rate;
        while (!sound.loop && !list_done && !quit && ahead.size() < queued_most &&
               seconds < queued_seconds) {
            const voice_of_track &before = ahead.empty() ? now : ahead.back();
            voice_of_track next = following(before);
            if (!next.played) {
                list_done = true;
                break;
            }
            if (!start_voice(next, true))
                break;
            if (PV_queue_voice(before.voice, next.voice) != PV_OK)
                PV_resume_voice(next.voice); // the one before ended meanwhile
            seconds += double(next.played->last - next.played->first) / next.played->rate;
            ahead.push_back(std::move(next));
        }
    };
    auto drop_ahead = [&] {
        for (voice_of_track &queued : ahead)
            end_voice(queued);
        ahead.clear();
        list_done = false;
    };

    voice_of_track now;
    const engine_closer closer(engine);
    now.played = load_from(0, now.place.index);
    if (now.played && announce(now) && start_voice(now, true)) {
        queue_ahead(now);
        if (!sound.paused)
            PV_resume_voice(now.voice);
        if (!output && !start_engine(engine)) {
            status = 1;
            quit = true;
        }
    }
    sound.follow(now.voice);
    // Frames an offline engine renders next: no more than the plays under
    // way are sure to fill, so that the play after them is queued before
    // they run out, and nothing is written after the last.
    auto frames_to_render = [&](const PV_voice_state &state) {
        const auto output_frames = [&](const track &played, double sound_frames) {
            return sound_frames * info.sample_rate / (std::fabs(sound.pace()) * played.rate);
        };
        const double length = double(now.played->last - now.played->first);
        double frames =
            output_frames(*now.played, sound.pace() < 0 ? state.position : length - state.position);
        for (const voice_of_track &queued : ahead)
            frames += output_frames(*queued.played,
                                    double(queued.played->last - queued.played->first) - 1.0);
        return size_t(std::clamp(std::floor(frames) - 1.0, 1.0, double(file_output::most_frames)));
    };
    auto drawn_until = std::chrono::steady_clock::now();
    while (now.voice && !quit && !stop_requested()) {
        queue_ahead(now);
        if (quit)
            break;
        char place[64] = "";
        if (count > 1)
            std::snprintf(place, sizeof place, "[%zu/%zu] %s ", now.place.index + 1, count,
                          name_of(now.played->path).c_str());
        sound.played = now.played.get();

        terminal.follow_job_control();
        // Nothing could resume a sound paused in the background.
        if (!terminal.shows_status() && sound.paused)
            apply_key(key::pause, sound, engine);
        show_log(log, options.verbose, terminal);
        const PV_voice_state state = sound.state();
        PV_get_engine_info(engine, &info);
        // While it renders, as often as it would be drawn while it plays.
        const auto time = std::chrono::steady_clock::now();
        if (terminal.shows_status() && !options.quiet &&
            (!output || time >= drawn_until || state.ended)) {
            terminal.draw(
                status_line(sound, state, place, now.place.play, plays, info, terminal.width()));
            drawn_until = time + status_period;
        }
        if (state.ended || info.stream_result != PV_OK) {
            if (state.end_result != PV_OK || info.stream_result != PV_OK) {
                terminal.release();
                std::fprintf(stderr, "pavi: the audio system stopped playing\n");
                status = 1;
                break;
            }
            // The first queued voice began on the frame after this one's last.
            PV_release_voice(now.voice);
            now = {};
            if (!ahead.empty()) {
                now = std::move(ahead.front());
                ahead.pop_front();
            }
            sound.follow(now.voice);
            if (now.voice && !announce(now))
                break;
            continue;
        }
        if (output) {
            if (!output->render(engine, frames_to_render(state))) {
                status = 1;
                break;
            }
            continue;
        }
        const bool drawn = terminal.shows_status() && !options.quiet;
        const key pressed = terminal.wait(drawn ? status_period : unseen_period);
        const next_step step = apply_key(pressed, sound, engine);
        if (step == next_step::play_on) {
            // The queued plays follow as the keys left this one.
            if (pressed != key::none)
                for (voice_of_track &queued : ahead) {
                    sound.tune(queued.voice);
                    PV_set_voice_gain(queued.voice, sound.gain());
                    PV_set_voice_loop(queued.voice, sound.loop);
                }
            continue;
        }
        drop_ahead();
        end_voice(now);
        if (step == next_step::quit)
            break;
        if (step == next_step::previous) {
            const size_t back = now.place.index > 0 ? now.place.index - 1 : 0;
            now.played = load_from(back, now.place.index);
            now.place.play = 0;
        } else {
            now = following(now);
        }
        if (!now.played || !announce(now) || !start_voice(now, sound.paused))
            break;
        sound.follow(now.voice);
    }
    drop_ahead();
    end_voice(now);
    terminal.release();
    if (output && stop_requested())
        output->stop();
    else if (output && status != 0)
        output->abandon();
    else if (output && !output->finish())
        status = 1;
    close_engine(engine);
    show_log(log, options.verbose, terminal);
    end_by_stop_signal();
    return status;
}
