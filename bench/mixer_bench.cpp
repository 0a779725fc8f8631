// mixer_bench: the engine's mixer against OpenAL Soft's, both rendered offline (Pavi's offline
// engine, OpenAL Soft's loopback device), and against the floor loop (plain_loops.h): voices of a
// 10 s stereo 44.1 kHz sound, looping, mixed into 48 kHz stereo. The cost per voice-frame has the
// empty engine's cost (an engine of the same kind playing nothing, timed in the same round) taken
// off; every figure judged is a median of ratios of times taken in turns in one run.

#include "measure.h"
#include "pavi_engine.h"
#include "plain_loops.h"

#define AL_ALEXT_PROTOTYPES
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// At speed 1 a voice moves 44100 / 48000 = 0.91875 sound frames per output frame, so both mixers
// resample even there. The ratios in this file are speed times that number: a speed of 1.05 is a
// ratio of about 0.96.
constexpr double device_rate = 48000, sound_rate = 44100;
constexpr int sound_frames = 10 * int(sound_rate);
// The render loops advance by whole blocks of this size, so a frame count must be a multiple of it
// for the cost per voice-frame to be right. Every output buffer holds one such block in stereo.
constexpr int render_frames = 4096; // per call, on both sides
constexpr int rounds = 7;
const char *const quality_names[] = {"drop", "linear", "cubic", "sinc"};

const char *verdict(bool met) { return met ? "met" : "MISSED"; }

