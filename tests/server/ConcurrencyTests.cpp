// Server mode while the device list changes under it: phones arrive, talk and leave while
// other host threads start and stop server mode and read the device list. ServerLock is always
// taken before ListLock; ThreadSanitizer reports any path that takes them the other way round,
// and any unordered access, in the tsan build.
#include <atomic>
#include <set>
#include <thread>

#include "tests/server/ServerTestSupport.h"

namespace server_test {
namespace {

using Concurrency = ServerTest;

TEST_F(Concurrency, ArrivalsRemovalsStartAndStopServerRunTogether) {
    // A phone that leaves between the walk and the opening of its channel, or while it is
    // probed for its name.
    ExpectLog(stream_test::LogPair(OpenFailed, 2001));
    ExpectLog(stream_test::LogPair(E_FAIL, 900));
    Start();
    StreamHost events;
    Sink.OnIncoming = [&](DWORD, IDataStreamMM* stream) { (void)stream->Advise(&events); };

    std::atomic<bool> done{false};
    std::mutex resultsMutex;
    std::set<HRESULT> startResults;
    std::set<HRESULT> stopResults;
    constexpr int Rounds = 24;
    // Each phone is listed, listens (made by whichever host thread comes first), talks once
    // and leaves while the other threads go on.
    std::thread phones([&] {
        for (int round = 0; round < Rounds; ++round) {
            const std::size_t before = Host.Events().size();
            const sim::PhoneId phone =
                sim::PlugPhone(ServerPhone(static_cast<WORD>(0x0200 + round % 3)));
            EXPECT_TRUE(Host.WaitForEvents(before + 1));
            const HRESULT started = Server->StartServer(3, &Sink);
            {
                std::lock_guard<std::mutex> lock(resultsMutex);
                startResults.insert(started);
            }
            // The phone speaks once a listening stream reads. What it sends while the other
            // threads have stopped server mode meets no open file and is lost, as on the bus;
            // the phone then tries again.
            bool handed = false;
            for (int attempt = 0; attempt < 100 && !handed; ++attempt) {
                if (!sim::WaitPendingRequests(phone, ClientIndex, sim::RequestKind::Read, 1,
                                              10000)) {
                    break;
                }
                sim::PhoneSend(phone, ClientIndex, Obex(0x80, 4));
                handed = Sink.WaitIncoming(static_cast<std::size_t>(round + 1),
                                           std::chrono::milliseconds(200));
            }
            EXPECT_TRUE(handed);
            sim::UnplugPhone(phone);
        }
        done = true;
    });
    auto repeat = [&](auto call, std::set<HRESULT>& results) {
        return std::thread([&, call] {
            while (!done) {
                const HRESULT result = call();
                std::lock_guard<std::mutex> lock(resultsMutex);
                results.insert(result);
            }
        });
    };
    std::thread starter = repeat([&] { return Server->StartServer(3, &Sink); }, startResults);
    std::thread stopper = repeat([&] { return Server->StopServer(3); }, stopResults);
    std::set<HRESULT> listResults;
    std::thread reader = repeat(
        [&] {
            MM_DEVICE_LIST list{};
            const HRESULT result = Object->Media->GetDeviceList(&list);
            for (LONG i = 0; i < list.EntryCount; ++i) {
                SysFreeString(list.Entries[i].Name);
                SysFreeString(list.Entries[i].Identifier);
            }
            CoTaskMemFree(list.Entries);
            return result;
        },
        listResults);
    for (std::thread* thread : {&phones, &starter, &stopper, &reader}) thread->join();

    for (HRESULT result : startResults) {
        EXPECT_TRUE(result == S_OK || result == OpenFailed) << std::hex << result;
    }
    EXPECT_EQ(stopResults, std::set<HRESULT>{S_OK});
    EXPECT_EQ(Sink.Taken().size(), static_cast<std::size_t>(Rounds)) << "one hand-over per phone";
    EXPECT_EQ(listResults, std::set<HRESULT>{S_OK});

    // Once every phone has left the list, one stop releases whatever is left.
    ASSERT_TRUE(WaitUntil([&] {
        MM_DEVICE_LIST list{};
        if (FAILED(Object->Media->GetDeviceList(&list))) return false;
        CoTaskMemFree(list.Entries);
        return list.EntryCount == 0;
    }));
    ASSERT_EQ(Server->StopServer(3), S_OK);
    EXPECT_TRUE(WaitUntil([&] { return Sink.ReferenceCount() == 0; }));
    ASSERT_EQ(Object->Media->Uninitialize(), S_OK);
    EXPECT_TRUE(WaitUntil([&] { return events.ReferenceCount() == 0; }));
    EXPECT_EQ(events.CallsWithoutReference(), 0);
}

}  // namespace
}  // namespace server_test
