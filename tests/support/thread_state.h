#ifndef TESTS_SUPPORT_THREAD_STATE_H_
#define TESTS_SUPPORT_THREAD_STATE_H_

#include <stddef.h>

#include <string>

namespace zek_test {

// True while the thread with kernel id `tid` (rtc::CurrentThreadId() on that thread)
// of this process is asleep, blocked in the kernel, rather than running or runnable.
// Lets a test wait until a thread has really gone to sleep on a lock or an event
// before it checks what wakes it.
bool IsThreadSleeping(int tid);

// The threads of this process named `name` (as the kernel keeps it: at most 15
// characters) that still run their own code. A thread that has left its body but whose
// kernel task has not gone yet (a join can return in between) is not counted.
int CountLiveThreadsNamed(const std::string& name);

// The size of the calling thread's stack, as the platform set it up.
size_t CurrentThreadStackSize();

// Makes `bytes` the stack of every thread started afterwards without a size of its own,
// as a platform whose default is small does (Apple's gives secondary threads 512 KiB),
// until it goes; the default before comes back then. ok() is false, with the default
// unchanged, where the platform does not let a process change it, or where no thread
// starts with a stack that small (ThreadSanitizer's per-thread state takes much of it).
class ScopedDefaultThreadStack {
 public:
  explicit ScopedDefaultThreadStack(size_t bytes);
  ~ScopedDefaultThreadStack();
  ScopedDefaultThreadStack(const ScopedDefaultThreadStack&) = delete;
  ScopedDefaultThreadStack& operator=(const ScopedDefaultThreadStack&) = delete;

  bool ok() const { return ok_; }

 private:
  void Restore();

  size_t previous_ = 0;
  bool ok_ = false;
};

}  // namespace zek_test

#endif  // TESTS_SUPPORT_THREAD_STATE_H_
