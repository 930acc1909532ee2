// Points where the callers of one context meet, for tests that make an order of
// calls happen by construction: an observer set for a test hears each point on the
// thread that reaches it, and may hold that thread there until another caller
// arrives where it wants it.
#pragma once

struct zo_ctx;

namespace zo::capi {

enum class ContextEvent {
  callAdmitted,       // a frame call was admitted and counts in flight; its work follows
  markWaitsForCalls,  // a session's mark meets frame calls in flight and waits for them to end
  directorBuilds,     // this caller builds the director, holding the build lock
  directorBuildMet,   // this caller found the build lock held and waits for it
  directorRenders,    // this frame call has its turn on the director and renders now
  sessionOptions,     // zo_utt_create reads its options
};

// Called with no lock of the context held, except directorBuilds (the build lock).
using ContextObserver = void (*)(ContextEvent event, const zo_ctx& ctx);

// Every context reports its events to observer from now on (nullptr: to nobody).
void observeContextsForTest(ContextObserver observer);

// Hands event to the observer, when there is one.
void noteContextEvent(ContextEvent event, const zo_ctx& ctx);

}  // namespace zo::capi
