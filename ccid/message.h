// The USB CCID bulk message format: the 10-byte header, the message types the driver sends and
// expects, the status byte of an answer, and the sizes and limits of the bulk transport.
#pragma once

#include <windows.h>
#include <usbdi.h>

#include "byte_order.h"

// ---- Header: 10 bytes, multi-byte fields little-endian -------------------------------------------
const DWORD CCID_HEADER_SIZE = 10;
const DWORD CCID_OFFSET_MESSAGE_TYPE = 0;
const DWORD CCID_OFFSET_LENGTH = 1;  // dwLength: payload bytes after the header
const DWORD CCID_OFFSET_SLOT = 5;
const DWORD CCID_OFFSET_SEQUENCE = 6;
const DWORD CCID_OFFSET_STATUS = 7;           // bStatus of an answer
const DWORD CCID_OFFSET_ERROR = 8;            // bError of an answer
const DWORD CCID_OFFSET_CHAIN_PARAMETER = 9;  // bChainParameter of RDR_to_PC_DataBlock
const DWORD CCID_OFFSET_POWER_SELECT = 7;     // PC_to_RDR_IccPowerOn
const DWORD CCID_OFFSET_BWI = 7;              // PC_to_RDR_XfrBlock
const DWORD CCID_OFFSET_LEVEL_PARAMETER = 8;  // PC_to_RDR_XfrBlock, 16 bits
const DWORD CCID_OFFSET_PROTOCOL_NUMBER = 7;  // PC_to_RDR_SetParameters

// ---- Message types ----------------------------------------------------------------------------
const BYTE PC_TO_RDR_SET_PARAMETERS = 0x61;
const BYTE PC_TO_RDR_ICC_POWER_ON = 0x62;
const BYTE PC_TO_RDR_ICC_POWER_OFF = 0x63;
const BYTE PC_TO_RDR_GET_SLOT_STATUS = 0x65;
const BYTE PC_TO_RDR_ESCAPE = 0x6B;
const BYTE PC_TO_RDR_XFR_BLOCK = 0x6F;
const BYTE RDR_TO_PC_DATA_BLOCK = 0x80;
const BYTE RDR_TO_PC_SLOT_STATUS = 0x81;
const BYTE RDR_TO_PC_PARAMETERS = 0x82;
const BYTE RDR_TO_PC_ESCAPE = 0x83;

// ---- bStatus of an answer ------------------------------------------------------------------------
const BYTE CCID_COMMAND_STATUS_SHIFT = 6;  // bits 7-6: bmCommandStatus
const BYTE CCID_COMMAND_PROCESSED = 0;
const BYTE CCID_COMMAND_FAILED = 1;
const BYTE CCID_COMMAND_TIME_EXTENSION = 2;
const BYTE CCID_ICC_STATUS_MASK = 0x03;  // bits 1-0: bmICCStatus (values in transport.h)
const BYTE CCID_ERROR_ICC_MUTE = 0xFE;

// ---- PC_to_RDR_SetParameters bProtocolNum ----------------------------------------------------------
const BYTE CCID_PROTOCOL_T0 = 0;
const BYTE CCID_PROTOCOL_T1 = 1;

// ---- Bulk transport ------------------------------------------------------------------------------
const DWORD CCID_PIECE_SIZE = 64;             // largest bulk transfer in either direction
const DWORD CCID_BULK_IN_TIMEOUT_MS = 10000;  // longest wait for one bulk-in transfer
const DWORD CCID_COLD_START_PAUSE_MS = 100;   // between power off and power on
// Bulk-in and interrupt-in transfers alike: from the reader, short transfers allowed.
const DWORD CCID_IN_TRANSFER_FLAGS = USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK;
const DWORD CCID_BULK_OUT_FLAGS = USB_OUT_TRANSFER;
// A reader may send empty transfers (for example a zero-length packet after a message that fills
// whole packets), but a run of this many in a row is a reader that sends nothing.
const DWORD CCID_MAX_EMPTY_TRANSFERS = 16;
// Time extensions that one command may receive before the driver gives up on its final answer.
const DWORD CCID_MAX_TIME_EXTENSIONS = 1000;
// Whole messages read past while waiting for an answer because they belong to an earlier command
// (another bSeq) or to another slot, before the exchange is given up.
const DWORD CCID_MAX_STALE_ANSWERS = 4;
