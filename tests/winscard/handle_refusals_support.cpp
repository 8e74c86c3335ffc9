/*
 * Brings a card handle into each state in which a call must refuse it, and compares the call's
 * result with the given table. Each block plugs a reader of its own and unplugs it before the next
 * block starts, so one reader is present at a time.
 */
#include "handle_refusals.h"

void HandleRefusalTest::RemoveCard(SimCcidReader& reader, SCARDCONTEXT context) {
    reader.RemoveCard(0);
    // A timeout of 0 reports the present state at once, so the waiting is done by repeating the
    // question until the reader shows as empty.
    EXPECT_TRUE(Eventually([&] {
        return (WaitForReader(context, kQ30uName, SCARD_STATE_UNAWARE, 0).eventState & SCARD_STATE_EMPTY) != 0;
    }));
}

void HandleRefusalTest::ExpectRefusals(const char* what, const HandleCall& call, const HandleRefusals& expected) {
    SCOPED_TRACE(what);
    constexpr SCARDHANDLE kNeverGiven = 0x7FFF1234;
    EXPECT_EQ(call(kNeverGiven), expected.unknownHandle) << "unknown handle";
    {
        SimCcidReader& reader = PlugReader(std::make_shared<SimIsoCard>());
        const SCARDCONTEXT context = Establish();
        const SCARDHANDLE card = Connect(context);
        Release(context);
        EXPECT_EQ(call(card), expected.releasedContext) << "released context";
        Unplug(reader);
    }
    {
        SimCcidReader& reader = PlugReader(std::make_shared<SimIsoCard>());
        const SCARDCONTEXT context = Establish();
        const SCARDHANDLE card = Connect(context);
        RemoveCard(reader, context);
        EXPECT_EQ(call(card), expected.cardRemoved) << "card removed meanwhile";
        // The handle outlives its card and still has to be disconnected, which must succeed.
        EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
        Release(context);
        Unplug(reader);
    }
    {
        SimCcidReader& reader = PlugReader(std::make_shared<SimIsoCard>());
        const SCARDCONTEXT context = Establish();
        const SCARDHANDLE card = Connect(context);
        Unplug(reader);
        EXPECT_EQ(call(card), expected.readerUnplugged) << "reader unplugged meanwhile";
        EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
        Release(context);
    }
}
