// A value moving through the output frames to a target it reaches on a chosen
// frame (PV_ramp_voice, PV_ramp_engine_gain), and the slot through which a
// control thread hands a ramp to the audio thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace pavi {

enum class ramp_shape { linear, exponential }; // the order of PV_ramp

// The value of one parameter on each output frame: held, or on its way from
// `start` on frame `from` to `target` on frame `end`, kept after it. Linear:
// start + (target - start) (f - from) / (end - from), worked out for each
// frame. Exponential: start (target / start)^((f - from) / (end - from)), the
// value multiplied by one factor a frame and worked out afresh every
// anchor_frames from `from`, so that rounding does not build up; the value
// on a frame depends on that frame alone, however the frames come in buffers.
class ramp {
public:
    static constexpr uint64_t anchor_frames = 1024;

    ramp() = default;
    explicit ramp(double value) : value_(value) {}
    // Holds `value` from now on.
    void hold(double value);
    // Moves from `start` on frame `from` to `target` on `end`, after `from`.
    // An exponential ramp from 0 or from the other sign than `target` goes
    // straight.
    void begin(double start, uint64_t from, double target, uint64_t end, ramp_shape shape);

    bool moving() const { return moving_; }
    // On the frame the ramp was brought to last (any frame once it holds).
    double value() const { return value_; }
    // Brings the value to output frame `frame`, not before the one it is on.
    void go_to(uint64_t frame);
    // The value of the next frame.
    void step();

private:
    double exact(uint64_t frame) const;

    bool moving_ = false;
    bool exponential_ = false;
    double value_ = 0;
    uint64_t frame_ = 0; // the frame `value_` is on, while moving
    double start_ = 0, target_ = 0;
    uint64_t from_ = 0, end_ = 0;
    double factor_ = 1;    // exponential: the ratio from one frame to the next
    double log_ratio_ = 0; // exponential: log(target / start)
};

// A ramp asked for: to `target` on output frame `end` along `shape`.
// `serial` orders it among the sets of the same parameter (see ramp_slot).
struct ramp_request {
    uint32_t serial = 0;
    double target = 0;
    uint64_t end = 0;
    ramp_shape shape = ramp_shape::linear;
};

// What control threads ask of one parameter: sets (a value stored beside this
// slot, then `changes` bumped) and ramps (written here under `lock`, bumping
// `changes` too, which the request records as its serial). The audio thread
// reads `changes`, then the request: when its serial is the count it read,
// the ramp is the last thing asked, else a set is. A request being written
// reads as not there, and the audio thread looks again at its next buffer.
class ramp_slot {
public:
    std::atomic<uint32_t> changes{0};

    // A set of the parameter, its value stored before.
    void note_set() { changes.fetch_add(1, std::memory_order_release); }
    // A ramp; any thread but the audio thread.
    void ask(double target, uint64_t end, ramp_shape shape);
    // The request last written; false while one is being written. The audio
    // thread's, after it has read `changes`.
    bool read(ramp_request &request) const;

private:
    std::mutex lock_;                   // one writer at a time
    std::atomic<uint32_t> sequence_{0}; // odd while a request is written
    std::atomic<uint32_t> serial_{0};
    std::atomic<double> target_{0};
    std::atomic<uint64_t> end_{0};
    std::atomic<ramp_shape> shape_{ramp_shape::linear};
};

// What was last asked of one parameter, as the audio thread sees it at a
// buffer's start.
enum class asked { nothing, set, ramp };

// Reads `slot` for the audio thread, which last saw `seen` changes: a set, a
// ramp (into `request`) or nothing new (nothing, too, while a ramp is being
// written). Updates `seen` when it has read what is new.
asked read_change(const ramp_slot &slot, uint32_t &seen, ramp_request &request);

} // namespace pavi
