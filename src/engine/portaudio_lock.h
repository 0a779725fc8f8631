// The lock PortAudio lacks: starting and ending it and opening, starting, stopping and closing a
// stream change state it shares between threads without guarding it. The engine, PV_list_devices
// and the documented player (main.cpp) make each of those calls under this one lock, which is
// taken after the player's own and never while a log or end function runs.
#pragma once

#include <mutex>
#include <type_traits>

namespace pavi {

// Set up before anything runs and never destroyed, as its destructor does nothing.
static_assert(std::is_trivially_destructible_v<std::mutex>);
inline std::mutex portaudio_lock;

} // namespace pavi
