/*
 * Sends each module report two ways, to stdout and to the attach server. The server is built
 * before the host, whose callback publishes to it, and both are locals that outlive Uninitialize,
 * so a report that comes that late still has its targets. The end runs in reverse: server stopped,
 * module uninitialised, reference released.
 */
#include "host/DaemonCommand.h"

#include <cstdio>
#include <mutex>

#include "host/AttachProtocol.h"
#include "host/AttachServer.h"
#include "host/ExitCodes.h"
#include "host/HostEvents.h"
#include "host/Interrupt.h"
#include "host/OpenCommand.h"
#include "host/StartFailure.h"

int RunDaemon(IMediaMM* media, const DaemonRequest& request) {
    // Held for the whole line and its flush, so that reports from different threads do not mix.
    std::mutex printing;
    const auto print = [&printing, &request](const Report& report) {
        std::lock_guard<std::mutex> lock(printing);
        if (request.Json) {
            nlohmann::json line = {{"event", report.Kind}, {"text", report.Text}};
            // A field named event or text would replace the value set above.
            if (report.Fields.is_object()) line.update(report.Fields);
            std::fputs((JsonLine(line) + "\n").c_str(), stdout);
        } else {
            std::fputs((report.Text + "\n").c_str(), stdout);
        }
        std::fflush(stdout);
    };
    CSocketLibrary sockets;
    CAttachServer server(media, [&print](const std::string& line) {
        print({"Attach", line, {{"line", line}}});
    });
    CPrintingHost host([&print, &server](const Report& report) {
        print(report);
        server.Publish(report);
    });
    const HRESULT result = media->Initialize(&host);
    if (FAILED(result)) {
        ReportStartFailure(result);
        media->Release();
        return ExitCodeFor(result);
    }
    // This text stands when the socket library is not ready, because Start is then not called to
    // set another.
    std::string error = "no socket library";
    const CListener::Outcome outcome = sockets.Ready()
                                           ? server.Start(request.Address, request.Port, error)
                                           : CListener::Outcome::Failed;
    int status = ExitOk;
    if (outcome == CListener::Outcome::Listening) {
        print({"AttachListening",
               "attach at " + server.Endpoint() + ": usbmm list --connect " + server.Endpoint() +
                   " (or " + AttachEnvironment + "=" + server.Endpoint() + ")",
               {{"endpoint", server.Endpoint()}, {"port", server.Port()}}});
        (void)WaitForInterrupt(request.Seconds);
    } else {
        status = ReportListenFailure(outcome, request.Address, request.Port, error);
    }
    // A failed listen comes through here too, so the module is uninitialised on that path as well.
    server.Stop();
    print({"Uninitialize", "Uninitialize: " + ResultName(media->Uninitialize()), nullptr});
    media->Release();
    return status;
}
