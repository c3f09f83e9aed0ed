// Clang's thread-safety annotations: the locking rules, written where the
// compiler checks them (-Wthread-safety) instead of only in comments.
//
//   base::Mutex mu_;
//   int count_ GUARDED_BY(mu_);          // read or written only with mu_ held
//   void Drain() REQUIRES(mu_);          // the caller holds mu_
//   void Stop() EXCLUDES(mu_);           // the caller must not hold mu_
//
// Other compilers see nothing: every macro is empty outside Clang.
#ifndef QEL_BASE_CORE_THREAD_ANNOTATIONS_H_
#define QEL_BASE_CORE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define QEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QEL_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks ("mutex" in the compiler's messages).
#define CAPABILITY(x) QEL_THREAD_ANNOTATION(capability(x))
// An object that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY QEL_THREAD_ANNOTATION(scoped_lockable)

// A member read or written only with the given lock held; PT_GUARDED_BY is
// for what a pointer member points to.
#define GUARDED_BY(x) QEL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QEL_THREAD_ANNOTATION(pt_guarded_by(x))

// The caller holds the locks (exclusively), or must not hold them.
#define REQUIRES(...) QEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUSIVE_LOCKS_REQUIRED(...) REQUIRES(__VA_ARGS__)
#define EXCLUDES(...) QEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes, or gives back, the locks (none named: `this`).
#define ACQUIRE(...) QEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function checks that the lock is held, and the analysis takes it as so.
#define ASSERT_CAPABILITY(x) QEL_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the given lock.
#define RETURN_CAPABILITY(x) QEL_THREAD_ANNOTATION(lock_returned(x))

// The function is not checked: for locking the analysis cannot follow, said
// in a comment beside it.
#define NO_THREAD_SAFETY_ANALYSIS QEL_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // QEL_BASE_CORE_THREAD_ANNOTATIONS_H_
