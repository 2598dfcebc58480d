// wine_driver_phone NUMBER: a phone program of its own process, for the scenario in which one
// dies. Plugs phone NUMBER (services 2 and 3, echoing), says "plugged" on stdout and serves
// until it is ended from outside; a clean end unplugs the phone.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/wine_driver/PhoneProgram.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: wine_driver_phone NUMBER\n");
        return 2;
    }
    const DWORD number = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
    Phone phone;
    phone.Product = static_cast<WORD>(0x0200 + number);
    phone.Serial = "DYING" + std::to_string(number);
    phone.Prefix = "6&" + phone.Serial + "&0";
    const char* services[] = {"OBEX File Transfer", "SYNCML-SYNC"};
    for (BYTE i = 0; i < 2; ++i) {
        PhoneInterface face;
        face.Number = i;
        face.ServiceName = services[i];
        face.Echo = true;
        phone.Interfaces.push_back(face);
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
