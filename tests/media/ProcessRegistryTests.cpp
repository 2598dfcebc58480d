// The process-wide walks: every connection hears that a media stopped, also when one leaves
// the registry during the walk.
#include "tests/media/MediaTestSupport.h"

#include "streams/Registries.h"

namespace media_test {
namespace {

// A connection stand-in that records the stop and may drop itself or another one then, as
// a connection does when its host lets go of the last reference inside the loss report: it
// leaves the registry at once and goes when the last hold on it goes.
class CFakeConnection : public CMediaListener {
public:
    explicit CFakeConnection(std::vector<CFakeConnection*>* stopped) : Stopped(stopped) {
        ConnectionRegistry.Add(this);
    }
    ~CFakeConnection() override { ConnectionRegistry.Remove(this); }
    bool TryHold() override {
        ++Holds;
        return true;
    }
    void LeaveHold() override {
        if (--Holds == 0) delete this;
    }
    void Drop() {
        ConnectionRegistry.Remove(this);
        LeaveHold();
    }
    HRESULT OnMediaStopped() override {
        Stopped->push_back(this);
        if (Victim != nullptr) Victim->Drop();
        if (DeleteSelf) Drop();
        return S_OK;
    }
    int Holds = 1;
    std::vector<CFakeConnection*>* Stopped;
    CFakeConnection* Victim = nullptr;
    bool DeleteSelf = false;
};

TEST(ProcessRegistries, EveryConnectionHearsTheStopEvenWhenOneLeavesDuringTheWalk) {
    std::vector<CFakeConnection*> stopped;
    auto* first = new CFakeConnection(&stopped);
    auto* second = new CFakeConnection(&stopped);
    auto* third = new CFakeConnection(&stopped);
    second->DeleteSelf = true;
    EXPECT_EQ(CloseAllConnections(), S_OK);
    EXPECT_EQ(stopped.size(), 3u);
    EXPECT_FALSE(ConnectionRegistry.Contains(second));
    first->Drop();
    third->Drop();
}

TEST(ProcessRegistries, AConnectionRemovedBeforeItsTurnIsSkipped) {
    std::vector<CFakeConnection*> stopped;
    auto* a = new CFakeConnection(&stopped);
    auto* b = new CFakeConnection(&stopped);
    // Whichever comes first in address order destroys the other.
    CFakeConnection* walkedFirst = a < b ? a : b;
    CFakeConnection* walkedSecond = a < b ? b : a;
    walkedFirst->Victim = walkedSecond;
    EXPECT_EQ(CloseAllConnections(), S_OK);
    EXPECT_EQ(stopped, std::vector<CFakeConnection*>{walkedFirst});
    walkedFirst->Drop();
}

TEST(ProcessRegistries, GuardFailingPointersAreRefused) {
    EXPECT_FALSE(ConnectionRegistry.Add(nullptr));
    EXPECT_FALSE(ConnectionRegistry.Add(reinterpret_cast<CMediaListener*>(0x20)));
    EXPECT_FALSE(ConnectionRegistry.Remove(nullptr));
}

}  // namespace
}  // namespace media_test
