// Moments in the life of the emulated device that a layer above the platform can follow. The
// platform's services raise them; a scenario's timeline subscribes to them, so that it can act at
// a point of the application's run rather than at a time on the clock.
//
// RaisePlatformEvent runs every listener on the raising thread, one after the other, and returns
// when all have returned. A service raises an event holding none of its own locks, so a listener
// may take its time and may call any platform service (plug or unplug a device, for example)
// before the raising call goes on.
#pragma once

#include <windows.h>

// The resource manager raises it once at the beginning of every SCardGetStatusChange call, on the
// application's thread, before it looks at any reader state.
#define PLATFORM_EVENT_STATUS_CHANGE_WAIT 1u

typedef void (*PFN_PLATFORM_EVENT_LISTENER)(DWORD event, LPVOID context);

// FALSE with ERROR_INVALID_PARAMETER for a NULL listener.
BOOL SubscribePlatformEvents(PFN_PLATFORM_EVENT_LISTENER listener, LPVOID context);
// Removes the listener registered with this context; once it returns, the listener is not called
// again (a call in progress on another thread is waited for). FALSE when it was not registered.
BOOL UnsubscribePlatformEvents(PFN_PLATFORM_EVENT_LISTENER listener, LPVOID context);
void RaisePlatformEvent(DWORD event);
