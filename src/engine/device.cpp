/*
 * Lists and chooses output devices and opens the stream that mix_callback fills, turning PortAudio
 * and ALSA failures into PV_result codes with a detail text. start_portaudio must succeed before a
 * device is chosen or opened, and stop_portaudio ends that use. choose_device gives either a
 * device index or the marker for an ALSA name, and open_engine_stream takes the marker together
 * with the name itself. The mix state carries the wanted rate and channel count in and the
 * stream's real values out. PV_list_devices makes a whole start and stop of its own under
 * portaudio_lock.
 */
#include "device.h"

#include "channels.h"
#include "log.h"
#include "mix_state.h"
#include "mixer.h"
#include "portaudio_lock.h"
#include "result.h"

#include <alsa/asoundlib.h>
#include <pa_linux_alsa.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The output devices of a started PortAudio.
PV_result list_output_devices(PV_device_info **devices, int *count)
{
    // Negative when PortAudio reports an error; the loop then does not run and the list comes out
    // empty.
    PaDeviceIndex total = Pa_GetDeviceCount();
    PaDeviceIndex default_device = Pa_GetDefaultOutputDevice();
    // Room for at least one entry, because calloc of zero bytes may return null and would pass for
    // a lack of memory.
    auto *list = static_cast<PV_device_info *>(
        std::calloc(size_t(total > 0 ? total : 1), sizeof(PV_device_info)));
    if (!list)
        return pavi::fail(PV_ERROR_NO_MEMORY, "device list");
    int listed = 0;
    for (PaDeviceIndex i = 0; i < total; ++i) {
        const PaDeviceInfo *info = Pa_GetDeviceInfo(i);
        // Devices that only record are skipped, so a place in the list can differ from the
        // PortAudio number kept in entry.index.
        if (!info || info->maxOutputChannels <= 0)
            continue;
        PV_device_info &entry = list[listed++];
        entry.index = i;
        std::snprintf(entry.name, sizeof entry.name, "%s", info->name);
        entry.output_channel_count = info->maxOutputChannels;
        entry.default_sample_rate = info->defaultSampleRate;
        entry.default_latency = info->defaultLowOutputLatency;
        entry.is_default = i == default_device;
    }
    *devices = list;
    *count = listed;
    return PV_OK;
}

// PortAudio calls this with the user data given to Pa_OpenStream, the mix state. The release store
// lets a thread that loads the flag with acquire see what was written before it.
void note_stream_finished(void *user_data)
{
    static_cast<pavi::mix_state *>(user_data)->stream_finished.store(true,
                                                                     std::memory_order_release);
}

} // namespace

