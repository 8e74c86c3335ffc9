// The power manager's notifications: a message queue registered here receives one message per
// power event.
#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PBT_RESUME 0x00000002u
#define PBT_TRANSITION 0x00000001u
#define POWER_NOTIFY_ALL 0xFFFFFFFFu

// Registers the queue for power notifications; each resume posts one message. Returns a
// notification handle, or NULL.
HANDLE WINAPI RequestPowerNotifications(HANDLE queue, DWORD flags);
BOOL WINAPI StopPowerNotifications(HANDLE notifications);

#ifdef __cplusplus
}
#endif
