#include "streams/ServicePath.h"

#include "module/Failure.h"

std::string ServicePath(const DEVICE_DESCRIPTION& description, DWORD service) {
    switch (service) {
        case 0:
            return description.IdentifiedByQuery ? description.Service0Path : std::string();
        case 1:
        case 2:
            return description.ObexPath.empty() ? description.SecondObexPath : description.ObexPath;
        case 3:
            return description.SyncPath;
        case 4:
            return description.DmPath;
        case 5:
            return description.Service5Path;
        case 128:
            return description.Service128Path;
        default:
            ThrowModuleError(MM_CODE_NO_SERVICE, DetailNone);
    }
}
