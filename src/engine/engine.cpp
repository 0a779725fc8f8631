// The engine's exported functions: opening and closing engines, playing and
// controlling voices.
#include "engine.h"

#include "channels.h"
#include "device.h"
#include "interpolate.h"
#include "log.h"
#include "mixer.h"
#include "portaudio_lock.h"
#include "result.h"
#include "stretcher.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>

namespace {

using namespace std::chrono_literals;
// For values that stand alone, where a reader needs no other write to be visible along with them.
constexpr auto relaxed = std::memory_order_relaxed;
// For stores that publish what was written before them: a thread that reads the value with acquire
// sees those earlier writes too.
constexpr auto release = std::memory_order_release;

int default_voice_count = 256;
int most_voices = 1 << 16;

using pavi::gain_in_range;
using pavi::most_gain;

// False for NaN and both infinities as well as for values below low, so callers need no separate
// test.
bool finite_at_least(double value, double low) { return std::isfinite(value) && value >= low; }

// Checks the numbers before anything is allocated or opened. Zero passes in each of them and
// leaves the choice to the device or to the default voice count.
PV_result check_engine_options(const PV_engine_options &options)
{
    if (!finite_at_least(options.sample_rate, 0) || !finite_at_least(options.latency, 0))
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "sample rate and latency must be finite, >= 0");
    // The engine's device_side array holds max_device_channels entries, so a larger count would
    // run past its end.
    if (options.channel_count < 0 || options.channel_count > pavi::max_device_channels)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "channel count must be 0 to %d",
                          pavi::max_device_channels);
    if (options.voice_count < 0 || options.voice_count > most_voices)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "voice count must be 0 to %d", most_voices);
    return PV_OK;
}

// Rounds to the nearest frame and gives at least one, so a fade has a length at any rate: 0.01 s
// at 44100 Hz is 441 frames, while 0.00001 s rounds to 0 and becomes 1.
int frames_of(double seconds, double rate) { return std::max(1, int(std::lround(seconds * rate))); }

// What the engine's rate fixes.
void set_fade_lengths(PV_engine &engine)
{
    engine.declick_frames = frames_of(pavi::declick_seconds, engine.sample_rate);
    engine.stop_frames = frames_of(pavi::stop_fade_seconds, engine.sample_rate);
}

