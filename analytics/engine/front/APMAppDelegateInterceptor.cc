/*
 * Builds, on its first call, the one interceptor instance, after registering its class with the
 * object runtime and giving that class the application-delegate methods.
 */
#include "analytics/engine/front/APMAppDelegateInterceptor.h"

std::shared_ptr<APMAppDelegateInterceptor> APMAppDelegateInterceptor::sharedInstance() {
  // Never destroyed: the swizzler may still hold it at exit.
  static const auto* const shared = [] {
    platform::Class& cls = platform::ObjectRuntime::registerClass<APMAppDelegateInterceptor>(
        "APMAppDelegateInterceptor");
    platform::addApplicationDelegateMethods<APMAppDelegateInterceptor>(cls);
    // The shared pointer is leaked on purpose, so every caller gets a copy that still points to
    // the same live object.
    return new std::shared_ptr<APMAppDelegateInterceptor>(
        std::make_shared<APMAppDelegateInterceptor>());
  }();
  return *shared;
}
