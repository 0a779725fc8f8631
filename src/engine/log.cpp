#include "log.h"

#include "never_destroyed.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

// A bounded queue of lines for any number of writers and one reader at a
// time (D. Vyukov's): a cell's sequence number says whose turn it is. A line
// that finds the queue full is dropped.
constexpr size_t cell_count = 64;
struct cell {
    std::atomic<size_t> sequence;
    char line[256];
};
cell cells[cell_count];
std::atomic<size_t> write_position{0};
size_t read_position = 0; // under registry_lock

[[maybe_unused]] const bool cells_numbered = [] {
    for (size_t i = 0; i < cell_count; ++i)
        cells[i].sequence.store(i, std::memory_order_relaxed);
    return true;
}();

// Never destroyed: a program may exit with an engine open, its service
// thread still delivering lines (the lock's destructor does nothing).
std::mutex registry_lock;
pavi::never_destroyed<std::vector<pavi::log_target *>> attached_holder;
std::vector<pavi::log_target *> &attached = attached_holder.object; // under registry_lock
// A thread hands lines to the log functions, without the lock while each
// runs; the lines queued meanwhile are its too. Under registry_lock.
bool delivering = false;

void queue_line(const char *text)
{
    size_t position = write_position.load(std::memory_order_relaxed);
    cell *target;
    for (;;) {
        target = &cells[position % cell_count];
        size_t sequence = target->sequence.load(std::memory_order_acquire);
        if (sequence == position) {
            if (write_position.compare_exchange_weak(position, position + 1,
                                                     std::memory_order_relaxed))
                break;
        } else if (sequence < position) {
            return; // full
        } else {
            position = write_position.load(std::memory_order_relaxed);
        }
    }
    std::snprintf(target->line, sizeof target->line, "%s", text);
    target->sequence.store(position + 1, std::memory_order_release);
}

// ALSA's lines, worded as ALSA's own handler words them.
void take_alsa_line(const char *file, int line, const char *function, int error, const char *format,
                    ...)
{
    char text[sizeof cells[0].line];
    int length = std::snprintf(text, sizeof text, "ALSA lib %s:%i:(%s) ", file, line, function);
    va_list arguments;
    va_start(arguments, format);
    if (length >= 0 && size_t(length) < sizeof text)
        length += std::vsnprintf(text + length, sizeof text - size_t(length), format, arguments);
    va_end(arguments);
    if (error && length >= 0 && size_t(length) < sizeof text)
        std::snprintf(text + length, sizeof text - size_t(length), ": %s", snd_strerror(error));
    queue_line(text);
}

// JACK's client library, loaded with PortAudio, prints on standard error when
// PortAudio probes for a JACK server that does not run. Its error and info
// functions are set where it is loaded (the library does not link it).
void set_jack_functions(void (*function)(const char *))
{
    for (const char *setter : {"jack_set_error_function", "jack_set_info_function"}) {
        auto set = reinterpret_cast<void (*)(void (*)(const char *))>(dlsym(RTLD_DEFAULT, setter));
        if (set)
            set(function);
    }
}

void drop_jack_line(const char *) {}

// An attached target whose function has yet to get line `number`; under
// registry_lock.
pavi::log_target *next_to_tell(uint64_t number)
{
    for (pavi::log_target *target : attached)
        if (target && target->function && target->lines_seen < number)
            return target;
    return nullptr;
}

} // namespace

namespace pavi {

bool attach_log(log_target *target)
{
    std::lock_guard lock(registry_lock);
    try {
        attached.push_back(target);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (attached.size() == 1) {
        snd_lib_error_set_handler(take_alsa_line);
        set_jack_functions(queue_line);
    }
    return true;
}

void detach_log(log_target *target)
{
    deliver_log_lines();
    std::unique_lock lock(registry_lock);
    attached.erase(std::find(attached.begin(), attached.end(), target));
    if (target)
        target->calls_done.wait(lock, [&] { return target->calls == 0; });
    if (attached.empty()) {
        snd_lib_error_set_handler(nullptr);
        set_jack_functions(drop_jack_line);
    }
}

void deliver_log_lines()
{
    std::unique_lock lock(registry_lock);
    if (delivering)
        return;
    delivering = true;
    for (;;) {
        cell &source = cells[read_position % cell_count];
        if (source.sequence.load(std::memory_order_acquire) != read_position + 1)
            break;
        char line[sizeof source.line];
        std::memcpy(line, source.line, sizeof line);
        source.sequence.store(read_position + cell_count, std::memory_order_release);
        const uint64_t number = ++read_position;
        // Engines may come and go while a log function runs.
        while (log_target *target = next_to_tell(number)) {
            target->lines_seen = number;
            ++target->calls;
            lock.unlock();
            target->function(target->context, line);
            lock.lock();
            if (--target->calls == 0)
                target->calls_done.notify_all();
        }
    }
    delivering = false;
}

} // namespace pavi
