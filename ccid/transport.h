// The CCID transport of one reader slot: the commands the driver sends to the reader, each framed
// as a CCID bulk message, and the answers gathered from the bulk-in pipe, checked and turned into
// NTSTATUS values.
//
// Every command carries a bSeq of its own: the slot's sequence moves on with each command sent,
// whatever becomes of it. The answer must carry the command's bSeq and the slot's bSlot. A whole
// message with another bSeq is a late answer to an earlier command the driver gave up (a failed,
// stalled or cut-short read), and one with another bSlot is not this slot's: the transport reads
// past a few of them to the real answer rather than take them for it. An answer that asks for more
// time (bmCommandStatus 2) is an interim answer: the transport keeps reading until the final answer
// to the same command arrives.
//
// The slots of one device share its bulk pipes. A command and all of its answers form one
// exchange on the device: CcidSendXfrBlock and CcidSendEscape open it and leave it open, and the
// receive that follows on the same thread closes it. Every successful send must therefore be
// followed by its receive; a failed send closes the exchange itself.
#pragma once

#include "reader_context.h"
#include "slot.h"

// bmICCStatus of RDR_to_PC_SlotStatus, as CcidGetSlotStatus hands it back.
const UCHAR CCID_ICC_ACTIVE = 0;    // a card is present and active
const UCHAR CCID_ICC_INACTIVE = 1;  // a card is present and inactive
const UCHAR CCID_ICC_ABSENT = 2;    // no card present

// ---- Commands ------------------------------------------------------------------------------------
// A cold power-on (warm FALSE) first powers the card off and pauses. atrLength: room in atr on
// entry, the ATR length on success.
NTSTATUS CcidPowerOn(CcidSlot* slot, BOOL warm, PUCHAR atr, DWORD* atrLength);
NTSTATUS CcidPowerOff(CcidSlot* slot);
// iccStatus: bmICCStatus of the answer (0 active, 1 inactive, 2 no card), only on success.
NTSTATUS CcidGetSlotStatus(CcidSlot* slot, UCHAR* iccStatus);
// Sends one PC_to_RDR_XfrBlock; data may be NULL when length is 0.
NTSTATUS CcidSendXfrBlock(CcidSlot* slot, const UCHAR* data, DWORD length, USHORT levelParameter);
// Receives one RDR_to_PC_DataBlock. length: payload room on entry, payload length on success.
// data and chainParameter may be NULL. On failure nothing is written.
NTSTATUS CcidReceiveDataBlock(CcidSlot* slot, PUCHAR data, DWORD* length, UCHAR* chainParameter);
// Loads the card parameters of the context's activeProtocol (T=0 or T=1) into the reader.
NTSTATUS CcidSetParameters(ReaderContext* reader);
NTSTATUS CcidSendEscape(CcidSlot* slot, const UCHAR* data, DWORD length);
NTSTATUS CcidReceiveEscape(CcidSlot* slot, PUCHAR data, DWORD* length);

// ---- Messages ------------------------------------------------------------------------------------
// Writes one whole message in pieces of at most 64 bytes.
NTSTATUS CcidWriteMessage(CcidSlot* slot, const BYTE* bytes, DWORD length);
// Reads one whole message. length: room in buffer (header included) on entry, bytes received on
// return (also when the message did not fit: STATUS_BUFFER_TOO_SMALL after reading it to its end).
NTSTATUS CcidReadMessage(CcidSlot* slot, BYTE* buffer, DWORD* length);
// Checks type, bSlot and bSeq of a received message and decodes its status.
NTSTATUS CcidCheckResponse(const CcidSlot* slot, const BYTE* message, DWORD length, BYTE expectedType);

// ---- Bulk transfers --------------------------------------------------------------------------------
NTSTATUS CcidBulkOut(CcidSlot* slot, const BYTE* bytes, DWORD length, DWORD* transferred);
NTSTATUS CcidBulkIn(CcidSlot* slot, BYTE* buffer, DWORD length, DWORD* transferred);
// Completion routine of a bulk-in transfer; its parameter is the CcidSlot.
DWORD CcidBulkInComplete(LPVOID parameter);
