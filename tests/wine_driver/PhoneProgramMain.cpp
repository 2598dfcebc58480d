// wine_driver_phone NUMBER [--obex]: a phone program of its own process, for the scenario in
// which one dies and for the bridge with a stock OBEX client. Plugs phone NUMBER (services 2
// and 3, echoing; with --obex its first interface serves a folder holding readme.txt over
// OBEX instead), says "plugged" on stdout and serves until it is ended from outside.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/wine_driver/PhoneProgram.h"

int main(int argc, char** argv) {
    const bool obex = argc == 3 && std::string(argv[2]) == "--obex";
    if (argc != 2 && !obex) {
        std::fprintf(stderr, "usage: wine_driver_phone NUMBER [--obex]\n");
        return 2;
    }
    const DWORD number = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
    Phone phone;
    phone.Product = static_cast<WORD>(0x0200 + number);
    phone.Serial = "ALONE" + std::to_string(number);
    phone.Prefix = "6&" + phone.Serial + "&0";
    const char* services[] = {"OBEX File Transfer", "SYNCML-SYNC"};
    for (BYTE i = 0; i < 2; ++i) {
        PhoneInterface face;
        face.Number = i;
        face.ServiceName = services[i];
        face.Echo = true;
        phone.Interfaces.push_back(face);
    }
    if (obex) {
        const std::string readme = "hello from the phone\n";
        phone.Interfaces[0].Echo = false;
        phone.Interfaces[0].Obex = std::make_shared<obex_folder::FolderSession>(
            obex_folder::FolderSession::Folder{{"readme.txt", Bytes(readme.begin(), readme.end())}});
    }
    CPhoneProgram program;
    if (!program.Ready()) return 1;
    const DWORD plugged = program.Plug(number, phone);
    if (plugged != 0) {
        std::fprintf(stderr, "plug failed: %lu\n", plugged);
        return 1;
    }
    std::printf("plugged\n");
    std::fflush(stdout);
    Sleep(INFINITE);
    return 0;
}
