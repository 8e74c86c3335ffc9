// Windows CE 7 kernel services as the driver and the tool see them: the CE types, TEXT(),
// critical sections, events, waits, threads, interlocked counters, the local heap, the thread's
// last-error value and power-notification message queues.
//
// This is the emulated platform's own header. Every sleep and timed wait below runs on one
// process-wide clock that tests can compress (platform_test.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "winerror.h"

// ---- Types -------------------------------------------------------------------------------------
typedef uint8_t BYTE;
typedef uint8_t UCHAR;
typedef uint8_t BOOLEAN;
typedef uint16_t WORD;
typedef uint16_t USHORT;
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef int32_t INT;
typedef int BOOL;
typedef LONG NTSTATUS;
typedef char CHAR;
typedef char16_t WCHAR;  // 16-bit wide characters, as on the device
typedef WCHAR TCHAR;     // CE is always UNICODE
typedef uintptr_t DWORD_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;

typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef UCHAR* PUCHAR;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef ULONG* PULONG;
typedef BOOL* LPBOOL;
typedef LONG* PLONG;
typedef USHORT* PUSHORT;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef TCHAR* LPTSTR;
typedef const TCHAR* LPCTSTR;

typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE HLOCAL;

#define CONST const
#define WINAPI
#define CALLBACK
#define APIENTRY
#define IN
#define OUT
#define OPTIONAL
// A function a DLL exports by name. On the device this is __declspec(dllexport); here the shared
// library gives the symbol default visibility.
#define DECLSPEC_EXPORT __attribute__((visibility("default")))

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define TEXT(quote) u##quote
#define _T(quote) u##quote

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INFINITE 0xFFFFFFFFu

struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// ---- Critical sections (recursive) ---------------------------------------------------------------
struct CRITICAL_SECTION {
    alignas(16) unsigned char opaque[64];
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);

// ---- Events, waits, handles ---------------------------------------------------------------------
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

// Only unnamed events exist on this platform; a name is refused (ERROR_INVALID_PARAMETER).
HANDLE CreateEvent(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
BOOL CloseHandle(HANDLE object);

// An event, or a thread (signalled once it has ended).
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
// waitAll must be FALSE, as on CE. The answer is WAIT_OBJECT_0 + the index of the signalled
// object (the lowest one when several are), WAIT_TIMEOUT, or WAIT_FAILED.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds);

void Sleep(DWORD milliseconds);
// Milliseconds of the platform clock (compressed clock time) since the process started.
DWORD GetTickCount(void);

// ---- Threads ------------------------------------------------------------------------------------
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID parameter);
#define CREATE_SUSPENDED 0x00000004u
#define STILL_ACTIVE 0x00000103u

HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, DWORD stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId);
// Returns the previous suspend count, or 0xFFFFFFFF on failure.
DWORD ResumeThread(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
DWORD GetCurrentThreadId(void);

// ---- Interlocked counters -----------------------------------------------------------------------
LONG InterlockedIncrement(LONG volatile* addend);
LONG InterlockedDecrement(LONG volatile* addend);
LONG InterlockedExchange(LONG volatile* target, LONG value);
// Stores exchange in *destination when it holds comparand; returns the value it held. With
// exchange equal to comparand this is an atomic read.
LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand);

// ---- Local heap ---------------------------------------------------------------------------------
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

// Every block is zero-filled, whatever the flags. NULL when out of memory (a request above 64 MB
// never fits the device).
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// NULL on success, the block itself on failure.
HLOCAL LocalFree(HLOCAL block);

// ---- Last error and processes -------------------------------------------------------------------
DWORD GetLastError(void);
void SetLastError(DWORD errorCode);
DWORD GetCurrentProcessId(void);

// ---- Power-notification message queues ----------------------------------------------------------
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
HANDLE CreateMsgQueue(LPCWSTR name, LPMSGQUEUEOPTIONS options);
// FALSE with ERROR_TIMEOUT when no message comes within the time limit, ERROR_INSUFFICIENT_BUFFER
// when the message is larger than the buffer (the message is dropped), ERROR_INVALID_HANDLE for a
// bad handle or a queue closed during the wait.
BOOL ReadMsgQueue(HANDLE queue, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead, DWORD milliseconds,
                  DWORD* flags);
BOOL CloseMsgQueue(HANDLE queue);

#define PBT_RESUME 0x00000002u
#define PBT_TRANSITION 0x00000001u
#define POWER_NOTIFY_ALL 0xFFFFFFFFu

// Registers the queue for power notifications; each resume posts one message. Returns a
// notification handle, or NULL.
HANDLE RequestPowerNotifications(HANDLE queue, DWORD flags);
BOOL StopPowerNotifications(HANDLE notifications);

// ---- Libraries --------------------------------------------------------------------------------
typedef struct ModuleObject* HMODULE;
typedef HMODULE HINSTANCE;
typedef void (*FARPROC)(void);

#define DLL_PROCESS_ATTACH 1u
#define DLL_THREAD_ATTACH 2u
#define DLL_THREAD_DETACH 3u
#define DLL_PROCESS_DETACH 0u

// A library name such as "q30u.dll" or "WINSCARD.DLL" (any case, with or without ".dll" and a
// folder part) maps to the shared library "q30u.so" or "libwinscard.so": looked for in the folders
// of the environment variable CE_LIBRARY_PATH (separated by ':'), then in "drivers" beside the
// platform's library folder, then in that folder itself. A library is loaded once and counted:
// the first load calls its "DllMain" entry, when it has one, with DLL_PROCESS_ATTACH (a FALSE
// answer fails the load with ERROR_DLL_INIT_FAILED); the last FreeLibrary calls it with
// DLL_PROCESS_DETACH. Its code stays mapped for the life of the process. NULL with
// ERROR_MOD_NOT_FOUND when no such library exists.
HMODULE LoadLibrary(LPCWSTR name);
BOOL FreeLibrary(HMODULE module);
// An "extern C" entry of the library itself (not of a library it depends on), by its ASCII name;
// NULL with ERROR_PROC_NOT_FOUND. Ordinals are not supported.
FARPROC GetProcAddress(HMODULE module, LPCWSTR procName);
// No thread notifications are sent on this platform; TRUE for a loaded module.
BOOL DisableThreadLibraryCalls(HMODULE module);

// The process whose call the current thread serves (the caller of a stream entry point); equal to
// GetCurrentProcessId() when the caller runs in this process. Every client of the emulated device
// runs in this process; a test can make a thread's calls come from another (platform_test.h).
DWORD GetCallerVMProcessId(void);

// ---- Wide text --------------------------------------------------------------------------------
size_t wcslen(const WCHAR* text);

#define CP_ACP 0u
// Converts wide text to single-byte text; answers the bytes produced (with the terminator when the
// source length is -1), or with a destination length of 0 the bytes needed. Characters above 0x7F
// become the default character ('?' unless one is given). 0 on failure: ERROR_INSUFFICIENT_BUFFER
// when the result does not fit (nothing is written), ERROR_INVALID_PARAMETER for bad arguments.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR multiByte,
                        int multiByteLength, LPCSTR defaultChar, LPBOOL usedDefaultChar);
