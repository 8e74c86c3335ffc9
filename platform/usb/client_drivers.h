// The host driver's side of USB client drivers: installation and the attach work. The bus calls
// these hooks when a device is plugged and unplugged.
#pragma once

#include "usbdi.h"

// After a device is plugged: queues the offer of the device to the registered client drivers,
// which runs on the host driver's attach thread.
void OfferDeviceToClients(USB_HANDLE device);
// At the start of an unplug: no attach work for the device begins any more, and the work already
// running or queued for it has ended when this returns.
void SettleDeviceAttach(USB_HANDLE device);
// After the notification routines of an unplugged device have run: releases the client
// libraries loaded for it.
void ReleaseDeviceClients(USB_HANDLE device);
// After a client driver was installed: queues a new offer of every plugged device.
void OfferPluggedDevicesToClients();
