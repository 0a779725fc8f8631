// A static object that lives until the process ends: made at load without allocating and never
// destroyed, so that the static destructors exit() runs leave it to the threads that still use it
// (an audio thread, the player's closer, an engine's service thread).
#pragma once

namespace pavi {

template <typename T> union never_destroyed {
    T object;
    never_destroyed() : object() {}
    ~never_destroyed() {}
};

} // namespace pavi