namespace pavi {

PV_result check_alsa_configuration()
{
    // ALSA reads its configuration once per process.
    int error = snd_config_update();
    // Only negative values are errors; snd_config_update returns 1 when it has just read the
    // configuration.
    if (error < 0)
        return fail(PV_ERROR_AUDIO_SYSTEM, "ALSA cannot read its configuration: %s",
                    snd_strerror(error));
    snd_config_t *devices = nullptr;
    if (!snd_config || snd_config_search(snd_config, "pcm", &devices) < 0)
        return fail(PV_ERROR_AUDIO_SYSTEM, "ALSA's configuration defines no devices");
    return PV_OK;
}

PV_result start_portaudio()
{
    errno = 0; // for with_memory_cause (result.h)
    // Checked ahead of Pa_Initialize, so a broken configuration is reported with ALSA's own
    // reason.
    if (PV_result result = check_alsa_configuration(); result != PV_OK)
        return result;
    PaError pa_error = Pa_Initialize();
    // A failed Pa_Initialize must not be paired with Pa_Terminate, so callers stop PortAudio only
    // after PV_OK.
    if (pa_error != paNoError)
        return portaudio_failure(pa_error, "starting PortAudio");
    return PV_OK;
}

void stop_portaudio() { Pa_Terminate(); }

PV_result portaudio_failure(PaError error, const char *doing)
{
    PV_result result = PV_ERROR_AUDIO_SYSTEM;
    switch (error) {
    case paInsufficientMemory:
        result = PV_ERROR_NO_MEMORY;
        break;
    case paInvalidDevice:
    case paDeviceUnavailable:
        result = PV_ERROR_DEVICE_BUSY;
        break;
    case paInvalidSampleRate:
    case paInvalidChannelCount:
    case paSampleFormatNotSupported:
    case paBadIODeviceCombination:
        result = PV_ERROR_FORMAT_REFUSED;
        break;
    default:
        break;
    }
    const char *text = Pa_GetErrorText(error);
    // For this code PortAudio's text is generic, so the host API's message replaces it when there
    // is one.
    if (error == paUnanticipatedHostError) {
        const PaHostErrorInfo *host = Pa_GetLastHostErrorInfo();
        if (host && host->errorText && *host->errorText)
            text = host->errorText;
    }
    return fail(result, "%s: %s", doing, text);
}

PV_result choose_device(const PV_engine_options &options, PaDeviceIndex *device)
{
    // An index of 0 or more wins over a name; a negative one means none was asked for.
    if (options.device_index >= 0) {
        const PaDeviceInfo *info = options.device_index < Pa_GetDeviceCount()
                                       ? Pa_GetDeviceInfo(options.device_index)
                                       : nullptr;
        if (!info || info->maxOutputChannels <= 0)
            return fail(PV_ERROR_NO_DEVICE, "no output device %d", options.device_index);
        *device = options.device_index;
        return PV_OK;
    }
    if (options.device_name) {
        // The match is exact, and the first output device wins when several share a name.
        for (PaDeviceIndex i = 0, count = Pa_GetDeviceCount(); i < count; ++i) {
            const PaDeviceInfo *info = Pa_GetDeviceInfo(i);
            if (info && info->maxOutputChannels > 0 &&
                std::strcmp(info->name, options.device_name) == 0) {
                *device = i;
                return PV_OK;
            }
        }
        // Else a name of ALSA's own ("hw:0", "pulse:SINK"), which PortAudio
        // opens through its ALSA host API.
        snd_pcm_t *pcm = nullptr;
        // The open is only a trial, made once PortAudio is known to have an ALSA host API;
        // non-blocking mode keeps it from waiting for a device in use.
        if (Pa_HostApiTypeIdToHostApiIndex(paALSA) >= 0 &&
            snd_pcm_open(&pcm, options.device_name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) ==
                0) {
            // Closed at once, since PortAudio opens the device itself later.
            snd_pcm_close(pcm);
            *device = paUseHostApiSpecificDeviceSpecification;
            return PV_OK;
        }
        return fail(PV_ERROR_NO_DEVICE, "no output device named \"%s\"", options.device_name);
    }
    *device = Pa_GetDefaultOutputDevice();
    if (*device == paNoDevice)
        return fail(PV_ERROR_NO_DEVICE, "no default output device");
    return PV_OK;
}

// A rate or channel count of 0 in the mix state means the device's own choice. PortAudio keeps the
// address of the mix state for both callbacks, so it must outlive the stream.
PV_result open_engine_stream(mix_state &mix, PaDeviceIndex device, const char *alsa_name,
                             double latency, PaStream **stream)
{
    // An ALSA name takes the defaults of ALSA's default device.
    PaAlsaStreamInfo alsa{};
    PaAlsa_InitializeStreamInfo(&alsa);
    alsa.deviceString = alsa_name;
    const bool by_alsa_name = device == paUseHostApiSpecificDeviceSpecification;
    const PaDeviceInfo *info = Pa_GetDeviceInfo(
        by_alsa_name
            ? Pa_GetHostApiInfo(Pa_HostApiTypeIdToHostApiIndex(paALSA))->defaultOutputDevice
            : device);
    if (!info)
        return fail(PV_ERROR_NO_DEVICE, "no default ALSA device for the defaults of %s", alsa_name);
    if (mix.sample_rate == 0)
        mix.sample_rate = info->defaultSampleRate;
    // Stereo at most by default: a device with 8 outputs gets 2 channels, one with a single output
    // gets 1.
    if (mix.channel_count == 0)
        mix.channel_count = info->maxOutputChannels < 2 ? 1 : 2;
    // Needs the final channel count, so it follows the default above.
    set_device_sides(mix.channel_count, mix.device_side);
    PaStreamParameters output{device, mix.channel_count, paFloat32,
                              latency > 0 ? latency : info->defaultLowOutputLatency,
                              by_alsa_name ? &alsa : nullptr};
    // A latency asked is played in two buffers, each a wake of the callback (and of the sound
    // server's client thread): PortAudio's own choice splits it in four.
    const auto buffer_frames =
        latency > 0 ? (unsigned long)(latency * mix.sample_rate / 2) : paFramesPerBufferUnspecified;
    // With a latency of 0.04 s at 48000 Hz, buffer_frames is 0.04 * 48000 / 2 = 960.
    PaError error = Pa_OpenStream(stream, nullptr, &output, mix.sample_rate, buffer_frames,
                                  paNoFlag, mix_callback, &mix);
    if (error != paNoError) {
        *stream = nullptr;
        return portaudio_failure(error, by_alsa_name ? alsa_name : info->name);
    }
    // PortAudio accepts this callback only while the stream is stopped, so it is set before anyone
    // starts it.
    Pa_SetStreamFinishedCallback(*stream, note_stream_finished);
    const PaStreamInfo *stream_info = Pa_GetStreamInfo(*stream);
    // The rate the stream really got can differ from the one asked, so the mix state takes it
    // over.
    mix.sample_rate = stream_info->sampleRate;
    mix.output_latency = stream_info->outputLatency;
    return PV_OK;
}

} // namespace pavi

PV_result PV_list_devices(PV_device_info **devices, int *count)
{
    if (!devices || !count)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "null pointer");
    *devices = nullptr;
    *count = 0;
    // ALSA's lines while PortAudio probes the devices go nowhere.
    if (!pavi::attach_log(nullptr))
        return pavi::fail(PV_ERROR_NO_MEMORY, "device list");
    PV_result result;
    {
        // Held from start to stop, so no other holder of the lock uses PortAudio in between.
        std::lock_guard portaudio(pavi::portaudio_lock);
        result = pavi::start_portaudio();
        if (result == PV_OK) {
            // Names and numbers are copied out before the stop, because PortAudio's device records
            // end with Pa_Terminate.
            result = list_output_devices(devices, count);
            pavi::stop_portaudio();
        }
        result = pavi::with_memory_cause(result);
    }
    // Reached on success and failure alike, to balance the attach_log above.
    pavi::detach_log(nullptr);
    return result;
}