// The sinc's table, built when an engine opens rather than by the first sinc
// voice on the audio thread; false when there is no memory for it.
bool build_sinc_table()
{
    try {
        pavi::get_sinc_table();
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Starts PortAudio and opens the engine's stream on the device `options` ask
// for; on failure PortAudio is stopped again.
PV_result open_device_stream(PV_engine &engine, const PV_engine_options &options)
{
    std::lock_guard portaudio(pavi::portaudio_lock);
    PV_result result = pavi::start_portaudio();
    if (result != PV_OK)
        return pavi::with_memory_cause(result);
    PaDeviceIndex device = paNoDevice;
    result = pavi::choose_device(options, &device);
    if (result == PV_OK)
        result = pavi::open_engine_stream(engine, device, options.device_name, options.latency,
                                          &engine.stream);
    if (result != PV_OK) {
        result = pavi::with_memory_cause(result);
        pavi::stop_portaudio();
    }
    return result;
}

// Undoes what PV_open_engine did up to its failure.
void discard_engine(PV_engine *engine, bool portaudio_started)
{
    {
        std::lock_guard portaudio(pavi::portaudio_lock);
        if (engine->stream)
            Pa_CloseStream(engine->stream);
        if (portaudio_started)
            pavi::stop_portaudio();
    }
    if (!engine->offline)
        pavi::detach_log(&engine->log);
    delete engine;
}

// The rest of PV_open_engine for an engine without a device.
PV_result open_offline_engine(PV_engine *engine)
{
    if (engine->sample_rate == 0)
        engine->sample_rate = 48000;
    if (engine->channel_count == 0)
        engine->channel_count = 2;
    pavi::set_device_sides(engine->channel_count, engine->device_side);
    if (!engine->service.start(engine)) {
        discard_engine(engine, false);
        return pavi::fail(PV_ERROR_NO_MEMORY, "no thread for the engine");
    }
    return PV_OK;
}

// Waits until `done` while the callback plays buffers: true once it is, false
// at once on a stream that does not play (not started, stopped, failed or
// given up) or has stalled, when no buffer has begun for twice the output
// latency and 200 ms, longer than a device takes. A stall is remembered until
// the next buffer begins, so that the next wait does not wait for it again.
template <class Done> bool wait_while_playing(PV_engine &engine, const Done &done)
{
    const auto stalled_after = std::chrono::duration<double>(2 * engine.output_latency) + 200ms;
    uint64_t epoch = engine.callback_epoch.load(std::memory_order_acquire);
    auto last_progress = std::chrono::steady_clock::now();
    for (;;) {
        if (done())
            return true;
        if (!engine.started.load(std::memory_order_acquire) ||
            engine.stream_finished.load(std::memory_order_acquire) ||
            engine.stream_given_up.load(std::memory_order_acquire) ||
            engine.stalled_at.load(std::memory_order_acquire) == epoch)
            return false;
        auto now = std::chrono::steady_clock::now();
        if (uint64_t seen = engine.callback_epoch.load(std::memory_order_acquire); seen != epoch) {
            epoch = seen;
            last_progress = now;
        } else if (now - last_progress > stalled_after) {
            engine.stalled_at.store(epoch, std::memory_order_release);
            return false;
        }
        std::this_thread::sleep_for(500us);
    }
}

// Fades out every voice still playing, waits until they have ended and then
// until the device has played what it still queued (Pa_StopStream drops it
// on some devices), or until the stream cannot play them.
void stop_playing_voices(PV_engine &engine)
{
    for (PV_voice &voice : engine.voices)
        voice.controls.stop.store(true, release);
    auto deadline = std::chrono::steady_clock::now() + 3 * engine.output_latency * 1s + 300ms;
    auto past_deadline = [&] { return std::chrono::steady_clock::now() >= deadline; };
    wait_while_playing(engine, [&] {
        for (PV_voice &voice : engine.voices)
            if (voice.report.phase.load(std::memory_order_acquire) == pavi::voice_phase::playing)
                return past_deadline();
        return true;
    });
    uint64_t queued = uint64_t(std::ceil(engine.output_latency * engine.sample_rate));
    uint64_t played_out = engine.frames_played.load(std::memory_order_acquire) + queued;
    wait_while_playing(engine, [&] {
        return engine.frames_played.load(std::memory_order_acquire) >= played_out ||
               past_deadline();
    });
}

// How long a close waits for PortAudio to stop the stream. A sound server
// that stopped answering holds the stop for as long as it stays so.
constexpr auto stop_limit = 1s;

// Pa_StopStream on a thread of its own, which the close waits for at most
// stop_limit. Past it the close hands the stream over: the thread closes it
// and frees the engine whenever the stop returns. The stop does not take
// portaudio_lock: it touches its own stream alone, and a frozen server would
// hold every other engine's and the player's calls with it; PortAudio stays
// started meanwhile, as the engine's own start counts until its close.
struct stream_stop {
    std::mutex lock;
    std::condition_variable done;
    bool stopped = false;
    bool handed_over = false;
};

// The rest of a close that gave its stream up, once the stop has returned.
void close_handed_over(PV_engine *engine)
{
    {
        std::lock_guard portaudio(pavi::portaudio_lock);
        Pa_CloseStream(engine->stream);
        pavi::stop_portaudio();
    }
    pavi::detach_log(nullptr);
    delete engine;
}

// Stops the engine's stream: null once it has stopped, else the stop still
// running after stop_limit.
std::shared_ptr<stream_stop> stop_stream(PV_engine *engine)
{
    std::shared_ptr<stream_stop> stop;
    try {
        stop = std::make_shared<stream_stop>();
        std::thread([stop, engine] {
            Pa_StopStream(engine->stream);
            std::unique_lock lock(stop->lock);
            stop->stopped = true;
            if (!stop->handed_over) {
                stop->done.notify_one();
                return;
            }
            lock.unlock();
            close_handed_over(engine);
        }).detach();
    } catch (const std::exception &) { // no thread: the stop waits here, however long
        Pa_StopStream(engine->stream);
        return nullptr;
    }
    std::unique_lock lock(stop->lock);
    if (stop->done.wait_for(lock, stop_limit, [&] { return stop->stopped; }))
        return nullptr;
    return stop;
}

// Hands a stream whose stop has not returned over to its thread: false when
// it has returned meanwhile, and the stream is the close's to close.
bool hand_over(stream_stop &stop)
{
    std::lock_guard lock(stop.lock);
    stop.handed_over = !stop.stopped;
    return stop.handed_over;
}

using pavi::check_voice;

// Keeps the voice's sound from being freed while a control call reads it: the
// call counts itself in before it checks the voice, and the service thread
// gives a released voice back only once none is counted.
class source_use {
public:
    // Accepts null and then counts nothing, so that it can stand before check_voice, which reports
    // the null.
    explicit source_use(const PV_voice *voice) : voice_(voice)
    {
        if (voice_)
            voice_->controls.source_users.fetch_add(1, std::memory_order_seq_cst);
    }
    // The release order makes the call's reads of the sound come before the decrement for a thread
    // that sees the count reach zero and then frees the sound.
    ~source_use()
    {
        if (voice_)
            voice_->controls.source_users.fetch_sub(1, std::memory_order_release);
    }
    // A copy would count itself out without having counted itself in.
    source_use(const source_use &) = delete;
    source_use &operator=(const source_use &) = delete;

private:
    // Not owned; null when the caller passed null.
    const PV_voice *voice_;
};

PV_result check_frame(const PV_voice *voice, double frame)
{
    const int64_t frames = voice->controls.frame_count.load(relaxed);
    if (!finite_at_least(frame, 0) || frame > double(frames))
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "frame %g is outside the sound's %lld", frame,
                          static_cast<long long>(frames));
    return PV_OK;
}

// An end of 0 means the end of the sound: 0 and 0 on 1000 frames is the region 0 to 1000. Start
// must lie below end, so a sound without frames has no valid region. The substituted end stays
// local, and a caller that stores the region has to substitute it again.
PV_result check_loop_region(uint64_t start, uint64_t end, uint64_t frames)
{
    if (end == 0)
        end = frames;
    if (start >= end || end > frames)
        return pavi::fail(
            PV_ERROR_BAD_ARGUMENT, "loop region %llu to %llu is not inside the sound's %llu frames",
            static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
            static_cast<unsigned long long>(frames));
    return PV_OK;
}

// The quality a caller stored, read as the integer it is: a C caller may
// store a value the enum cannot hold.
int64_t quality_number(const PV_voice_options &options)
{
    std::underlying_type_t<PV_quality> number;
    std::memcpy(&number, &options.quality, sizeof number);
    return int64_t(number);
}

// The options that do not depend on the sound: checked before a file is opened.
PV_result check_voice_values(const PV_voice_options &options)
{
    if (!std::isfinite(options.speed))
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "speed must be finite");
    if (!gain_in_range(options.gain))
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "gain %g is outside -%g to %g", options.gain,
                          most_gain, most_gain);
    if (!(options.pan >= -1 && options.pan <= 1))
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "pan must be -1 to 1");
    if (int64_t quality = quality_number(options);
        quality < PV_QUALITY_DROP || quality > PV_QUALITY_SINC)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "unknown quality %lld",
                          static_cast<long long>(quality));
    if (!finite_at_least(options.start_frame, 0))
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "start frame %g is outside the sound",
                          options.start_frame);
    return PV_OK;
}

