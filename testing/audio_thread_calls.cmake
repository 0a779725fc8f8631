# The calls that audio_thread_guard.cpp wraps: the engine's callback and its
# offline render, and what the callback must never call.
set(PAVI_AUDIO_THREAD_CALLS
  malloc calloc realloc free _Znwm _Znam _ZnwmRKSt9nothrow_t _ZdlPv _ZdlPvm _ZdaPv _ZdaPvm
  __cxa_allocate_exception __cxa_guard_acquire pthread_mutex_lock pthread_mutex_trylock
  pthread_mutex_unlock pthread_cond_wait pthread_cond_clockwait pthread_cond_timedwait
  pthread_cond_signal pthread_cond_broadcast _ZNSt18condition_variable10notify_oneEv
  _ZNSt18condition_variable10notify_allEv nanosleep clock_nanosleep usleep sched_yield read pread
  write poll mmap munmap
  PV_render_engine _ZN4pavi12mix_callbackEPKvPvmPK24PaStreamCallbackTimeInfomS2_)
