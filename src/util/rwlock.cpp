#include "util/rwlock.h"

#include <cstdlib>

namespace tarvolen {

namespace {

// A failure here means the lock itself is broken (or used re-entrantly, which
// the callers promise never to do); carrying on could corrupt a document.
void Check(int rc) {
  if (rc != 0) std::abort();
}

}  // namespace

RWLock::RWLock() {
  pthread_rwlockattr_t attr;
  Check(pthread_rwlockattr_init(&attr));
  Check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP));
  Check(pthread_rwlock_init(&lock_, &attr));
  pthread_rwlockattr_destroy(&attr);
}

RWLock::~RWLock() { pthread_rwlock_destroy(&lock_); }

void RWLock::lock() { Check(pthread_rwlock_wrlock(&lock_)); }
void RWLock::unlock() { Check(pthread_rwlock_unlock(&lock_)); }
void RWLock::lock_shared() { Check(pthread_rwlock_rdlock(&lock_)); }
void RWLock::unlock_shared() { Check(pthread_rwlock_unlock(&lock_)); }

}  // namespace tarvolen