// The options that depend on the sound's `frames`, once the values are checked.
PV_result check_voice_frames(const PV_voice_options &options, uint64_t frames)
{
    if (options.start_frame > double(frames))
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "start frame %g is outside the sound",
                          options.start_frame);
    if (options.loop || options.loop_start || options.loop_end)
        return check_loop_region(options.loop_start, options.loop_end, frames);
    return PV_OK;
}

} // namespace

void pavi::wait_out_buffer(const PV_engine &engine)
{
    uint64_t epoch = engine.callback_epoch.load(std::memory_order_seq_cst);
    if (epoch % 2)
        while (engine.callback_epoch.load(std::memory_order_acquire) == epoch)
            std::this_thread::sleep_for(100us);
}

PV_result pavi::check_voice(const PV_voice *voice)
{
    if (!voice)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "null voice");
    if (voice->controls.released.load(std::memory_order_seq_cst))
        return pavi::fail(PV_ERROR_BAD_STATE, "the voice was released");
    return PV_OK;
}

void PV_default_engine_options(PV_engine_options *options)
{
    *options = PV_engine_options{nullptr, -1, 0, 0, 0, 0, nullptr, nullptr, 0, 0};
}

PV_result PV_open_engine(const PV_engine_options *given, PV_engine **opened)
{
    if (!opened)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "null engine pointer");
    *opened = nullptr;
    PV_engine_options options;
    PV_default_engine_options(&options);
    if (given)
        options = *given;
    if (PV_result result = check_engine_options(options); result != PV_OK)
        return result;
    if (!build_sinc_table())
        return pavi::fail(PV_ERROR_NO_MEMORY, "the sinc's table");

    PV_engine *engine = nullptr;
    try {
        engine = new PV_engine(options.voice_count ? options.voice_count : default_voice_count);
    } catch (const std::bad_alloc &) {
        return pavi::fail(PV_ERROR_NO_MEMORY, "engine of %d voices", options.voice_count);
    }
    engine->offline = options.offline != 0;
    engine->sample_rate = options.sample_rate;
    engine->channel_count = options.channel_count;
    engine->log.function = options.log_function;
    engine->log.context = options.log_context;
    if (engine->offline) {
        if (PV_result result = open_offline_engine(engine); result != PV_OK)
            return result;
        set_fade_lengths(*engine);
        *opened = engine;
        return PV_OK;
    }
    if (!pavi::attach_log(&engine->log)) {
        delete engine;
        return pavi::fail(PV_ERROR_NO_MEMORY, "the engine's log");
    }

    PV_result result = open_device_stream(*engine, options);
    if (result != PV_OK) {
        discard_engine(engine, false);
        return result;
    }
    if (!engine->service.start(engine)) {
        discard_engine(engine, true);
        return pavi::fail(PV_ERROR_NO_MEMORY, "no thread for the engine");
    }
    set_fade_lengths(*engine);
    if (!options.start_later && (result = PV_start_engine(engine)) != PV_OK) {
        engine->closing.store(true);
        engine->service.finish();
        discard_engine(engine, true);
        return result;
    }
    *opened = engine;
    return PV_OK;
}

