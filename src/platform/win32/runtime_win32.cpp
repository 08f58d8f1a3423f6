// What updater.exe takes from the C++ runtime in place of two parts of this toolchain's
// (GCC 12 for MinGW-w64, posix threads), linked into the executable alone (src/CMakeLists.txt):
// nothing here changes what the program does, and every test of updater.exe holds it to that.
//
// - The standard library's throw helpers (std::__throw_length_error and the others, the one
//   object functexcept.o): the first reference brings every one of them, and with them the
//   exception classes that carry a message, their copy-on-write strings and what those need
//   (about 30 KB). Only std::bad_alloc (and its bad_array_new_length) is ever caught by type
//   ("out of memory"); every other of these exceptions, a fault of the program's own, is caught
//   as anything is (catch (...): "unexpected failure"), and its message is never shown. So each
//   throws std::bad_exception instead, which the runtime has anyway.
// - The guard of a local static's initialisation (__cxa_guard_acquire and the others, guard.o),
//   which the runtime makes of winpthreads' mutex, condition variable and once: here one SRW lock
//   and condition variable, as the Itanium C++ ABI has the guard work.
// - Each thread's exception globals (__cxa_get_globals, eh_globals.o), which the runtime keeps in
//   emulated thread-local storage (libgcc's emutls, made of winpthreads' keys and once): here in a
//   fiber-local slot. With the two, winpthreads' threads, keys and condition variables stay out.

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <new>

#include "platform/win32/win32.h"

namespace std {

void __throw_bad_alloc() {
    throw std::bad_alloc();
}
void __throw_bad_array_new_length() {
    throw std::bad_array_new_length();
}
void __throw_bad_exception() {
    throw std::bad_exception();
}
void __throw_bad_cast() {
    throw std::bad_exception();
}
void __throw_bad_typeid() {
    throw std::bad_exception();
}
void __throw_logic_error(const char*) {
    throw std::bad_exception();
}
void __throw_domain_error(const char*) {
    throw std::bad_exception();
}
void __throw_invalid_argument(const char*) {
    throw std::bad_exception();
}
void __throw_length_error(const char*) {
    throw std::bad_exception();
}
void __throw_out_of_range(const char*) {
    throw std::bad_exception();
}
void __throw_out_of_range_fmt(const char*, ...) {
    throw std::bad_exception();
}
void __throw_runtime_error(const char*) {
    throw std::bad_exception();
}
void __throw_range_error(const char*) {
    throw std::bad_exception();
}
void __throw_overflow_error(const char*) {
    throw std::bad_exception();
}
void __throw_underflow_error(const char*) {
    throw std::bad_exception();
}

} // namespace std

namespace {

// One lock and condition for every guard: an initialisation that waits for another is rare and
// short.
SRWLOCK guardLock = SRWLOCK_INIT;
CONDITION_VARIABLE guardDone = CONDITION_VARIABLE_INIT;

// The guard's first byte says the object stands (the compiler's inline check reads it); its
// second that an initialisation is under way.
struct Guard {
    std::uint8_t done;
    std::uint8_t running;
};
static_assert(sizeof(Guard) <= sizeof(__cxxabiv1::__guard));

Guard& guardOf(__cxxabiv1::__guard* guard) {
    return *reinterpret_cast<Guard*>(guard);
}

bool isDone(const Guard& guard) {
    return __atomic_load_n(&guard.done, __ATOMIC_ACQUIRE) != 0;
}

} // namespace

namespace {

// The Itanium C++ ABI's __cxa_eh_globals: the stack of exceptions being handled and the count of
// those thrown and not yet caught.
struct ExceptionGlobals {
    void* caughtExceptions;
    unsigned int uncaughtExceptions;
};

INIT_ONCE globalsSlotMade = INIT_ONCE_STATIC_INIT;
DWORD globalsSlot = FLS_OUT_OF_INDEXES;

// The slot's callback frees a thread's globals when the thread ends.
void WINAPI freeGlobals(void* globals) {
    (void)::HeapFree(::GetProcessHeap(), 0, globals);
}

BOOL CALLBACK makeGlobalsSlot(INIT_ONCE*, void*, void**) {
    globalsSlot = ::FlsAlloc(freeGlobals);
    return globalsSlot != FLS_OUT_OF_INDEXES;
}

} // namespace

namespace __cxxabiv1 {
extern "C" {

// The calling thread's, made zeroed at its first exception. Without them no exception can be
// thrown or caught: the process ends, as it does when the runtime's own cannot be made.
__cxa_eh_globals* __cxa_get_globals() noexcept {
    if (!::InitOnceExecuteOnce(&globalsSlotMade, makeGlobalsSlot, nullptr, nullptr))
        std::terminate();
    void* globals = ::FlsGetValue(globalsSlot);
    if (globals == nullptr) {
        globals = ::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ExceptionGlobals));
        if (globals == nullptr || !::FlsSetValue(globalsSlot, globals))
            std::terminate();
    }
    return static_cast<__cxa_eh_globals*>(globals);
}

__cxa_eh_globals* __cxa_get_globals_fast() noexcept {
    return __cxa_get_globals();
}

// 1: the caller initialises the object, then calls release (or abort when it throws); 0: it
// stands. Waits while another thread initialises it.
int __cxa_guard_acquire(__cxxabiv1::__guard* raw) {
    Guard& guard = guardOf(raw);
    if (isDone(guard))
        return 0;
    ::AcquireSRWLockExclusive(&guardLock);
    while (!isDone(guard) && guard.running != 0)
        (void)::SleepConditionVariableSRW(&guardDone, &guardLock, INFINITE, 0);
    const bool mine = !isDone(guard);
    if (mine)
        guard.running = 1;
    ::ReleaseSRWLockExclusive(&guardLock);
    return mine ? 1 : 0;
}

void __cxa_guard_release(__cxxabiv1::__guard* raw) {
    Guard& guard = guardOf(raw);
    ::AcquireSRWLockExclusive(&guardLock);
    guard.running = 0;
    __atomic_store_n(&guard.done, std::uint8_t{1}, __ATOMIC_RELEASE);
    ::ReleaseSRWLockExclusive(&guardLock);
    ::WakeAllConditionVariable(&guardDone);
}

// The initialisation threw: the next caller tries again.
void __cxa_guard_abort(__cxxabiv1::__guard* raw) {
    Guard& guard = guardOf(raw);
    ::AcquireSRWLockExclusive(&guardLock);
    guard.running = 0;
    ::ReleaseSRWLockExclusive(&guardLock);
    ::WakeAllConditionVariable(&guardDone);
}

} // extern "C"
} // namespace __cxxabiv1
