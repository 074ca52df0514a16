// Clang's thread-safety attributes, so the compiler checks which lock guards
// which member (-Wthread-safety, the tsa build). Other compilers see nothing.
// Named as clang's documentation names them; nothing else the product links
// defines these macros.
#pragma once

#if defined(__clang__)
#define REBALANCER_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define REBALANCER_THREAD_ANNOTATION(x)
#endif

// A class that is a lock.
#define CAPABILITY(x) REBALANCER_THREAD_ANNOTATION(capability(x))
// A class whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY REBALANCER_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define GUARDED_BY(x) REBALANCER_THREAD_ANNOTATION(guarded_by(x))
// The object a pointer member points to is read or written only with the lock held.
#define PT_GUARDED_BY(x) REBALANCER_THREAD_ANNOTATION(pt_guarded_by(x))
// A function the caller calls with the lock held (and still held when it returns).
#define REQUIRES(...) REBALANCER_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the lock and returns holding it.
#define ACQUIRE(...) REBALANCER_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that lets go of a lock the caller holds.
#define RELEASE(...) REBALANCER_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function the caller must not call holding the lock (it takes it itself).
#define EXCLUDES(...) REBALANCER_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns a reference to the lock named.
#define RETURN_CAPABILITY(x) REBALANCER_THREAD_ANNOTATION(lock_returned(x))
// Turns the check off for one function; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS REBALANCER_THREAD_ANNOTATION(no_thread_safety_analysis)