PV_result PV_start_engine(PV_engine *engine)
{
    if (!engine)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "null engine");
    if (engine->offline)
        return pavi::fail(PV_ERROR_BAD_STATE, "an offline engine has no stream");
    if (engine->started.load(relaxed))
        return pavi::fail(PV_ERROR_BAD_STATE, "the engine's stream has started already");
    std::lock_guard portaudio(pavi::portaudio_lock);
    errno = 0;
    PaError error = Pa_StartStream(engine->stream);
    if (error != paNoError)
        return pavi::with_memory_cause(pavi::portaudio_failure(error, "starting the stream"));
    engine->started.store(true, relaxed);
    return PV_OK;
}

PV_result PV_close_engine(PV_engine *engine)
{
    if (!engine)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "null engine");
    engine->voices.close();
    engine->closing.store(true, release);
    std::shared_ptr<stream_stop> stopping;
    if (engine->started.load(relaxed)) { // else nothing has sounded to fade out
        stop_playing_voices(*engine);
        stopping = stop_stream(engine);
        if (stopping) {
            // From the next buffer on the callback reads nothing of the voices.
            engine->stream_given_up.store(true, std::memory_order_seq_cst);
            pavi::wait_out_buffer(*engine);
        }
    }
    {
        // A render in progress ends before the voices are ended under it; the
        // renders after it see `closing`. Not held meanwhile: an end function
        // that releases its voice takes it.
        std::lock_guard render(engine->render_lock);
    }
    engine->service.finish();
    if (stopping) {
        for (PV_voice &voice : engine->voices)
            pavi::free_source(voice);
        // ALSA's lines stay off standard error until the stream is closed.
        pavi::attach_log(nullptr);
        pavi::detach_log(&engine->log);
        if (!hand_over(*stopping))
            close_handed_over(engine);
        return PV_OK;
    }
    discard_engine(engine, !engine->offline);
    return PV_OK;
}

PV_result PV_render_engine(PV_engine *engine, float *frames, size_t frame_count)
{
    if (!engine || (!frames && frame_count))
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "null pointer");
    if (!engine->offline)
        return pavi::fail(PV_ERROR_BAD_STATE, "the engine renders to its device");
    if (engine->service.on_own_thread())
        return pavi::fail(PV_ERROR_BAD_STATE, "a render from the engine's own end or log function");
    const size_t most_frames =
        std::min<size_t>(INT64_MAX, SIZE_MAX / sizeof(float)) / size_t(engine->channel_count);
    if (frame_count > most_frames || frame_count > ULONG_MAX)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "%zu frames are more than memory holds",
                          frame_count);
    {
        std::lock_guard render(engine->render_lock);
        if (engine->closing.load(std::memory_order_acquire))
            return pavi::fail(PV_ERROR_BAD_STATE, "the engine is closing");
        if (frame_count > 0) // `frames` may be null then
            pavi::mix_callback(nullptr, frames, static_cast<unsigned long>(frame_count), nullptr, 0,
                               static_cast<pavi::mix_state *>(engine));
    }
    engine->service.serve_now();
    return PV_OK;
}

// Each counter is loaded on its own while the callback may be running, so the figures are not a
// snapshot of one single moment.
PV_result PV_get_engine_info(const PV_engine *engine, PV_engine_info *info)
{
    if (!engine || !info)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "null pointer");
    *info = PV_engine_info{engine->sample_rate,
                           engine->channel_count,
                           engine->output_latency,
                           engine->frames_played.load(relaxed),
                           engine->underrun_count.load(relaxed),
                           PV_result(engine->stream_result.load(relaxed))};
    return PV_OK;
}

void PV_default_voice_options(PV_voice_options *options)
{
    *options = PV_voice_options{1, 1, 0, 0, 0, 0, 0, 0, PV_QUALITY_SINC, 0, nullptr, nullptr};
}

