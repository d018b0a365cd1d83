/* The one entry point of the Apple model bridge: a JSON request in, a stream of JSON events out
 * through `on_event`, the last with `final` set. Plain C so that any caller can bind it. */
#ifndef QUILLET_AI_H
#define QUILLET_AI_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Receives one event: `event` is NUL-terminated UTF-8 JSON, valid only during the call. Called on
 * the caller's thread (unreadable requests, "cancel") or on one of the bridge's threads; must not
 * block. */
typedef void (*quillet_ai_event_fn)(void* context, const char* event, bool final);

/* `request` is NUL-terminated UTF-8 JSON, copied before the call returns. `context` is handed
 * back unchanged to every callback of this request and must stay valid until its final event.
 * Returns at once; every request receives exactly one final event. */
__attribute__((visibility("default"))) void quillet_ai_call(const char* request, void* context,
                                                            quillet_ai_event_fn on_event);

#ifdef __cplusplus
}
#endif

#endif
