// A reader-writer lock that prefers writers.
//
// Shared holders run side by side and an exclusive holder runs alone. A shared
// request that arrives while an exclusive request is waiting waits behind it,
// so a steady stream of readers cannot starve an edit. The lock is not
// re-entrant: a thread that holds it must not ask for it again.
//
// The standard library's shared_mutex on glibc prefers readers, hence this
// wrapper over a POSIX rwlock of the writer-preferring, non-recursive kind.

#ifndef TARVOLEN_UTIL_RWLOCK_H_
#define TARVOLEN_UTIL_RWLOCK_H_

#include <pthread.h>

namespace tarvolen {

class RWLock {
 public:
  RWLock();
  ~RWLock();
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

// Holds an RWLock exclusively for its scope.
class WriteLock {
 public:
  explicit WriteLock(RWLock& mu) : mu_(mu) { mu_.lock(); }
  ~WriteLock() { mu_.unlock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  RWLock& mu_;
};

// Holds an RWLock shared for its scope.
class ReadLock {
 public:
  explicit ReadLock(RWLock& mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReadLock() { mu_.unlock_shared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  RWLock& mu_;
};

}  // namespace tarvolen

#endif  // TARVOLEN_UTIL_RWLOCK_H_