namespace {

// Starts a voice of `source` (a sound of `channels`, `frames` and `rate`)
// with the checked `options`.
PV_result start_voice(PV_engine *engine, pavi::voice_source source, int channels, int64_t frames,
                      double rate, const PV_voice_options &options, PV_voice **voice)
{
    if (engine->closing.load(relaxed))
        return pavi::fail(PV_ERROR_BAD_STATE, "the engine is closing");
    PV_voice *taken = engine->voices.take();
    if (!taken)
        return engine->closing.load(relaxed)
                   ? pavi::fail(PV_ERROR_BAD_STATE, "the engine is closing")
                   : pavi::fail(PV_ERROR_NO_VOICE, "all %d voices in use",
                                int(engine->voices.end() - engine->voices.begin()));
    PV_result result = pavi::prepare_voice(*taken, std::move(source), channels, frames, rate,
                                           options, engine->sample_rate, engine->channel_count,
                                           engine->device_side, engine->declick_frames);
    if (result != PV_OK) {
        engine->voices.give_back(taken);
        return pavi::fail(result, "voice of %d channels", channels);
    }
    {
        // Not while a group's call looks over the voices (group.cpp): it could
        // take the slot's last voice's group for this one's, which it never joined.
        std::lock_guard lock(engine->group_lock);
        taken->report.phase.store(pavi::voice_phase::playing, std::memory_order_seq_cst);
    }
    engine->service.wake();
    // No callback plays it on a stream that has failed: it ends at once.
    if (engine->stream_finished.load(std::memory_order_seq_cst))
        pavi::end_if_playing(*taken, PV_ERROR_DEVICE_GONE);
    *voice = taken;
    return PV_OK;
}

} // namespace

PV_result PV_play_sound(PV_engine *engine, const PV_audio_stream *sound,
                        const PV_voice_options *given, PV_voice **voice)
{
    if (!engine || !sound || !voice)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "null pointer");
    *voice = nullptr;
    if (sound->channel_count == 0 || !(sound->sample_rate > 0) ||
        !std::isfinite(sound->sample_rate) || (!sound->pcm_data && sound->sample_count))
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "not a sound: %u channels at %g Hz",
                          unsigned(sound->channel_count), sound->sample_rate);
    PV_voice_options options;
    PV_default_voice_options(&options);
    if (given)
        options = *given;
    if (PV_result result = check_voice_values(options); result != PV_OK)
        return result;
    if (PV_result result = check_voice_frames(options, sound->sample_count); result != PV_OK)
        return result;
    return start_voice(
        engine,
        pavi::memory_source{sound->pcm_data, int64_t(sound->sample_count), sound->channel_count},
        sound->channel_count, sound->sample_count, sound->sample_rate, options, voice);
}

PV_result PV_play_sound_file(PV_engine *engine, const char *path, const PV_voice_options *options,
                             size_t max_memory, PV_voice **voice)
{
    return PV_play_sound_file_part(engine, path, 0, 0, options, max_memory, voice);
}

PV_result PV_play_sound_file_part(PV_engine *engine, const char *path, uint64_t first_frame,
                                  uint64_t frame_count, const PV_voice_options *given,
                                  size_t max_memory, PV_voice **voice)
{
    if (!engine || !path || !voice)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "null pointer");
    *voice = nullptr;
    PV_voice_options options;
    PV_default_voice_options(&options);
    if (given)
        options = *given;
    if (PV_result result = check_voice_values(options); result != PV_OK)
        return result;
    if (first_frame > uint64_t(INT64_MAX) || frame_count > uint64_t(INT64_MAX))
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "a part past any file's end");
    if (engine->closing.load(relaxed))
        return pavi::fail(PV_ERROR_BAD_STATE, "the engine is closing");
    std::unique_ptr<pavi::streamed_sound> sound;
    if (PV_result result =
            pavi::streamed_sound::open(path, options.start_frame, options.speed, max_memory, sound,
                                       pavi::file_part{int64_t(first_frame), int64_t(frame_count)});
        result != PV_OK)
        return result;
    if (engine->offline)
        sound->wait_for_missing_frames();
    const int64_t frames = sound->frame_count();
    if (PV_result result = check_voice_frames(options, uint64_t(frames)); result != PV_OK)
        return result;
    const int channels = sound->channel_count();
    const double rate = sound->sample_rate();
    return start_voice(engine, pavi::streamed_source{std::move(sound)}, channels, frames, rate,
                       options, voice);
}

namespace {

// Stores a set speed, gain or pan, then notes it in the parameter's ramp slot:
// a ramp under way gives way to it.
PV_result store_set(PV_voice *voice, std::atomic<double> &control, PV_parameter parameter,
                    double value)
{
    control.store(value, relaxed);
    voice->controls.ramps[parameter].note_set();
    return PV_OK;
}

} // namespace

