// The audio-thread rule checked at run time, in the programs that link the
// engine over the stand-in for PortAudio (pavi_engine_fake): the link wraps
// (ld --wrap, see audio_thread_calls.cmake) the engine's callback, its offline
// render, and each call below that allocates, frees, locks, waits or asks the
// system, so that such a call made on a thread while it runs the callback ends
// the process with the call's name. Only the calls of the engine's and the
// tests' own objects are wrapped: what a shared library calls inside itself is
// not seen.
#include "pavi_engine.h"

#include <poll.h>
#include <portaudio.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
// Keeps a rule for each thread and tests it before a wrapped call goes on to the real function.
// The wrapper of the render sets a flag, the wrapper of the callback turns that flag into the rule
// in force, and the remaining wrappers read the rule through check or check_wait, then pass
// arguments and result on unchanged. Under --wrap the linker binds a reference to malloc to
// __wrap_malloc, and one to __real_malloc to malloc itself, so both names must spell the symbol
// exactly, mangled C++ names included; extern "C" keeps them as written.
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *block, size_t size);
void __real_free(void *block);
void *__real__Znwm(size_t size);
void *__real__Znam(size_t size);
void *__real__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t &nothrow);
void __real__ZdlPv(void *block);
void __real__ZdlPvm(void *block, size_t size);
void __real__ZdaPv(void *block);
void __real__ZdaPvm(void *block, size_t size);
void *__real___cxa_allocate_exception(size_t size);
// Reached by a function's static variable that is not yet initialised; once it is, the compiled
// code tests the guard itself and makes no call.
int __real___cxa_guard_acquire(int64_t *guard);
int __real_pthread_mutex_lock(pthread_mutex_t *mutex);
int __real_pthread_mutex_trylock(pthread_mutex_t *mutex);
int __real_pthread_mutex_unlock(pthread_mutex_t *mutex);
int __real_pthread_cond_wait(pthread_cond_t *condition, pthread_mutex_t *mutex);
int __real_pthread_cond_clockwait(pthread_cond_t *condition, pthread_mutex_t *mutex,
                                  clockid_t clock, const timespec *until);
int __real_pthread_cond_timedwait(pthread_cond_t *condition, pthread_mutex_t *mutex,
                                  const timespec *until);
int __real_pthread_cond_signal(pthread_cond_t *condition);
int __real_pthread_cond_broadcast(pthread_cond_t *condition);
// A member function's `this` arrives as its first argument, hence the plain pointer here.
void __real__ZNSt18condition_variable10notify_oneEv(void *condition);
void __real__ZNSt18condition_variable10notify_allEv(void *condition);
int __real_nanosleep(const timespec *duration, timespec *left);
int __real_clock_nanosleep(clockid_t clock, int flags, const timespec *duration, timespec *left);
int __real_usleep(useconds_t microseconds);
int __real_sched_yield(void);
ssize_t __real_read(int fd, void *bytes, size_t count);
ssize_t __real_pread(int fd, void *bytes, size_t count, off_t offset);
ssize_t __real_write(int fd, const void *bytes, size_t count);
int __real_poll(pollfd *fds, nfds_t count, int timeout);
void *__real_mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset);
int __real_munmap(void *address, size_t length);
PV_result __real_PV_render_engine(PV_engine *engine, float *frames, size_t frame_count);
int __real__ZN4pavi12mix_callbackEPKvPvmPK24PaStreamCallbackTimeInfomS2_(
    const void *input, void *output, unsigned long frame_count,
    const PaStreamCallbackTimeInfo *time_info, PaStreamCallbackFlags status_flags, void *user_data);
}

