#include "mixer.h"

#include "engine.h"
#include "interpolate.h"
#include "voice.h"

#include <cstring>

namespace {

using namespace pavi;

// Renders `voice` from frame `first` of the buffer on, adding into `out`.
// Returns the frames rendered.
template <quality Q, class Source> int64_t render_voice(PV_voice &voice, const Source &source,
                                                        const buffer_context &context,
                                                        int64_t first, float *out)
{
    voice_render_state &state = voice.render;
    const int source_channels = voice.source_channels;
    const int device_channels = context.device_channels;
    const float *matrix = voice.matrix.data();
    const double ratio = std::abs(state.step.to_double());
    float frame[256];
    int64_t k = first;
    for (; k < context.frames && !state.paused && !state.finished; ++k) {
        interpolate_as<Q>(source, state.position.whole, state.position.fraction_as_double(), ratio,
                          source_channels, frame);
        float *mixed = out + k * device_channels;
        for (int d = 0; d < device_channels; ++d) {
            const float *row = matrix + d * source_channels;
            float sum = 0;
            for (int s = 0; s < source_channels; ++s)
                sum += row[s] * frame[s];
            mixed[d] += sum * state.channel_gain[d] * state.level;
        }
        advance_position(state);
        advance_fades(state, device_channels);
    }
    return k - first;
}

} // namespace

namespace pavi {

int mix_callback(const void *, void *output, unsigned long frame_count,
                 const PaStreamCallbackTimeInfo *, PaStreamCallbackFlags status_flags,
                 void *user_data)
{
    auto &engine = *static_cast<PV_engine *>(user_data);
    if (status_flags & paOutputUnderflow)
        engine.underrun_count.fetch_add(1, std::memory_order_relaxed);
    auto *out = static_cast<float *>(output);
    std::memset(out, 0, frame_count * size_t(engine.channel_count) * sizeof(float));

    buffer_context context{
        int64_t(frame_count),  engine.groups_released.load(std::memory_order_acquire),
        engine.channel_count,  engine.device_side,
        engine.declick_frames, engine.stop_frames};
    for (PV_voice &voice : engine.voices) {
        if (voice.report.phase.load(std::memory_order_acquire) != voice_phase::playing)
            continue;
        int64_t first = begin_voice_buffer(voice, context);
        int64_t rendered = 0;
        if (first < context.frames)
            rendered = std::visit(
                [&](const auto &source) {
                    // The quality chosen once a buffer, so that each frame's is inlined.
                    switch (voice.quality) {
                    case quality::drop:
                        return render_voice<quality::drop>(voice, source, context, first, out);
                    case quality::linear:
                        return render_voice<quality::linear>(voice, source, context, first, out);
                    case quality::cubic:
                        return render_voice<quality::cubic>(voice, source, context, first, out);
                    case quality::sinc:
                        break;
                    }
                    return render_voice<quality::sinc>(voice, source, context, first, out);
                },
                voice.source);
        end_voice_buffer(voice, rendered);
    }
    engine.frames_played.fetch_add(frame_count, std::memory_order_release);
    return paContinue;
}

} // namespace pavi