PV_result PV_set_voice_speed(PV_voice *voice, double speed)
{
    if (PV_result result = check_voice(voice); result != PV_OK)
        return result;
    if (!std::isfinite(speed))
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "speed must be finite");
    return store_set(voice, voice->controls.speed, PV_PARAMETER_SPEED, speed);
}

PV_result PV_set_voice_gain(PV_voice *voice, double gain)
{
    if (PV_result result = check_voice(voice); result != PV_OK)
        return result;
    if (!gain_in_range(gain))
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "gain %g is outside -%g to %g", gain, most_gain,
                          most_gain);
    return store_set(voice, voice->controls.gain, PV_PARAMETER_GAIN, gain);
}

PV_result PV_set_voice_pan(PV_voice *voice, double pan)
{
    if (PV_result result = check_voice(voice); result != PV_OK)
        return result;
    if (!(pan >= -1 && pan <= 1))
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "pan must be -1 to 1");
    return store_set(voice, voice->controls.pan, PV_PARAMETER_PAN, pan);
}

PV_result PV_set_voice_loop(PV_voice *voice, int loop)
{
    if (PV_result result = check_voice(voice); result != PV_OK)
        return result;
    voice->controls.loop.store(loop != 0, relaxed);
    return PV_OK;
}

PV_result PV_set_voice_loop_region(PV_voice *voice, uint64_t loop_start, uint64_t loop_end)
{
    if (PV_result result = check_voice(voice); result != PV_OK)
        return result;
    uint64_t frames = uint64_t(voice->controls.frame_count.load(relaxed));
    if (PV_result result = check_loop_region(loop_start, loop_end, frames); result != PV_OK)
        return result;
    // The callback reads both in one buffer; a buffer between the two stores
    // sees a region that is empty or inside the sound, never outside.
    voice->controls.loop_end.store(int64_t(loop_end ? loop_end : frames), relaxed);
    voice->controls.loop_start.store(int64_t(loop_start), relaxed);
    return PV_OK;
}

PV_result PV_pause_voice(PV_voice *voice)
{
    if (PV_result result = check_voice(voice); result != PV_OK)
        return result;
    voice->controls.start_at.store(pavi::no_frame, relaxed);
    voice->controls.paused.store(true, release);
    return PV_OK;
}

PV_result PV_resume_voice(PV_voice *voice)
{
    const source_use use(voice);
    if (PV_result result = check_voice(voice); result != PV_OK)
        return result;
    voice->controls.resume_group.store(0, relaxed);
    voice->controls.start_at.store(pavi::no_frame, relaxed);
    voice->controls.paused.store(false, release);
    if (pavi::streamed_sound *streamed = voice->controls.streamed.load(relaxed))
        streamed->expect_start();
    return PV_OK;
}

namespace {

// `count` voices of one engine, none released.
PV_result check_voice_list(PV_voice *const *voices, size_t count)
{
    if (count && !voices)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "null voice list");
    for (size_t i = 0; i < count; ++i) {
        if (PV_result result = check_voice(voices[i]); result != PV_OK)
            return result;
        if (voices[i]->engine != voices[0]->engine)
            return pavi::fail(PV_ERROR_BAD_ARGUMENT, "voices of different engines");
    }
    return PV_OK;
}

} // namespace

PV_result PV_resume_voices(PV_voice *const *voices, size_t count)
{
    if (PV_result result = check_voice_list(voices, count); result != PV_OK)
        return result;
    if (count == 0)
        return PV_OK;
    PV_engine &engine = *voices[0]->engine;
    std::lock_guard lock(engine.group_lock);
    uint64_t group = ++engine.last_group;
    for (size_t i = 0; i < count; ++i) {
        voices[i]->controls.resume_group.store(group, relaxed);
        voices[i]->controls.start_at.store(pavi::no_frame, relaxed);
        voices[i]->controls.paused.store(false, release);
    }
    engine.groups_released.store(group, release);
    return PV_OK;
}

PV_result PV_queue_voice(PV_voice *after, PV_voice *next)
{
    const source_use use(next);
    if (PV_result result = check_voice(after); result != PV_OK)
        return result;
    if (PV_result result = check_voice(next); result != PV_OK)
        return result;
    if (after == next || after->engine != next->engine)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, after == next ? "a voice cannot follow itself"
                                                               : "voices of different engines");
    if (!next->controls.paused.load(std::memory_order_acquire))
        return pavi::fail(PV_ERROR_BAD_STATE, "the voice to queue is not paused");
    pavi::voice_pool &pool = after->engine->voices;
    uint64_t queued =
        uint64_t(next - pool.begin() + 1) << 32 | next->generation.load(std::memory_order_acquire);
    after->controls.follower.store(queued, std::memory_order_seq_cst);
    // The callback stores an ended phase before it takes the follower: if the
    // voice has ended, either the callback has taken it or it never will.
    if (after->report.phase.load(std::memory_order_seq_cst) == pavi::voice_phase::ended &&
        after->controls.follower.compare_exchange_strong(queued, 0, std::memory_order_seq_cst))
        return pavi::fail(PV_ERROR_BAD_STATE, "the voice to follow has ended");
    // The callback starts it, and cannot wake its decoder.
    if (pavi::streamed_sound *streamed = next->controls.streamed.load(relaxed))
        streamed->expect_start();
    return PV_OK;
}

