// The instances of the driver: one per activated reader slot, each the ReaderContext at the start
// of the slot's instance block. The process-wide table of the instances that exist, and their
// creation and destruction.
#pragma once

#include "instance_record.h"

// The table holds at most this many instances at once.
const DWORD MAX_INSTANCES = 16;
// Room for the device name of the active key ("SCR1:"), terminator included.
const DWORD DEVICE_NAME_LENGTH = 16;

// ---- Instance table (instances.cpp) -----------------------------------------------------------
// The table's lock exists from the library's load to its release (library_entry.cpp).
void InstanceTableInitialize(void);
void InstanceTableDelete(void);
// The first empty entry takes the instance; FALSE when the table is full.
BOOL AddInstance(ReaderContext* instance);
// Empties the entry that holds the instance; FALSE when none does.
BOOL RemoveInstance(ReaderContext* instance);
// The instance a handle names, with its busyCount raised, or none. The handle is only compared
// with the table's entries, never followed.
ReaderContext* AcquireInstance(DWORD_PTR handle);
void ReleaseInstance(ReaderContext* instance);

// ---- Creation and destruction (instance_lifecycle.cpp) ------------------------------------------
// Set by the attach just before it activates a slot whose instance must not power the card off;
// cleared by every SCR_Init.
extern LONG skipInitialPowerOff;

// clientInfo and deviceName keep their values for what cannot be read.
void ReadActiveKey(LPCWSTR activeKey, InstanceBlock** clientInfo, WCHAR deviceName[DEVICE_NAME_LENGTH]);
// Sets up the instance of the block named by the active key; none when that fails.
ReaderContext* CreateInstance(LPCWSTR activeKey);
// Undoes CreateInstance once no call is in progress on the instance. The block itself stays.
void DestroyInstance(ReaderContext* instance);
// Stops the instance's card-tracking thread, if it has one, and waits until it has ended.
void StopCardTracking(ReaderContext* instance);

// ---- What the instance takes from its slot (reader_capabilities.cpp) -----------------------------
void SetVendorAttributes(ReaderContext* instance);
void SetReaderCapabilities(ReaderContext* instance);
