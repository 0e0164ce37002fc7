// Lock annotations that clang's thread-safety analysis (-Wthread-safety) checks: which lock
// guards a member, which locks a function requires, acquires or releases. With a compiler
// that has no such attributes (g++) every macro is empty and the annotations are comments.
//
// Usage: a lock type is a CAPABILITY with ACQUIRE/RELEASE members (base/mutex.h); a member
// is GUARDED_BY(mutex_); a function that expects the lock held is REQUIRES(mutex_), one that
// takes it itself EXCLUDES(mutex_).
#ifndef KV_BASE_THREAD_ANNOTATIONS_H_
#define KV_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define KV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KV_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks; `x` names the kind in the warnings ("mutex").
#define CAPABILITY(x) KV_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a lock from construction to destruction.
#define SCOPED_CAPABILITY KV_THREAD_ANNOTATION(scoped_lockable)

// The member may be read or written only while `x` is held.
#define GUARDED_BY(x) KV_THREAD_ANNOTATION(guarded_by(x))
// What the pointer member points at may be used only while `x` is held.
#define PT_GUARDED_BY(x) KV_THREAD_ANNOTATION(pt_guarded_by(x))

// Locks that must be taken before / after this one.
#define ACQUIRED_BEFORE(...) KV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller must hold the locks (exclusively / at least shared) and still holds them after.
#define REQUIRES(...) KV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes the locks (no argument in a lock type's member: the object itself) and
// returns with them held / releases locks the caller held.
#define ACQUIRE(...) KV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))

// The function takes the locks if it returns `result` (the first argument).
#define TRY_ACQUIRE(...) KV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) KV_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The caller must not hold the locks (the function takes them itself).
#define EXCLUDES(...) KV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function checks at run time that the lock is held; the analysis assumes it is after.
#define ASSERT_CAPABILITY(x) KV_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) KV_THREAD_ANNOTATION(assert_shared_capability(x))

// The function returns a reference to the lock `x`.
#define RETURN_CAPABILITY(x) KV_THREAD_ANNOTATION(lock_returned(x))

// The analysis skips this function: for the lock types' own insides, and for the rare access
// whose safety rests on something the analysis cannot see (say why next to it).
#define NO_THREAD_SAFETY_ANALYSIS KV_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // KV_BASE_THREAD_ANNOTATIONS_H_
