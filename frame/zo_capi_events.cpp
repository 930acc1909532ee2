// The observer of context events: one pointer, nobody's outside tests.
#include "frame/zo_capi_events.h"

#include <atomic>

namespace zo::capi {
namespace {

std::atomic<ContextObserver>& contextObserver() {
  static std::atomic<ContextObserver> observer{nullptr};
  return observer;
}

}  // namespace

void observeContextsForTest(ContextObserver observer) { contextObserver().store(observer, std::memory_order_release); }

void noteContextEvent(ContextEvent event, const zo_ctx& ctx) {
  if (const ContextObserver observer = contextObserver().load(std::memory_order_acquire)) observer(event, ctx);
}

}  // namespace zo::capi
