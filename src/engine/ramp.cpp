/*
 * Moves a value towards its target frame by frame or in one jump, and passes new ramps between
 * threads without making the audio thread wait. begin fixes a ramp's constants, then go_to and
 * step advance the frame and fall back to hold at the end. ask writes a request between two
 * increments of a sequence number, and read_change accepts it only if read finds that number even
 * and unchanged.
 */
#include "ramp.h"

#include <cmath>

namespace pavi {

void ramp::hold(double value)
{
    moving_ = false;
    value_ = value;
}

void ramp::begin(double start, uint64_t from, double target, uint64_t end, ramp_shape shape)
{
    moving_ = true;
    exponential_ = shape == ramp_shape::exponential && start != 0 && (start < 0) == (target < 0);
    value_ = start_ = start;
    target_ = target;
    frame_ = from_ = from;
    end_ = end;
    if (exponential_) {
        log_ratio_ = std::log(target / start);
        // The per-frame root of the whole ratio: from 1 to 4 over 2 frames, the factor is 2.
        factor_ = std::exp(log_ratio_ / double(end - from));
    }
}

double ramp::exact(uint64_t frame) const
{
    double done = double(frame - from_) / double(end_ - from_);
    return exponential_ ? start_ * std::exp(log_ratio_ * done) : start_ + (target_ - start_) * done;
}

void ramp::go_to(uint64_t frame)
{
    if (!moving_ || frame <= frame_)
        return;
    if (frame >= end_) {
        hold(target_);
        return;
    }
    if (!exponential_) {
        frame_ = frame;
        value_ = exact(frame);
        return;
    }
    // From the last anchor before `frame`, when that lies beyond the next step.
    uint64_t anchor = frame - (frame - from_) % anchor_frames;
    // With from_ 0, frame_ 100 and frame 2500, the anchor is 2048 and 452 steps remain, the same
    // multiplications that stepping all the way would end with.
    if (anchor > frame_) {
        frame_ = anchor;
        value_ = exact(anchor);
    }
    while (frame_ < frame)
        step();
}

void ramp::step()
{
    if (!moving_)
        return;
    ++frame_;
    if (frame_ >= end_)
        hold(target_);
    else if (!exponential_ || (frame_ - from_) % anchor_frames == 0)
        value_ = exact(frame_);
    else
        value_ *= factor_;
}

void ramp_slot::ask(double target, uint64_t end, ramp_shape shape)
{
    std::lock_guard guard(lock_);
    const uint32_t sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    // Keeps the stores below from being seen ahead of the odd sequence.
    std::atomic_thread_fence(std::memory_order_release);
    // After the sequence turned odd: an audio thread that sees the new count
    // sees the request as being written until it is.
    serial_.store(changes.fetch_add(1, std::memory_order_release) + 1, std::memory_order_relaxed);
    target_.store(target, std::memory_order_relaxed);
    end_.store(end, std::memory_order_relaxed);
    shape_.store(shape, std::memory_order_relaxed);
    sequence_.store(sequence + 2, std::memory_order_release);
}

bool ramp_slot::read(ramp_request &request) const
{
    const uint32_t before = sequence_.load(std::memory_order_acquire);
    if (before % 2)
        return false;
    request.serial = serial_.load(std::memory_order_relaxed);
    request.target = target_.load(std::memory_order_relaxed);
    request.end = end_.load(std::memory_order_relaxed);
    request.shape = shape_.load(std::memory_order_relaxed);
    // Keeps the field loads ahead of the second look at the sequence, so a copy mixed from two
    // requests is rejected.
    std::atomic_thread_fence(std::memory_order_acquire);
    return sequence_.load(std::memory_order_relaxed) == before;
}

asked read_change(const ramp_slot &slot, uint32_t &seen, ramp_request &request)
{
    const uint32_t changes = slot.changes.load(std::memory_order_acquire);
    if (changes == seen || !slot.read(request))
        return asked::nothing;
    // Left alone after a failed read, so the next call finds the same change again.
    seen = changes;
    return request.serial == changes ? asked::ramp : asked::set;
}

} // namespace pavi
