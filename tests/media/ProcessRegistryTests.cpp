// The process-wide walks: every connection hears that a media stopped, also when one leaves
// the registry during the walk.
#include "tests/media/MediaTestSupport.h"

#include "media/MediaListener.h"
#include "media/ProcessRegistries.h"

namespace media_test {
namespace {

// A connection stand-in that records the stop and may destroy itself or another one then,
// as a connection does when its host drops the last reference inside the loss report.
class CFakeConnection : public CMediaListener {
public:
    explicit CFakeConnection(std::vector<CFakeConnection*>* stopped) : Stopped(stopped) {
        ConnectionRegistry.Add(this);
    }
    ~CFakeConnection() override { ConnectionRegistry.Remove(this); }
    HRESULT OnMediaStopped() override {
        Stopped->push_back(this);
        if (Victim != nullptr) delete Victim;
        if (DeleteSelf) delete this;
        return S_OK;
    }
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
    delete first;
    delete third;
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
    delete walkedFirst;
}

TEST(ProcessRegistries, GuardFailingPointersAreRefused) {
    EXPECT_FALSE(ConnectionRegistry.Add(nullptr));
    EXPECT_FALSE(ConnectionRegistry.Add(reinterpret_cast<CMediaListener*>(0x20)));
    EXPECT_FALSE(ConnectionRegistry.Remove(nullptr));
}

}  // namespace
}  // namespace media_test
