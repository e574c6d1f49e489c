// Lock annotations that Clang's -Wthread-safety checks: which mutex guards a
// member, which functions take, release or need one. Under other compilers
// they expand to nothing, so they cost nothing and only document.
#pragma once

#if defined(__clang__)
#define TOLVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOLVANE_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks (see sync::Mutex).
#define CAPABILITY(x) TOLVANE_THREAD_ANNOTATION(capability(x))
// On a class: its objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY TOLVANE_THREAD_ANNOTATION(scoped_lockable)
// On a member: read or written only with the named mutex held.
#define GUARDED_BY(x) TOLVANE_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is guarded by the named mutex.
#define PT_GUARDED_BY(x) TOLVANE_THREAD_ANNOTATION(pt_guarded_by(x))
// On a function: the caller holds the named mutexes.
#define REQUIRES(...) TOLVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: the caller must not hold them (the function takes them).
#define EXCLUDES(...) TOLVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes, or releases, the named mutexes (none named: this).
#define ACQUIRE(...) TOLVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TOLVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function whose locking the analysis cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS TOLVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
