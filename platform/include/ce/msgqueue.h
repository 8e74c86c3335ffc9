// Point-to-point message queues of Windows CE.
#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MSGQUEUE_NOPRECOMMIT 0x00000001u
#define MSGQUEUE_ALLOW_BROKEN 0x00000002u
#define MSGQUEUE_MSGALERT 0x00000001u

struct MSGQUEUEOPTIONS {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwMaxMessages;
    DWORD cbMaxMessage;
    BOOL bReadAccess;
};
typedef MSGQUEUEOPTIONS* LPMSGQUEUEOPTIONS;

// Only unnamed queues exist on this platform; a name is refused (ERROR_INVALID_PARAMETER), as are
// missing options and a cbMaxMessage of 0. dwMaxMessages 0 means no limit.
HANDLE WINAPI CreateMsgQueue(LPCWSTR name, LPMSGQUEUEOPTIONS options);
// FALSE with ERROR_TIMEOUT when no message comes within the time limit, ERROR_INSUFFICIENT_BUFFER
// when the message is larger than the buffer (the message is dropped), ERROR_INVALID_HANDLE for a
// bad handle or a queue closed during the wait.
BOOL WINAPI ReadMsgQueue(HANDLE queue, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead, DWORD milliseconds,
                  DWORD* flags);
BOOL WINAPI CloseMsgQueue(HANDLE queue);

#ifdef __cplusplus
}
#endif
