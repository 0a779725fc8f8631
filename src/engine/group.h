// Groups (buses): the voices of a group are mixed apart, its effect runs over
// that mix, its gain and pan scale it, and it joins the engine's output; the
// master gain then scales the whole. The callback mixes a buffer in pieces
// of at most most_piece_frames, the length of a group's mix.
#pragma once

#include "pavi_engine.h"
#include "ramp.h"
#include "voice.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace pavi {

inline constexpr int most_groups = 64;
inline constexpr int64_t most_piece_frames = 4096;

using group_effect = void (*)(float *frames, size_t frame_count, int channel_count, void *context);

} // namespace pavi

struct PV_group {
    PV_engine *engine = nullptr;
    // Bumped as the group is released, so that what refers to it lapses.
    std::atomic<uint32_t> generation{1};
    // Created and not released; sequentially consistent with the engine's
    // callback_epoch (see PV_release_group).
    std::atomic<bool> in_use{false};
    std::atomic<double> gain{1};
    std::atomic<double> pan{0};
    // The effect and its context, written as a ramp_slot's request is: odd
    // while they are written.
    std::atomic<uint32_t> effect_sequence{0};
    std::atomic<pavi::group_effect> process{nullptr};
    std::atomic<void *> context{nullptr};
    std::mutex lock; // the control calls', one at a time

    // Made by the first PV_create_group of the slot, kept until the engine
    // closes: most_piece_frames x the engine's channels.
    std::vector<float> mix;

    // The callback's: whether it mixes the group in this piece, and how.
    bool mixing = false;
    uint32_t generation_seen = 0;
    pavi::group_effect effect = nullptr;
    void *effect_context = nullptr;
    double gain_seen = 1, pan_seen = 0;
    float channel_gain[pavi::max_device_channels] = {};
    float gain_step[pavi::max_device_channels] = {};
    float gain_target[pavi::max_device_channels] = {};
    int64_t gain_frames_left = 0;
};

namespace pavi {

// The engine's buses: its groups and its master gain.
struct buses {
    std::mutex lock; // creates and releases
    PV_group groups[most_groups];
    // The master gain: sets stored here, then noted in `changes`, and ramps.
    std::atomic<double> gain{1};
    ramp_slot changes;
    // The callback's.
    ramp master{1};
    uint32_t master_seen = 0;
};

// As a piece begins: which groups it mixes, with which effect and gains;
// their mixes cleared.
void begin_group_mixes(buses &buses, const buffer_context &context);
// Where the voice's frames of the piece go: its group's mix, or `out`.
float *mix_of(buses &buses, const PV_voice &voice, float *out);
// As the piece ends: each group's effect over its mix, then its gains, added
// into `out`; then the master gain over `out`.
void end_group_mixes(buses &buses, const buffer_context &context, float *out);

} // namespace pavi
