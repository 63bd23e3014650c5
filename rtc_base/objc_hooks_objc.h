#ifndef RTC_BASE_OBJC_HOOKS_OBJC_H_
#define RTC_BASE_OBJC_HOOKS_OBJC_H_

// Foundation's hooks for the threads, in the Objective-C library (libzekcore_objc). That
// library installs them as it is loaded; whatever links to this function links them in.

#include "rtc_base/objc_hooks.h"

namespace rtc {

const ObjcHooks& FoundationObjcHooks();

}  // namespace rtc

#endif  // RTC_BASE_OBJC_HOOKS_OBJC_H_
