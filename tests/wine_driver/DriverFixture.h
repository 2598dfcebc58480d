// The fixture of the driver stage's scenarios: a phone program on the phone bus and the module
// DLL loaded by a small host, in this process. A phone left plugged by a failed test is
// unplugged when the phone program ends.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/PhoneDriver.h"
#include "tests/wine_driver/MediaHost.h"
#include "tests/wine_driver/PhoneProgram.h"

// Limits of real time: the module's first scan, a pass after a node change (the module waits
// 5 s for the node changes to settle before it scans hardware identifiers) and stream events.
inline constexpr DWORD ArrivalLimitMs = 15000;
inline constexpr DWORD StreamLimitMs = 10000;

// A phone with one interface per service name, all of the main class, in this order.
inline Phone NamedPhone(std::vector<std::string> services, WORD product = 0x00AB) {
    Phone phone;
    phone.Product = product;
    BYTE number = 0;
    for (const std::string& service : services) {
        PhoneInterface face;
        face.Number = number++;
        face.ServiceName = service;
        face.Echo = true;
        phone.Interfaces.push_back(face);
    }
    return phone;
}

class DriverStage : public ::testing::Test {
protected:
    void SetUp() override {
        Phones = std::make_unique<CPhoneProgram>();
        ASSERT_TRUE(Phones->Ready());
        Host = std::make_unique<CMediaHost>();
        ASSERT_NE(Host->Media(), nullptr);
    }
    void TearDown() override {
        Host.reset();
        Phones.reset();
    }

    // Plugs and waits for the arrival that follows the `arrivalsBefore` ones.
    HostEvent PlugAndWait(DWORD number, const Phone& phone) {
        const size_t before = Host->CountOf(HostEvent::Arrived);
        EXPECT_EQ(Phones->Plug(number, phone), 0u);
        HostEvent arrived{};
        EXPECT_TRUE(Host->WaitEvent(HostEvent::Arrived, before, ArrivalLimitMs, &arrived))
            << "no arrival for phone " << number;
        return arrived;
    }
    // Unplugs and waits for the removal and for the PnP manager to be done with the nodes.
    HostEvent UnplugAndWait(DWORD number, unsigned nodes) {
        const size_t before = Host->CountOf(HostEvent::Removed);
        EXPECT_EQ(Phones->Unplug(number), 0u);
        HostEvent removed{};
        EXPECT_TRUE(Host->WaitEvent(HostEvent::Removed, before, ArrivalLimitMs, &removed))
            << "no removal for phone " << number;
        WaitNodesRemoved(number, nodes);
        return removed;
    }
    void WaitNodesRemoved(DWORD number, unsigned nodes) {
        EXPECT_TRUE(Phones->WaitUntil([&] { return Phones->RemovedNodes(number) == nodes; },
                                      ArrivalLimitMs))
            << Phones->RemovedNodes(number) << " of " << nodes << " nodes of phone " << number
            << " removed";
    }

    std::unique_ptr<CPhoneProgram> Phones;
    std::unique_ptr<CMediaHost> Host;
};
