// The ordered, numbered list of owned device records, with its arrival, change and removal
// notifications and the mark-and-sweep operations of the scan cycle:
//   MarkAllAbsent; for each device found, RefreshDevice and, when it finds nothing,
//   AddDevice; then RemoveAbsentDevices.
//
// Locking: ListLock (re-entrant) guards the records and the numbering. Every notification
// is sent after the operation has released ListLock, so a handler may call any operation
// of the list. Operations that notify (AddDevice, RefreshDevice, RemoveDevice,
// RemoveAllDevices, RemoveAbsentDevices) must be called without ListLock held, or their
// notifications would run under it. No operation throws.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "devices/Device.h"
#include "platform/win32.h"

class CDeviceList {
public:
    CDeviceList();
    // Deletes every record without reporting it.
    virtual ~CDeviceList();
    CDeviceList(const CDeviceList&) = delete;
    CDeviceList& operator=(const CDeviceList&) = delete;

    // Notifications, on the thread of the reporting operation, without ListLock: arrival and
    // change receive a copy, removal the removed record; the list deletes it when the call
    // returns and ignores the result. A thrown exception is caught here (anything but a code
    // is logged) and does not stop the reports that follow. The base versions do nothing and
    // return E_FAIL.
    virtual HRESULT OnDeviceArrival(CDevice* device);
    virtual HRESULT OnDeviceRemoval(CDevice* device);
    virtual HRESULT OnDeviceChange(CDevice* device);

    // Numbers `device` (a number no record holds), appends it and reports its arrival.
    // True: the list owns the record. False: the device is missing (E_FAIL logged), all 4094
    // numbers are held (E_FAIL logged) or an allocation failed; the list is unchanged and a
    // given device stays with the caller.
    bool AddDevice(CDevice* device);
    // Marks the first record whose Key matches present. A non-empty `name` (up to its first
    // NUL) that differs from the record's Name replaces it and is reported as a change with a
    // copy carrying the new name. True when a record matched and no failure occurred.
    bool RefreshDevice(const DEVICE_DESCRIPTION& description, const WCHAR* name);
    // Gives the first record whose Key matches the other texts and flags of `description`
    // and, when `name` is not null, that name (an empty text included); reports a change with
    // a copy when anything differed. True when a change was reported.
    bool UpdateDevice(const DEVICE_DESCRIPTION& description, const WCHAR* name);
    // Takes out the first record whose Key matches, reports its removal and deletes it. True
    // when a record was removed. Only the Key is read, and only before anything is removed.
    bool RemoveDevice(const DEVICE_DESCRIPTION& description);
    // Takes out every record and reports each removal, in list order.
    void RemoveAllDevices();
    // Clears Present on every record. No notification.
    void MarkAllAbsent();
    // Takes out every record not present and reports each removal, in list order.
    void RemoveAbsentDevices();

    // Look-ups, first match in list order; null when nothing matches. Both are indexed, so
    // their cost does not grow with the list; a listed record's Key and DeviceId are never
    // changed while it is listed. The record stays the
    // list's and is deleted once its removal has been reported: hold ListLock while using it
    // (or, on the thread that alone removes records, use it until its next removing call).
    // Only the low 16 bits of `id` count.
    CDevice* FindDeviceById(DWORD id);
    CDevice* FindDeviceByDescription(const DEVICE_DESCRIPTION& description);
    // Number of records (callers use the low 16 bits).
    DWORD GetDeviceCount();

    // A walk in list order: FirstDevice sets the cursor and returns the first record (null
    // for an empty list); NextDevice advances it and returns the record it stands on, null
    // past the last. The caller holds ListLock from the first call until the last use of a
    // returned record and adds or removes nothing meanwhile (a list that a single thread
    // uses alone, such as the staging list, is walked without it).
    using DeviceCursor = std::size_t;
    CDevice* FirstDevice(DeviceCursor& cursor) noexcept;
    CDevice* NextDevice(DeviceCursor& cursor) noexcept;

    // The list's lock, for the components that work on a list they do not own (walks and
    // look-ups as above).
    CRITICAL_SECTION* Lock() noexcept { return &ListLock; }

protected:
    // Derived classes take it (through CAutoLock) for cursor walks, to use a record returned
    // by a look-up, and to collect descriptions before removing them.
    CRITICAL_SECTION ListLock;

    // The next device number: 0x3001, 0x3002, ... 0x3FFE, then 0x3001 again; never 0x3000
    // or 0x3FFF. Caller holds ListLock. May return a number a record still holds.
    WORD NextDeviceId() noexcept;

private:
    using Notification = HRESULT (CDeviceList::*)(CDevice*);
    // Sends one notification (caller holds no ListLock) and deletes the record afterwards.
    void Report(Notification notification, std::unique_ptr<CDevice> device) noexcept;
    // A number no record holds, drawing at most once per possible number; E_FAIL logged
    // when all are held. Caller holds ListLock.
    WORD UnusedDeviceId();
    // Takes `device` out of both indexes. Caller holds ListLock; never fails.
    void Unindex(const CDevice* device) noexcept;

    std::vector<std::unique_ptr<CDevice>> Devices;  // in order of addition
    // The records of each Key in list order, and the record of each number. Guarded by
    // ListLock like Devices.
    std::unordered_map<std::string, std::vector<CDevice*>> ByKey;
    std::unordered_map<WORD, CDevice*> ById;
    WORD NextId = 1;                                 // 1 ... 4094
};