namespace {

// What the callback running on this thread may call: nothing, or, when an offline engine's
// render runs it, locks and waits too (its streamed sounds wait for their decoders).
enum class rule { none_running, offline, device };
// Per thread, so that a render on one thread does not loosen the rule for a device callback on
// another.
thread_local bool rendering_offline = false;
thread_local rule running = rule::none_running;

[[noreturn]] void forbidden(const char *name)
{
    // Cleared first: a wrapped call made on the way out, for example by a SIGABRT handler, would
    // otherwise end up here again.
    running = rule::none_running;
    const char said[] = "the audio callback called ";
    // Written straight to standard error, with no stdio buffer that could allocate or lock. The
    // size less 1 leaves out the terminating zero: 26 of 27 bytes.
    __real_write(2, said, sizeof said - 1);
    __real_write(2, name, std::strlen(name));
    __real_write(2, "\n", 1);
    std::abort();
}

// For calls refused under both rules: an offline render may wait for a lock, but may not allocate,
// sleep or read.
void check(const char *name)
{
    if (running != rule::none_running)
        forbidden(name);
}

// For locks and condition variables, let through under rule::offline: the same pthread_mutex_lock
// passes in an offline render and aborts in a device callback.
void check_wait(const char *name)
{
    if (running == rule::device)
        forbidden(name);
}

} // namespace

extern "C" {

// The mangled name encodes the parameter types, so a change to the callback's signature must be
// made in this name, in its __real_ twin and in the link's wrap option. The linker redirects only
// undefined references: the callback must be named from another object file than the one defining
// it, or this wrapper is bypassed.
int __wrap__ZN4pavi12mix_callbackEPKvPvmPK24PaStreamCallbackTimeInfomS2_(
    const void *input, void *output, unsigned long frame_count,
    const PaStreamCallbackTimeInfo *time_info, PaStreamCallbackFlags status_flags, void *user_data)
{
    running = rendering_offline ? rule::offline : rule::device;
    const int result = __real__ZN4pavi12mix_callbackEPKvPvmPK24PaStreamCallbackTimeInfomS2_(
        input, output, frame_count, time_info, status_flags, user_data);
    // The thread may go on to other work, as the caller of an offline render does, and must then
    // be free to allocate again. This resets to none_running, not to an earlier value, so
    // callbacks must not nest.
    running = rule::none_running;
    return result;
}

// Sets only the flag, not the rule: what the render does before and after the callback stays
// unchecked.
PV_result __wrap_PV_render_engine(PV_engine *engine, float *frames, size_t frame_count)
{
    rendering_offline = true;
    const PV_result result = __real_PV_render_engine(engine, frames, frame_count);
    // Left set, it would give a later device callback on this thread the looser rule.
    rendering_offline = false;
    return result;
}

void *__wrap_malloc(size_t size)
{
    check("malloc");
    return __real_malloc(size);
}

void *__wrap_calloc(size_t count, size_t size)
{
    check("calloc");
    return __real_calloc(count, size);
}

void *__wrap_realloc(void *block, size_t size)
{
    check("realloc");
    return __real_realloc(block, size);
}

// The check comes before any look at the block, so even free(nullptr) ends the process.
void __wrap_free(void *block)
{
    check("free");
    __real_free(block);
}

// Operator new; a std::bad_alloc from the real one passes through to the caller.
void *__wrap__Znwm(size_t size)
{
    check("_Znwm");
    return __real__Znwm(size);
}

void *__wrap__Znam(size_t size)
{
    check("_Znam");
    return __real__Znam(size);
}

void *__wrap__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t &nothrow)
{
    check("_ZnwmRKSt9nothrow_t");
    return __real__ZnwmRKSt9nothrow_t(size, nothrow);
}

void __wrap__ZdlPv(void *block)
{
    check("_ZdlPv");
    __real__ZdlPv(block);
}

// The sized form of operator delete, which compilers may choose where the size is known; the plain
// form needs its own wrapper.
void __wrap__ZdlPvm(void *block, size_t size)
{
    check("_ZdlPvm");
    __real__ZdlPvm(block, size);
}

void __wrap__ZdaPv(void *block)
{
    check("_ZdaPv");
    __real__ZdaPv(block);
}

void __wrap__ZdaPvm(void *block, size_t size)
{
    check("_ZdaPvm");
    __real__ZdaPvm(block, size);
}

// A throw starts here, so it is stopped even where the callback would catch the exception itself.
void *__wrap___cxa_allocate_exception(size_t size)
{
    check("__cxa_allocate_exception");
    return __real___cxa_allocate_exception(size);
}

int __wrap___cxa_guard_acquire(int64_t *guard)
{
    check("__cxa_guard_acquire");
    return __real___cxa_guard_acquire(guard);
}