PV_result PV_seek_voice(PV_voice *voice, double frame)
{
    const source_use use(voice);
    if (PV_result result = check_voice(voice); result != PV_OK)
        return result;
    if (PV_result result = check_frame(voice, frame); result != PV_OK)
        return result;
    // A streamed sound decodes where the voice is going before it goes there.
    if (pavi::streamed_sound *streamed = voice->controls.streamed.load(relaxed))
        streamed->prepare(int64_t(frame));
    // A stretched voice's stretcher begins again there.
    if (pavi::stretcher *stretch = voice->controls.stretch.load(std::memory_order_acquire))
        stretch->prepare_seek(frame, voice->engine->started.load(std::memory_order_acquire));
    voice->controls.seek_frame.store(frame, relaxed);
    voice->controls.seek_serial.fetch_add(1, release);
    return PV_OK;
}

// Only asks for the stop and returns at once. The voice remains a valid handle and still has to be
// released.
PV_result PV_stop_voice(PV_voice *voice)
{
    if (PV_result result = check_voice(voice); result != PV_OK)
        return result;
    voice->controls.stop.store(true, release);
    return PV_OK;
}

PV_result PV_get_voice_state(const PV_voice *voice, PV_voice_state *state)
{
    const source_use use(voice);
    if (PV_result result = check_voice(voice); result != PV_OK)
        return result;
    if (!state)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "null state");
    const PV_engine &engine = *voice->engine;
    bool ended = voice->report.phase.load(std::memory_order_acquire) == pavi::voice_phase::ended;
    bool paused = voice->controls.paused.load(relaxed);
    double position = voice->report.position.load(relaxed);
    if (!ended && !paused) {
        // The frames in the device's queue are not heard yet.
        double queued = std::min(engine.output_latency * engine.sample_rate,
                                 double(voice->report.frames_rendered.load(relaxed)));
        position -= voice->report.step.load(relaxed) * queued;
        // Heard before the last wrap: across the seam from the frame rendered.
        double loop_start = double(voice->controls.loop_start.load(relaxed));
        double loop_end = double(voice->controls.loop_end.load(relaxed)),
               length = loop_end - loop_start;
        if (voice->controls.loop.load(relaxed) && length > 0 &&
            queued > voice->report.frames_since_wrap.load(relaxed)) {
            if (position < loop_start)
                position = loop_end - std::fmod(loop_start - position, length);
            else if (position >= loop_end)
                position = loop_start + std::fmod(position - loop_end, length);
        }
        position = std::clamp(position, 0.0, double(voice->controls.frame_count.load(relaxed)));
    }
    pavi::streamed_sound *streamed = voice->controls.streamed.load(relaxed);
    const pavi::stretcher *stretch = voice->controls.stretch.load(std::memory_order_acquire);
    const uint64_t starved =
        (streamed ? streamed->starved_frames() : 0) + (stretch ? stretch->starved_frames() : 0);
    *state = PV_voice_state{position, paused, ended,
                            PV_result(voice->report.end_result.load(relaxed)), starved};
    return PV_OK;
}

PV_result PV_get_voice_sound_info(const PV_voice *voice, uint64_t *frame_count, double *sample_rate)
{
    if (PV_result result = check_voice(voice); result != PV_OK)
        return result;
    if (frame_count)
        *frame_count = uint64_t(voice->controls.frame_count.load(relaxed));
    if (sample_rate)
        *sample_rate = voice->controls.sound_rate.load(relaxed);
    return PV_OK;
}

