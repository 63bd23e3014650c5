#include "rtc_base/objc_hooks.h"

namespace rtc {

namespace objc_hooks_impl {
std::atomic<const ObjcHooks*> g_hooks{nullptr};
}  // namespace objc_hooks_impl

namespace {
// Set once the thread manager has asked for the multithreading switch. Any thread.
std::atomic<bool> g_cocoa_multithreading_wanted{false};
}  // namespace

void SetObjcHooks(const ObjcHooks* hooks) {
  // Sequentially consistent with InitCocoaMultiThreading: of a racing install and a
  // first thread manager, at least one sees the other, so the switch is never missed.
  objc_hooks_impl::g_hooks.store(hooks);
  if (hooks != nullptr && g_cocoa_multithreading_wanted.load()) {
    hooks->init_cocoa_multithreading();
  }
}

void InitCocoaMultiThreading() {
  g_cocoa_multithreading_wanted.store(true);
  const ObjcHooks* hooks = objc_hooks_impl::g_hooks.load();
  if (hooks != nullptr) {
    hooks->init_cocoa_multithreading();
  }
}

}  // namespace rtc

void ZEkCoreSetObjcHooks(const rtc::ObjcHooks* hooks) {
  rtc::SetObjcHooks(hooks);
}
