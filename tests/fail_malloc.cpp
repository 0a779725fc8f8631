// An allocator that fails one allocation when asked, preloaded (LD_PRELOAD) into the allocation
// tests: it takes malloc, calloc, realloc, the aligned allocations and operator new from every
// library of the process, hands them to glibc's allocator, and fails the one numbered by
// fail_malloc_at(), keeping the stack it was asked from. Until fail_malloc_loaded() it also keeps
// the callers of the process's allocations, to tell who allocated while the libraries loaded.
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

std::atomic<long> counted{0};
std::atomic<long> failing{0}; // the number of the allocation to fail, counted from 1; 0: none
void **stack_out = nullptr;
int stack_capacity = 0;
int *stack_depth_out = nullptr;

constexpr int load_capacity = 8192;
void *load_callers[load_capacity];
std::atomic<int> load_count{0};
std::atomic<bool> loading{true};

struct walk {
    void **frames;
    int capacity;
    int depth;
};

_Unwind_Reason_Code note_frame(_Unwind_Context *context, void *state)
{
    auto &w = *static_cast<walk *>(state);
    if (w.depth == w.capacity)
        return _URC_END_OF_STACK;
    w.frames[w.depth++] = reinterpret_cast<void *>(_Unwind_GetIP(context));
    return _URC_NO_REASON;
}

// True when this allocation is the one to fail; its stack is written where fail_malloc_at said.
bool fails(void *caller)
{
    if (loading.load(relaxed)) {
        int i = load_count.fetch_add(1, relaxed);
        if (i < load_capacity)
            load_callers[i] = caller;
    }
    long target = failing.load(std::memory_order_acquire);
    if (target == 0 || counted.fetch_add(1, relaxed) + 1 != target)
        return false;
    walk w{stack_out, stack_capacity, 0};
    if (stack_out)
        _Unwind_Backtrace(note_frame, &w);
    if (stack_depth_out)
        std::atomic_ref(*stack_depth_out).store(w.depth, std::memory_order_release);
    return true;
}

// As glibc's allocator fails: null, and errno ENOMEM.
void *refused()
{
    errno = ENOMEM;
    return nullptr;
}

void *allocate(size_t size, void *caller)
{
    return fails(caller) ? refused() : __libc_malloc(size);
}

void *allocate_aligned(size_t alignment, size_t size, void *caller)
{
    return fails(caller) ? refused() : __libc_memalign(alignment, size);
}

} // namespace

extern "C" {

// Fails the `n`th allocation from now on (0: none), once, writing the return addresses of its
// stack, innermost first, to `frames` (room for `capacity`) and their count to `*depth`, which
// stays as it was until then: memory the caller may share with a parent process.
[[gnu::visibility("default")]] void fail_malloc_at(long n, void **frames, int capacity, int *depth)
{
    stack_out = frames;
    stack_capacity = capacity;
    stack_depth_out = depth;
    counted.store(0, relaxed);
    failing.store(n, std::memory_order_release);
}

// Allocations asked for since the last fail_malloc_at.
[[gnu::visibility("default")]] long fail_malloc_count(void) { return counted.load(relaxed); }

// Ends the load: the callers of the allocations made until now, `*count` of them.
[[gnu::visibility("default")]] void *const *fail_malloc_loaded(int *count)
{
    loading.store(false, relaxed);
    *count = load_count.load(relaxed) < load_capacity ? load_count.load(relaxed) : load_capacity;
    return load_callers;
}

[[gnu::visibility("default")]] void *malloc(size_t size) noexcept
{
    return allocate(size, __builtin_return_address(0));
}

[[gnu::visibility("default")]] void *calloc(size_t count, size_t size) noexcept
{
    return fails(__builtin_return_address(0)) ? refused() : __libc_calloc(count, size);
}

[[gnu::visibility("default")]] void *realloc(void *block, size_t size) noexcept
{
    return fails(__builtin_return_address(0)) ? refused() : __libc_realloc(block, size);
}

[[gnu::visibility("default")]] void *reallocarray(void *block, size_t count, size_t size) noexcept
{
    size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return fails(__builtin_return_address(0)) ? refused() : __libc_realloc(block, bytes);
}

[[gnu::visibility("default")]] int posix_memalign(void **block, size_t alignment,
                                                  size_t size) noexcept
{
    void *aligned = allocate_aligned(alignment, size, __builtin_return_address(0));
    if (!aligned)
        return ENOMEM;
    *block = aligned;
    return 0;
}

[[gnu::visibility("default")]] void *aligned_alloc(size_t alignment, size_t size) noexcept
{
    return allocate_aligned(alignment, size, __builtin_return_address(0));
}

[[gnu::visibility("default")]] void *memalign(size_t alignment, size_t size) noexcept
{
    return allocate_aligned(alignment, size, __builtin_return_address(0));
}

} // extern "C"

// operator delete is libstdc++'s, which frees with free(): so do these blocks.
[[gnu::visibility("default")]] void *operator new(size_t size)
{
    void *block = allocate(size, __builtin_return_address(0));
    if (!block)
        throw std::bad_alloc();
    return block;
}

[[gnu::visibility("default")]] void *operator new[](size_t size)
{
    void *block = allocate(size, __builtin_return_address(0));
    if (!block)
        throw std::bad_alloc();
    return block;
}

[[gnu::visibility("default")]] void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return allocate(size, __builtin_return_address(0));
}

[[gnu::visibility("default")]] void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return allocate(size, __builtin_return_address(0));
}

[[gnu::visibility("default")]] void *operator new(size_t size, std::align_val_t alignment)
{
    void *block = allocate_aligned(size_t(alignment), size, __builtin_return_address(0));
    if (!block)
        throw std::bad_alloc();
    return block;
}

[[gnu::visibility("default")]] void *operator new[](size_t size, std::align_val_t alignment)
{
    void *block = allocate_aligned(size_t(alignment), size, __builtin_return_address(0));
    if (!block)
        throw std::bad_alloc();
    return block;
}

[[gnu::visibility("default")]] void *operator new(size_t size, std::align_val_t alignment,
                                                  const std::nothrow_t &) noexcept
{
    return allocate_aligned(size_t(alignment), size, __builtin_return_address(0));
}

[[gnu::visibility("default")]] void *operator new[](size_t size, std::align_val_t alignment,
                                                    const std::nothrow_t &) noexcept
{
    return allocate_aligned(size_t(alignment), size, __builtin_return_address(0));
}