namespace {

bool has_ended(const PV_voice &voice)
{
    return voice.report.phase.load(std::memory_order_seq_cst) == pavi::voice_phase::ended;
}

// Waits while the callback reads the block of slots that holds `voice`.
void wait_until_out_of_block(PV_engine &engine, const PV_voice &voice)
{
    const int64_t block = (&voice - engine.voices.begin()) / pavi::block_slots;
    while (engine.rendering_block.load(std::memory_order_seq_cst) == block)
        std::this_thread::yield();
}

// Waits until the callback has let go of `voices`, released just now, for
// good. A voice that plays fades out first, which takes the callback a fade
// and a buffer or two; where it cannot (a stream that does not play, or has
// stalled), or need not (a paused voice, silent already), the voice is ended
// here, and the callback, if it is among the voice's slots, is waited out of
// them. All of one engine; the null ones are passed over.
void let_go(PV_engine &engine, PV_voice *const *voices, size_t count)
{
    auto each = [&](const auto &act) {
        for (size_t i = 0; i < count; ++i)
            if (voices[i])
                act(*voices[i]);
    };
    auto end_here = [](PV_voice &voice) {
        if (!has_ended(voice))
            voice.report.phase.store(pavi::voice_phase::ended, std::memory_order_seq_cst);
    };
    if (engine.offline) {
        // No render runs under the lock: the voice ends where the last one left it.
        std::lock_guard render(engine.render_lock);
        each(end_here);
        return;
    }
    wait_while_playing(engine, [&] {
        for (size_t i = 0; i < count; ++i)
            if (voices[i] && !has_ended(*voices[i]) &&
                !voices[i]->report.silent.load(std::memory_order_acquire))
                return false;
        return true;
    });
    each(end_here);
    each([&](const PV_voice &voice) { wait_until_out_of_block(engine, voice); });
}

// Releases `count` voices of one engine, checked: the null ones are passed
// over. BAD_STATE when one was released meanwhile (or comes twice), after the
// others are; `taken` says which this call released.
PV_result release_voices(PV_voice *const *voices, size_t count, PV_voice **taken)
{
    PV_result result = PV_OK;
    for (size_t i = 0; i < count; ++i) {
        PV_voice &voice = *voices[i];
        const bool ended = has_ended(voice);
        const bool won = !voice.controls.released.exchange(true, std::memory_order_seq_cst);
        taken[i] = won ? &voice : nullptr;
        if (won)
            voice.controls.end_due.store(ended, relaxed);
        else
            result = pavi::fail(PV_ERROR_BAD_STATE, "the voice was released");
    }
    PV_engine &engine = *voices[0]->engine;
    let_go(engine, taken, count);
    for (size_t i = 0; i < count; ++i) {
        if (!taken[i])
            continue;
        PV_voice &voice = *taken[i];
        // A control call that had begun before the release still reads the sound.
        while (voice.controls.source_users.load(std::memory_order_seq_cst) != 0)
            std::this_thread::sleep_for(100us);
        engine.service.give_back(voice, voice.controls.end_due.load(relaxed));
    }
    return result;
}

} // namespace

PV_result PV_release_voice(PV_voice *voice)
{
    if (PV_result result = check_voice(voice); result != PV_OK)
        return result;
    PV_voice *taken = nullptr;
    return release_voices(&voice, 1, &taken);
}

PV_result PV_release_voices(PV_voice *const *voices, size_t count)
{
    if (PV_result result = check_voice_list(voices, count); result != PV_OK)
        return result;
    if (count == 0)
        return PV_OK;
    std::unique_ptr<PV_voice *[]> taken(new (std::nothrow) PV_voice *[count]);
    if (!taken)
        return pavi::fail(PV_ERROR_NO_MEMORY, "a list of %zu voices", count);
    return release_voices(voices, count, taken.get());
}

// Programs built against 0.2 pass the options without `offline`: they reach
// these, by the symbols' 0.2 version, and get what they got then. The record
// is named at file scope, as a program built against 0.2 would name its
// PV_engine_options, so that a call through its function type is of this type.
struct PV_engine_options_0_2 {
    const char *device_name;
    int device_index;
    double sample_rate;
    int channel_count;
    double latency;
    int voice_count;
    void (*log_function)(void *, const char *);
    void *log_context;
    int start_later;
};

extern "C" {

void PV_default_engine_options_0_2(PV_engine_options_0_2 *options)
{
    PV_engine_options all;
    PV_default_engine_options(&all);
    *options = PV_engine_options_0_2{all.device_name,   all.device_index, all.sample_rate,
                                     all.channel_count, all.latency,      all.voice_count,
                                     all.log_function,  all.log_context,  all.start_later};
}

PV_result PV_open_engine_0_2(const PV_engine_options_0_2 *given, PV_engine **engine)
{
    if (!given)
        return PV_open_engine(nullptr, engine);
    const PV_engine_options options{given->device_name,  given->device_index,
                                    given->sample_rate,  given->channel_count,
                                    given->latency,      given->voice_count,
                                    given->log_function, given->log_context,
                                    given->start_later,  0};
    return PV_open_engine(&options, engine);
}

} // extern "C"

__asm__(".symver PV_default_engine_options_0_2,PV_default_engine_options@PAVI_0.2");
__asm__(".symver PV_open_engine_0_2,PV_open_engine@PAVI_0.2");
