#ifndef RTC_BASE_OBJC_HOOKS_H_
#define RTC_BASE_OBJC_HOOKS_H_

// What the threads need from an Objective-C runtime: an autorelease pool around each
// message, each socket event and each thread body, and Foundation's one-time switch into
// multithreaded mode. The core has no runtime of its own and does nothing for these until
// the Objective-C library (libzekcore_objc, which brings Foundation) installs its hooks as
// it is loaded; a core without them pays one load and one branch per pool.

#include <atomic>

namespace rtc {

// Once installed, the table and its functions stay valid for the rest of the process.
struct ObjcHooks {
  // Opens an autorelease pool on the calling thread and returns its token. Pools nest:
  // each is closed, in reverse order, on the thread that opened it.
  void* (*autorelease_pool_push)();
  // Closes the pool, releasing what was autoreleased inside it.
  void (*autorelease_pool_pop)(void* pool);
  // Puts Foundation into multithreaded mode unless it already is; called once the
  // thread manager exists, possibly more than once and from any thread.
  void (*init_cocoa_multithreading)();
};

namespace objc_hooks_impl {
// The hooks in force, or null. Written by SetObjcHooks on any thread.
extern std::atomic<const ObjcHooks*> g_hooks;
}  // namespace objc_hooks_impl

// Installs `hooks` (null takes them away) for pools opened from now on; a pool already
// open is closed by the hooks that opened it. When the thread manager already exists,
// the new hooks' multithreading switch runs at once. Any thread.
void SetObjcHooks(const ObjcHooks* hooks);

inline const ObjcHooks* GetObjcHooks() {
  return objc_hooks_impl::g_hooks.load(std::memory_order_acquire);
}

// An autorelease pool for a scope, opened and closed by the hooks in force when it
// begins: what is autoreleased inside it is released when the scope ends, not when some
// outer pool happens to drain.
class ScopedAutoreleasePool {
 public:
  ScopedAutoreleasePool()
      : hooks_(GetObjcHooks()), pool_(hooks_ ? hooks_->autorelease_pool_push() : nullptr) {}
  ~ScopedAutoreleasePool() {
    if (hooks_) {
      hooks_->autorelease_pool_pop(pool_);
    }
  }
  ScopedAutoreleasePool(const ScopedAutoreleasePool&) = delete;
  ScopedAutoreleasePool& operator=(const ScopedAutoreleasePool&) = delete;

 private:
  const ObjcHooks* const hooks_;
  void* const pool_;
};

// Puts Foundation into multithreaded mode through the hooks, now and, should hooks be
// installed later, then. Called by the thread manager's constructor; any thread.
void InitCocoaMultiThreading();

}  // namespace rtc

// The seam across the shared libraries: libzekcore_objc.so calls it as it is loaded.
// Not for apps.
extern "C" __attribute__((visibility("default"))) void ZEkCoreSetObjcHooks(
    const rtc::ObjcHooks* hooks);

#endif  // RTC_BASE_OBJC_HOOKS_H_