int __wrap_pthread_mutex_lock(pthread_mutex_t *mutex)
{
    check_wait("pthread_mutex_lock");
    return __real_pthread_mutex_lock(mutex);
}

// Refused on the device although it does not block, whether or not the mutex is free.
int __wrap_pthread_mutex_trylock(pthread_mutex_t *mutex)
{
    check_wait("pthread_mutex_trylock");
    return __real_pthread_mutex_trylock(mutex);
}

// Unlocking can enter the kernel to wake a waiter, so it falls under the same rule as locking.
int __wrap_pthread_mutex_unlock(pthread_mutex_t *mutex)
{
    check_wait("pthread_mutex_unlock");
    return __real_pthread_mutex_unlock(mutex);
}

int __wrap_pthread_cond_wait(pthread_cond_t *condition, pthread_mutex_t *mutex)
{
    check_wait("pthread_cond_wait");
    return __real_pthread_cond_wait(condition, mutex);
}

int __wrap_pthread_cond_clockwait(pthread_cond_t *condition, pthread_mutex_t *mutex,
                                  clockid_t clock, const timespec *until)
{
    check_wait("pthread_cond_clockwait");
    return __real_pthread_cond_clockwait(condition, mutex, clock, until);
}

int __wrap_pthread_cond_timedwait(pthread_cond_t *condition, pthread_mutex_t *mutex,
                                  const timespec *until)
{
    check_wait("pthread_cond_timedwait");
    return __real_pthread_cond_timedwait(condition, mutex, until);
}

int __wrap_pthread_cond_signal(pthread_cond_t *condition)
{
    check_wait("pthread_cond_signal");
    return __real_pthread_cond_signal(condition);
}

int __wrap_pthread_cond_broadcast(pthread_cond_t *condition)
{
    check_wait("pthread_cond_broadcast");
    return __real_pthread_cond_broadcast(condition);
}

// Wrapped apart from pthread_cond_signal, since the C++ library makes that call inside itself.
void __wrap__ZNSt18condition_variable10notify_oneEv(void *condition)
{
    check_wait("_ZNSt18condition_variable10notify_oneEv");
    __real__ZNSt18condition_variable10notify_oneEv(condition);
}

void __wrap__ZNSt18condition_variable10notify_allEv(void *condition)
{
    check_wait("_ZNSt18condition_variable10notify_allEv");
    __real__ZNSt18condition_variable10notify_allEv(condition);
}

// Sleeps use check, not check_wait: an offline render may wait on a condition, but not for time to
// pass.
int __wrap_nanosleep(const timespec *duration, timespec *left)
{
    check("nanosleep");
    return __real_nanosleep(duration, left);
}

int __wrap_clock_nanosleep(clockid_t clock, int flags, const timespec *duration, timespec *left)
{
    check("clock_nanosleep");
    return __real_clock_nanosleep(clock, flags, duration, left);
}

int __wrap_usleep(useconds_t microseconds)
{
    check("usleep");
    return __real_usleep(microseconds);
}

int __wrap_sched_yield(void)
{
    check("sched_yield");
    return __real_sched_yield();
}

// Nothing runs after the real call, so the caller finds errno as read left it.
ssize_t __wrap_read(int fd, void *bytes, size_t count)
{
    check("read");
    return __real_read(fd, bytes, count);
}

ssize_t __wrap_pread(int fd, void *bytes, size_t count, off_t offset)
{
    check("pread");
    return __real_pread(fd, bytes, count, offset);
}

ssize_t __wrap_write(int fd, const void *bytes, size_t count)
{
    check("write");
    return __real_write(fd, bytes, count);
}

// Refused even with a timeout of 0, which would return at once.
int __wrap_poll(pollfd *fds, nfds_t count, int timeout)
{
    check("poll");
    return __real_poll(fds, count, timeout);
}

void *__wrap_mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset)
{
    check("mmap");
    return __real_mmap(address, length, protection, flags, fd, offset);
}

int __wrap_munmap(void *address, size_t length)
{
    check("munmap");
    return __real_munmap(address, length);
}

} // extern "C"
