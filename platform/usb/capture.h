// The host driver's USB capture: every transfer of the bus written to a pcap file in the Linux
// usbmon format (link type 220, the 64-byte little-endian usbmon header of the kernel's binary
// interface), which Wireshark and tshark decode with their USB and USB CCID dissectors.
//
// The host driver calls four hooks; each costs one atomic load while no capture runs:
//   CaptureDevicePlugged    when a device is plugged: one device number, and the enumeration a
//                           real host makes (GET_DESCRIPTOR device and configuration,
//                           SET_CONFIGURATION), so that a decoder learns the interface classes;
//   CaptureSubmission       when a transfer is handed to the device (OUT data and SETUP included);
//   CaptureCompletion       when a transfer ends: by the device, cut by an unplug, or cancelled
//                           by a close; with the IN data and the USB error.
// Starting and stopping is usb_bus::StartCapture / StopCapture (usb_bus.h).
#pragma once

#include "usb_bus.h"

void CaptureDevicePlugged(const void* device, const usb_bus::DeviceLayout& layout);
// `request` as the model receives it (id, endpoint, direction, length, OUT data, SETUP).
void CaptureSubmission(const void* device, const usb_bus::TransferRequest& request);
// `inData` holds the `length` bytes that went to the host (NULL for OUT).
void CaptureCompletion(usb_bus::TransferId id, const BYTE* inData, DWORD length, DWORD usbError);
