// The lock PortAudio lacks: starting and ending it and opening, starting, stopping and closing a
// stream change state it shares between threads without guarding it. The engine, PV_list_devices
// and the documented player (main.cpp) make each of those calls under this one lock, the player
// after taking its own. A holder may wait for a stream's callback (a stop, a close, the end), so
// no callback waits for it then: the engine's takes no lock, and a start from one of the player's
// end functions is refused while the player ends PortAudio.
#pragma once

#include <mutex>
#include <type_traits>

namespace pavi {

// Set up before anything runs and never destroyed, as its destructor does nothing.
static_assert(std::is_trivially_destructible_v<std::mutex>);
inline std::mutex portaudio_lock;

} // namespace pavi
