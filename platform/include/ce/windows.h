// Windows CE 7 kernel services as the driver and the tool see them: the CE types, TEXT(),
// critical sections, events, waits, threads, interlocked counters, the local heap, the thread's
// last-error value, libraries, wide text and the stream-device client calls. Message queues
// (msgqueue.h), power notifications (pm.h) and the caller's process (pkfuncs.h) have headers of
// their own, as in the CE SDK.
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


// ---- Wide text --------------------------------------------------------------------------------
size_t wcslen(const WCHAR* text);

#define CP_ACP 0u
// Converts wide text to single-byte text; answers the bytes produced (with the terminator when the
// source length is -1), or with a destination length of 0 the bytes needed. Characters above 0x7F
// become the default character ('?' unless one is given). 0 on failure: ERROR_INSUFFICIENT_BUFFER
// when the result does not fit (nothing is written), ERROR_INVALID_PARAMETER for bad arguments.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR multiByte,
                        int multiByteLength, LPCSTR defaultChar, LPBOOL usedDefaultChar);

// ---- Clients of a stream device --------------------------------------------------------------
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u

// Opens "SCRn:" (the device's Open entry runs); INVALID_HANDLE_VALUE with the last error set when
// there is no such device (ERROR_FILE_NOT_FOUND) or Open answers 0 (the error Open set).
// CloseHandle of the handle runs the Close entry and answers what it answers.
HANDLE CreateFile(LPCWSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security, DWORD creation,
                  DWORD flags, HANDLE templateFile);
// Runs the device's IOControl entry: its answer, with the last-error value it set.
// ERROR_INVALID_HANDLE for a handle that CreateFile did not give.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD inputLength, LPVOID output,
                     DWORD outputLength, LPDWORD bytesReturned, LPVOID overlapped);
