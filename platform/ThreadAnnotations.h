// Lock annotations that clang's -Wthread-safety checks: which lock guards a member, which
// functions take, release or need a lock. Other compilers see empty macros.
#pragma once

#if defined(__clang__)
#define PRESENDO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PRESENDO_THREAD_ANNOTATION(x)
#endif

// A class that is a lock.
#define CAPABILITY(x) PRESENDO_THREAD_ANNOTATION(capability(x))
// A class that holds a lock for its own life.
#define SCOPED_CAPABILITY PRESENDO_THREAD_ANNOTATION(scoped_lockable)
// A member or variable that may be read or written only with the lock held.
#define GUARDED_BY(x) PRESENDO_THREAD_ANNOTATION(guarded_by(x))
// A function that must be called with the lock held.
#define REQUIRES(...) PRESENDO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the lock and returns holding it.
#define ACQUIRE(...) PRESENDO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that releases the lock it was called with.
#define RELEASE(...) PRESENDO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that must be called without the lock (it takes it itself).
#define EXCLUDES(...) PRESENDO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns a reference to the lock.
#define RETURN_CAPABILITY(x) PRESENDO_THREAD_ANNOTATION(lock_returned(x))
// A function the checks skip: only for what they cannot follow (a re-entrant take).
#define NO_THREAD_SAFETY_ANALYSIS PRESENDO_THREAD_ANNOTATION(no_thread_safety_analysis)