// A sine so quiet that 256 voices in phase still sum to at most 0.256. Its successive values run
// across the interleaved channels, left then right.
std::vector<float> stereo_sound()
{
    std::vector<float> samples(size_t(sound_frames) * 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.001f * std::sin(float(i) * 0.01f);
    return samples;
}

// The speed of voice i of n, spread over 0.5 to `most` (1.9; 1.05 for ratios up to 0.96).
double spread_speed(int i, int n, double most = 1.9) { return 0.5 + (most - 0.5) * (i + 0.5) / n; }

// One offline Pavi engine and the voices started on it. It owns the engine and closes it when it
// goes, so it must not be copied.
struct pavi_side {
    PV_engine *engine = nullptr;
    // Kept so that sinc_sweep can change the speed of voices already playing.
    std::vector<PV_voice *> voices;

    explicit pavi_side(int voice_count)
    {
        PV_engine_options options;
        PV_default_engine_options(&options);
        options.offline = 1;
        options.sample_rate = device_rate;
        options.channel_count = 2;
        // The empty engine is opened with the same voice count as the full one, so the two differ
        // only in what they play.
        options.voice_count = std::max(voice_count, 1);
        if (PV_open_engine(&options, &engine) != PV_OK)
            fail("the offline engine did not open");
    }
    ~pavi_side() { PV_close_engine(engine); }
    void play(const PV_audio_stream &sound, int quality, double speed, double start)
    {
        PV_voice_options options;
        PV_default_voice_options(&options);
        options.quality = PV_quality(quality);
        options.speed = speed;
        options.loop = 1;
        options.start_frame = start;
        PV_voice *voice = nullptr;
        if (PV_play_sound(engine, &sound, &options, &voice) != PV_OK)
            fail("a voice did not start");
        voices.push_back(voice);
    }
    // Times whole blocks until at least `frames` are rendered: 32768 frames take 8 calls.
    double seconds(int frames)
    {
        // One buffer serves every engine, as nobody reads the output. It is allocated on the first
        // call, before the clock starts.
        static std::vector<float> out(size_t(render_frames) * 2);
        auto begin = std::chrono::steady_clock::now();
        for (int done = 0; done < frames; done += render_frames)
            if (PV_render_engine(engine, out.data(), render_frames) != PV_OK)
                fail("a render failed");
        return seconds_since(begin);
    }
};

// OpenAL Soft 1.19's resamplers by their names: nearest (point), linear, cubic, 23rd order sinc
// (bsinc24).
ALint openal_resampler(int quality)
{
    // Indexed by quality, in the order of quality_names. The pieces are in lower case because each
    // name is lowered before the search, and the first resampler that contains the piece is taken.
    const char *wanted[] = {"nearest", "linear", "cubic", "23rd"};
    ALint count = alGetInteger(AL_NUM_RESAMPLERS_SOFT);
    for (ALint i = 0; i < count; ++i) {
        std::string name = alGetStringiSOFT(AL_RESAMPLER_NAME_SOFT, i);
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        if (lower.find(wanted[quality]) != std::string::npos)
            return i;
    }
    // Needs no return after it, since fail does not return.
    fail(std::string("OpenAL Soft has no resampler ") + wanted[quality]);
}

// The OpenAL Soft twin of pavi_side, with a loopback device, context and buffer of its own.
// Several of these live at once while the current context is shared by the whole process, so each
// method that makes al calls first makes its own context current.
struct openal_side {
    ALCdevice *device = nullptr;
    ALCcontext *context = nullptr;
    ALuint buffer = 0;
    std::vector<ALuint> sources;

    openal_side(int voice_count, const std::vector<float> &samples)
    {
        device = alcLoopbackOpenDeviceSOFT(nullptr);
        if (!device)
            fail("no OpenAL Soft loopback device");
        // Pairs of key and value, closed by a 0. The format has to agree with the buffer that
        // seconds() hands over: two floats per frame at 48 kHz. HRTF and the limiter are off,
        // which keeps their work out of the timing.
        const ALCint attributes[] = {ALC_FORMAT_CHANNELS_SOFT,
                                     ALC_STEREO_SOFT,
                                     ALC_FORMAT_TYPE_SOFT,
                                     ALC_FLOAT_SOFT,
                                     ALC_FREQUENCY,
                                     ALCint(device_rate),
                                     ALC_HRTF_SOFT,
                                     ALC_FALSE,
                                     ALC_OUTPUT_LIMITER_SOFT,
                                     ALC_FALSE,
                                     ALC_MONO_SOURCES,
                                     0,
                                     ALC_STEREO_SOURCES,
                                     std::max(voice_count, 1),
                                     0};
        context = alcCreateContext(device, attributes);
        if (!context || !alcMakeContextCurrent(context))
            fail("no OpenAL Soft context");
        alGenBuffers(1, &buffer);
        alBufferData(buffer, AL_FORMAT_STEREO_FLOAT32, samples.data(),
                     ALsizei(samples.size() * sizeof(float)), ALsizei(sound_rate));
        // One check covers both calls above, because OpenAL holds an error until it is read.
        if (alGetError() != AL_NO_ERROR)
            fail("OpenAL Soft took no buffer");
    }
    // The order matters: a buffer cannot be deleted while a source still uses it, so the sources
    // go first. The context is then released before it is destroyed, and the device closes last.
    ~openal_side()
    {
        alcMakeContextCurrent(context);
        for (ALuint source : sources)
            alSourceStop(source);
        alDeleteSources(ALsizei(sources.size()), sources.data());
        alDeleteBuffers(1, &buffer);
        alcMakeContextCurrent(nullptr);
        alcDestroyContext(context);
        alcCloseDevice(device);
    }
    void play(int quality, double speed, double start)
    {
        alcMakeContextCurrent(context);
        ALuint source;
        alGenSources(1, &source);
        alSourcei(source, AL_BUFFER, ALint(buffer));
        alSourcei(source, AL_LOOPING, AL_TRUE);
        // The pitch carries the speed alone; OpenAL Soft adds the step from 44.1 to 48 kHz itself.
        alSourcef(source, AL_PITCH, float(speed));
        alSourcei(source, AL_SOURCE_RESAMPLER_SOFT, openal_resampler(quality));
        // Counted in sample frames, like Pavi's start_frame. It is set before the source plays, so
        // playback begins there.
        alSourcef(source, AL_SAMPLE_OFFSET, float(start));
        alSourcePlay(source);
        if (alGetError() != AL_NO_ERROR)
            fail("an OpenAL Soft source did not start");
        sources.push_back(source);
    }
    double seconds(int frames)
    {
        static std::vector<float> out(size_t(render_frames) * 2);
        // Done before the clock starts, so switching contexts is not part of the measured time.
        alcMakeContextCurrent(context);
        auto begin = std::chrono::steady_clock::now();
        for (int done = 0; done < frames; done += render_frames)
            alcRenderSamplesSOFT(device, out.data(), render_frames);
        return seconds_since(begin);
    }
};

// Frames rendered per timing: about 2^21 voice-frames, at least 8 calls.
int frames_for(int voices) { return std::max(8 * render_frames, (1 << 21) / voices); }

// Per voice-frame with the empty engine's time taken off, one figure per round.
std::vector<double> net(const std::vector<double> &full, const std::vector<double> &empty,
                        double voice_frames)
{
    // Subtracts round by round, so both lists must come from the same interleave call. A full time
    // of 3 ms and an empty one of 1 ms over 1,000,000 voice-frames give 2 ns.
    std::vector<double> out;
    for (size_t r = 0; r < full.size(); ++r)
        out.push_back((full[r] - empty[r]) / voice_frames);
    return out;
}

// Divides round by round, so the median is taken of ratios and not of times. For 2, 6, 3 over 1,
// 2, 3 the ratios are 2, 3, 1 with median 2, where the ratio of the medians would be 1.5.
std::vector<double> divided(const std::vector<double> &mine, const std::vector<double> &theirs)
{
    std::vector<double> out;
    for (size_t r = 0; r < mine.size(); ++r)
        out.push_back(mine[r] / theirs[r]);
    return out;
}

// Each quality's (or the sinc's alone, for voices at ratios up to 0.96) cost against its peer's,
// and the share of one core's budget of 256 sinc voices.
void against_openal(const std::vector<float> &samples, const PV_audio_stream &sound,
                    double most_speed)
{
    // True for the pass up to 1.9, false for the one up to 1.05, which prints only the sinc
    // column.
    const bool all = most_speed > 1.5;
    std::printf("\nPavi / OpenAL Soft per voice-frame (each less its empty engine), voices at\n"
                "speeds spread over 0.5-%.2f, median of %d rounds in turns [range]; target <= 1.\n",
                most_speed, rounds);
    std::printf("%6s |", "voices");
    for (const char *name : {"drop / point", "linear / linear", "cubic / cubic", "sinc / bsinc24"})
        if (all || std::string(name) == "sinc / bsinc24")
            std::printf(" %-26s |", name);
    std::printf("\n");
    double sinc_share_256 = 0;
    for (int count : {1, 64, 256}) {
        std::printf("%6d |", count);
        for (int quality = all ? 0 : 3; quality < 4; ++quality) {
            // Each cell gets fresh engines, so no voice of one quality is left playing in the
            // next.
            pavi_side pavi(count), pavi_empty(count);
            openal_side openal(count, samples), openal_empty(count, samples);
            for (int i = 0; i < count; ++i) {
                // Spreads the voices evenly over the sound, each start below its end. The 0.37
                // puts voice 0 between two frames; with 64 voices, voice 1 starts at 6890.625 +
                // 0.37 = 6890.995.
                double start = double(i) * sound_frames / count + 0.37;
                pavi.play(sound, quality, spread_speed(i, count, most_speed), start);
                openal.play(quality, spread_speed(i, count, most_speed), start);
            }
            const int frames = frames_for(count);
            pavi.seconds(render_frames); // past the fades in
            openal.seconds(render_frames);
            // The order of this list fixes the indices used below: 0 and 1 are Pavi full and
            // empty, 2 and 3 OpenAL Soft full and empty.
            std::vector<std::vector<double>> times = interleave(
                {[&] { return pavi.seconds(frames); }, [&] { return pavi_empty.seconds(frames); },
                 [&] { return openal.seconds(frames); },
                 [&] { return openal_empty.seconds(frames); }},
                rounds);
            const double voice_frames = double(frames) * count;
            std::vector<double> mine = net(times[0], times[1], voice_frames);
            std::vector<double> theirs = net(times[2], times[3], voice_frames);
            std::vector<double> r = divided(mine, theirs);
            // Sorted only to find the ends of the range; r itself stays in the order of the
            // rounds.
            std::vector<double> sorted = r;
            std::sort(sorted.begin(), sorted.end());
            std::printf(" %5.2f [%4.2f-%4.2f] %4.1f/%4.1f |", median(r), sorted.front(),
                        sorted.back(), median(mine) * 1e9, median(theirs) * 1e9);
            // The budget uses the whole time, the engine's own cost included. For 256 voices,
            // 32768 frames last 0.683 s at 48 kHz, so the 15 % target allows about 102 ms.
            if (quality == 3 && count == 256)
                sinc_share_256 = median(times[0]) / (frames / device_rate);
        }
        std::printf("\n");
    }
    std::printf("(each cell: ratio [range] Pavi ns / OpenAL Soft ns)\n");
    std::printf("256 sinc voices at speeds 0.5-%.2f: %.1f %% of one core's real-time budget "
                "(target <= 15 %%): %s\n",
                most_speed, 100 * sinc_share_256, verdict(sinc_share_256 <= 0.15));
}

// Compares each quality with plain_mix for growing voice counts. Pavi's voices still resample at
// 0.91875 while the floor only adds frames, so the ratio shows what everything beyond reading and
// adding costs. Only drop and linear have a target here.
void against_the_floor(const std::vector<float> &samples, const PV_audio_stream &sound)
{
    std::printf(
        "\nAt speed 1 over the floor loop (the voices' frames read and added from memory),\n"
        "per voice-frame less the empty engine; targets: linear <= 4, drop <= 3.\n");
    std::printf("%6s |", "voices");
    for (const char *name : quality_names)
        std::printf(" %-20s |", name);
    std::printf("\n");
    for (int count : {1, 16, 64, 256, 1024}) {
        std::printf("%6d |", count);
        const int frames = frames_for(count);
        std::vector<float> out(size_t(render_frames) * 2);
        std::vector<const float *> starts;
        // There are 64 different starts, 1000 frames apart, and voice 64 shares that of voice 0.
        // The floor reads the same 4096 frames in each block, so it gets no further than frame
        // 63000 + 4096, well inside the sound.
        for (int i = 0; i < count; ++i)
            starts.push_back(&samples[2 * size_t(i % 64 * 1000)]);
        auto floor = [&] {
            auto begin = std::chrono::steady_clock::now();
            for (int done = 0; done < frames; done += render_frames) {
                // plain_mix adds to what the buffer holds, so each block must start from silence.
                // The clearing counts as part of the floor's time.
                std::fill(out.begin(), out.end(), 0.0f);
                plain_mix(out.data(), render_frames, starts.data(), count);
            }
            return seconds_since(begin);
        };
        for (int quality = 0; quality < 4; ++quality) {
            pavi_side pavi(count), pavi_empty(count);
            for (int i = 0; i < count; ++i)
                pavi.play(sound, quality, 1, i % 64 * 1000 + 0.37);
            // An untimed block first, so that the start of the voices is not measured.
            pavi.seconds(render_frames);
            std::vector<std::vector<double>> times =
                interleave({[&] { return pavi.seconds(frames); },
                            [&] { return pavi_empty.seconds(frames); }, floor},
                           rounds);
            const double voice_frames = double(frames) * count;
            std::vector<double> mine = net(times[0], times[1], voice_frames);
            std::vector<double> r = divided(mine, times[2]);
            // `mine` is per voice-frame but times[2] is the floor's whole time, so this brings the
            // floor to the same unit. With 2 ns against 1 ms for 1,000,000 voice-frames, 0.000002
            // becomes 2.
            for (double &x : r)
                x *= voice_frames;
            std::printf(" %6.2f (%5.2f ns) %s |", median(r), median(mine) * 1e9,
                        quality == 0   ? verdict(median(r) <= 3)
                        : quality == 1 ? verdict(median(r) <= 4)
                                       : "   ");
        }
        std::printf("\n");
    }
}

// The sinc over ratios 0.25 to 8 in steps of 0.05: 8 voices at each, set to its speed.
void sinc_sweep(const PV_audio_stream &sound)
{
    // Being constant expressions, these can be used in the lambdas below without being captured.
    constexpr int voices = 8, frames = 8 * render_frames;
    std::printf("\nThe sinc over ratios 0.25 to 8 (steps of 0.05), %d voices, ns per voice-frame\n"
                "less the empty engine; targets: never over 1.25 x the cost 0.05 below, at 8\n"
                "at most 2 x the cost at 1.\n",
                voices);
    std::vector<double> ratios;
    // Each ratio is computed from its index, so rounding errors do not add up, and the slack in
    // the limit keeps the last one, 8. That makes 156 ratios, with 1 at index 15.
    for (int i = 0; 0.25 + 0.05 * i <= 8.0001; ++i)
        ratios.push_back(0.25 + 0.05 * i);
    pavi_side pavi(voices), empty(voices);
    for (int i = 0; i < voices; ++i)
        pavi.play(sound, PV_QUALITY_SINC, 1, i * 40000 + 0.37 * i);
    std::vector<std::function<double()>> contenders;
    // `ratio` is captured by value because the loop variable is gone when the contender runs. All
    // these contenders share one engine, so each must set the speeds again before it measures.
    for (double ratio : ratios)
        contenders.push_back([&pavi, ratio] {
            // Turns the ratio back into a speed: ratio 1 needs 48000 / 44100, about 1.088, and
            // ratio 8 about 8.71.
            for (PV_voice *voice : pavi.voices)
                PV_set_voice_speed(voice, ratio * device_rate / sound_rate);
            // One block at the new speed goes untimed, so the change itself stays out of the
            // figure.
            pavi.seconds(render_frames);
            return pavi.seconds(frames);
        });
    // Added last, which is why times.back() is the empty engine's time below.
    contenders.push_back([&empty] { return empty.seconds(frames); });
    std::vector<std::vector<double>> times = interleave(contenders, rounds);
    std::vector<std::vector<double>> cost;
    for (size_t i = 0; i < ratios.size(); ++i)
        cost.push_back(net(times[i], times.back(), double(frames) * voices));
    double worst = 0, worst_at = 0;
    size_t at_1 = 0;
    for (size_t i = 0; i < ratios.size(); ++i) {
        // Compared with a tolerance, as 0.25 + 0.05 * 15 need not come out as exactly 1.
        if (std::abs(ratios[i] - 1) < 1e-6)
            at_1 = i;
        std::printf("%5.2f %6.1f%s", ratios[i], median(cost[i]) * 1e9, i % 8 == 7 ? "\n" : " |");
        if (i > 0) {
            // The step up from the ratio 0.05 below, again as a median over the rounds; the first
            // ratio has no neighbour below.
            double jump = median(divided(cost[i], cost[i - 1]));
            if (jump > worst)
                worst = jump, worst_at = ratios[i];
        }
    }
    double wide = median(divided(cost.back(), cost[at_1]));
    // Opens with a line break because 156 cells at 8 to a row leave the last row unfinished.
    std::printf("\nlargest step up: %.2f at ratio %.2f (target <= 1.25): %s\n", worst, worst_at,
                verdict(worst <= 1.25));
    std::printf("at 8 over at 1: %.2f (target <= 2): %s\n", wide, verdict(wide <= 2));
}

} // namespace

// With an argument, only that part: "openal", "narrow" (the sinc at ratios up to 0.96), "floor"
// or "sweep".
int main(int argc, char **argv)
{
    std::string only = argc > 1 ? argv[1] : "";
    std::vector<float> samples = stereo_sound();
    // Points into `samples`, which therefore has to outlive every engine that plays it. The length
    // is given in frames, 441000, half the number of floats.
    PV_audio_stream sound{samples.data(), sound_rate, 2, uint32_t(sound_frames)};
    if (only.empty() || only == "openal")
        against_openal(samples, sound, 1.9);
    if (only.empty() || only == "openal" || only == "narrow")
        against_openal(samples, sound, 1.05);
    if (only.empty() || only == "floor")
        against_the_floor(samples, sound);
    if (only.empty() || only == "sweep")
        sinc_sweep(sound);
    // A missed target shows only in the printed verdicts and does not change the exit code.
    return 0;
}
