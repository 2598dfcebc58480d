#include "sim/ObexFolderServer.h"

#include <mutex>

// LeakSanitizer's hook, read in the sanitizer build by every program that links the phone's
// applications: the OpenOBEX 1.7 clients of the tests do not free the small body receivers
// the library makes for responses with a body.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libopenobex.so\n";
}

namespace sim {

// What the pipe's writers share with the owner.
struct ObexFolderServer::State {
    explicit State(Folder folder) : Session(std::move(folder)) {}
    obex_folder::FolderSession Session;
    std::mutex Serving;  // one write answered at a time; held while answers are sent
    bool Stopped = false;
    PhoneId Phone{};
    std::size_t Interface = 0;
    std::size_t SeenOpens = 0;
};

ObexFolderServer::ObexFolderServer(PhoneId phone, std::size_t interfaceIndex, Folder folder)
    : Phone(phone), Interface(interfaceIndex), Shared(std::make_shared<State>(std::move(folder))) {
    Shared->Phone = phone;
    Shared->Interface = interfaceIndex;
    Shared->SeenOpens = InterfaceOpens(phone, interfaceIndex);
    std::weak_ptr<State> weak = Shared;
    SetPhoneApplication(phone, interfaceIndex, [weak](const std::vector<BYTE>& written) {
        const std::shared_ptr<State> state = weak.lock();
        if (!state) return;
        std::lock_guard<std::mutex> serving(state->Serving);
        if (state->Stopped) return;
        const std::size_t opens = InterfaceOpens(state->Phone, state->Interface);
        if (opens != state->SeenOpens) {
            state->SeenOpens = opens;
            state->Session.Restart();
        }
        for (std::vector<BYTE>& answer : state->Session.Take(written.data(), written.size())) {
            PhoneSend(state->Phone, state->Interface, std::move(answer));
        }
    });
}

ObexFolderServer::~ObexFolderServer() {
    SetPhoneApplication(Phone, Interface, {});
    std::lock_guard<std::mutex> serving(Shared->Serving);
    Shared->Stopped = true;
}

ObexFolderServer::Folder ObexFolderServer::Files() const {
    return Shared->Session.Files();
}

}  // namespace sim
