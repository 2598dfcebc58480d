#include "host/SnapshotCommand.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "host/Formatting.h"
#include "platform/PhoneDriver.h"
#include "snapshot/Anonymizer.h"
#include "snapshot/Recorder.h"
#include "snapshot/SnapshotFile.h"

namespace {

using snapshot::PhoneInterface;
using snapshot::RequestAnswer;

std::string Utf16ForScreen(const std::vector<BYTE>& bytes) {
    std::string text;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const unsigned unit = bytes[i] | (bytes[i + 1] << 8);
        text.push_back(unit >= 0x20 && unit < 0x7F ? static_cast<char>(unit) : '?');
    }
    return text;
}

std::string AnswerForScreen(const std::optional<RequestAnswer>& answer, bool named) {
    if (!answer) return "-";
    switch (answer->What) {
        case RequestAnswer::Outcome::Completed:
            if (!named) {
                DWORD value = 0;
                std::memcpy(&value, answer->Bytes.data(), sizeof value);
                return std::to_string(value);
            }
            return "\"" + Utf16ForScreen(answer->Bytes) + "\"";
        case RequestAnswer::Outcome::Failed:
            return "failed (error " + std::to_string(answer->Error) + ")";
        case RequestAnswer::Outcome::Pending:
            return "no answer within the limit";
    }
    return "-";
}

void PrintRecorded(const snapshot::Snapshot& recorded, const char* file) {
    std::size_t inUse = 0;
    for (const PhoneInterface& entry : recorded.Interfaces) {
        std::printf("interface %s\n", entry.Path.c_str());
        std::printf("  node %s, parent %s\n", entry.InstanceId.c_str(),
                    entry.Parent.empty() ? "not found" : entry.Parent.c_str());
        if (entry.InterfaceClass != GUID_PHONE_INTERFACE) continue;
        if (entry.Open == PhoneInterface::Access::InUse) {
            ++inUse;
            std::printf("  in use: not asked\n");
        } else if (entry.Open == PhoneInterface::Access::Failed) {
            std::printf("  cannot be opened (error %u)\n", static_cast<unsigned>(entry.OpenError));
        } else {
            std::printf("  service name %s, flag %s, device name %s\n",
                        AnswerForScreen(entry.ServiceName, true).c_str(),
                        AnswerForScreen(entry.InterfaceFlag, false).c_str(),
                        AnswerForScreen(entry.DeviceInfo, true).c_str());
        }
    }
    std::printf("recorded %zu interface(s) (%zu in use), %zu parent(s), %zu node(s), "
                "%zu configuration(s)%s into %s\n",
                recorded.Interfaces.size(), inUse, recorded.Parents.size(), recorded.Nodes.size(),
                recorded.Configurations.size(), recorded.Anonymized ? ", anonymized," : "", file);
}

}  // namespace

int RunSnapshot(const char* file, bool anonymize, bool overwrite) {
    if (!overwrite) {
        if (std::FILE* existing = std::fopen(file, "rb")) {
            std::fclose(existing);
            std::fprintf(stderr, "snapshot: %s is there already; give --force to replace it\n",
                         file);
            return 1;
        }
    }
    try {
        snapshot::Snapshot recorded = snapshot::RecordMachine();
        if (anonymize) snapshot::Anonymize(recorded);
        snapshot::SaveSnapshot(recorded, file);
        PrintRecorded(recorded, file);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "snapshot failed: %s\n", error.what());
        return 1;
    }
}

#ifndef _WIN32

#include "host/HostEvents.h"
#include "module/Exports.h"
#include "platform/TavTools.h"
#include "sim/Replay.h"
#include "snapshot/ExpectedReports.h"

int RunReplayDemo(const char* file) {
    std::size_t expected = 0;
    try {
        const snapshot::Snapshot recorded = snapshot::LoadSnapshot(file);
        expected = snapshot::ExpectedReports(recorded);
        BSTR base = TavGetRegistryBase();
        const std::string registryBase = NarrowText(base);
        SysFreeString(base);
        const sim::Replayed replayed = sim::Replay(recorded, registryBase);
        std::printf("-- replayed %s: %zu phone(s), %zu other node(s), %zu configuration(s)\n",
                    file, replayed.Phones.size(), replayed.Devices.size(),
                    recorded.Configurations.size());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "replay failed: %s\n", error.what());
        return 1;
    }
    IUnknown* unknown = nullptr;
    if (FAILED(TavLoadModule(0, &unknown))) return 1;
    IMediaMM* media = nullptr;
    unknown->QueryInterface(IID_IMediaMM, reinterpret_cast<void**>(&media));
    unknown->Release();
    CPrintingHost host;
    const HRESULT initialized = media->Initialize(&host);
    std::printf("Initialize: 0x%08X\n", static_cast<unsigned>(initialized));
    if (SUCCEEDED(initialized)) {
        // The reports of the first pass and of the hardware-identifier scan after its settle
        // delay; a machine whose phones do not all answer costs the whole limit.
        constexpr DWORD ReportLimitMs = 20000;
        if (!host.WaitForEvents(static_cast<unsigned>(expected), ReportLimitMs)) {
            std::printf("-- fewer than the %zu device report(s) expected came within %u s\n",
                        expected, static_cast<unsigned>(ReportLimitMs / 1000));
        }
        PrintDeviceList(media);
        std::printf("Uninitialize: 0x%08X\n", static_cast<unsigned>(media->Uninitialize()));
    }
    media->Release();
    return SUCCEEDED(initialized) ? 0 : 1;
}

#endif
