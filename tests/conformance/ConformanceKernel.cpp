// Kernel semantics the module relies on: handles, events, waits, threads, critical sections,
// the last error, pointer checks and ANSI text conversion. Success must leave a poisoned last
// error untouched; failure must set the documented code.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32.h"
#ifndef _WIN32
#include "sim/Machine.h"
#endif

namespace {

constexpr DWORD Poison = 0xDEADBEEFu;
// WAIT_TIMEOUT as a DWORD (the system headers make it a signed constant).
constexpr DWORD TimedOut = WAIT_TIMEOUT;

// Closes its handle at scope end; null means nothing is held.
class ScopedHandle {
public:
    explicit ScopedHandle(HANDLE handle = nullptr) : Value(handle) {}
    ~ScopedHandle() {
        if (Value != nullptr) {
            CloseHandle(Value);
        }
    }
    ScopedHandle(ScopedHandle&& other) noexcept : Value(other.release()) {}
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    HANDLE get() const { return Value; }
    HANDLE release() {
        HANDLE value = Value;
        Value = nullptr;
        return value;
    }

private:
    HANDLE Value;
};

HANDLE NewEvent(bool manualReset, bool signaled) {
    HANDLE event = CreateEventA(nullptr, manualReset, signaled, nullptr);
    EXPECT_NE(event, nullptr);
    return event;
}

// Other threads of the process (the system's own among them) may take a handle at any time,
// and a value just closed is the next one given out. Slots opened before a value and freed
// after it are given out first, so the closed value stays closed while a test looks at it.
class SpareSlots {
public:
    SpareSlots() {
        for (HANDLE& slot : Slots) slot = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~SpareSlots() { Free(); }
    SpareSlots(const SpareSlots&) = delete;
    SpareSlots& operator=(const SpareSlots&) = delete;
    void Free() {
        for (HANDLE& slot : Slots) {
            if (slot != nullptr) CloseHandle(slot);
            slot = nullptr;
        }
    }

private:
    HANDLE Slots[16];
};

// A handle value that was valid once and is closed now.
HANDLE ClosedHandle() {
    SpareSlots spares;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(event);
    spares.Free();
    return event;
}

TEST(KernelHandles, ValuesAreSmallMultiplesOfFour) {
    std::vector<ScopedHandle> events;
    for (int i = 0; i < 8; ++i) {
        events.emplace_back(NewEvent(true, false));
        auto value = reinterpret_cast<ULONG_PTR>(events.back().get());
        EXPECT_NE(events.back().get(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(value % 4, 0u);
        EXPECT_LT(value, 0x80000000u);
    }
}

// The system hands closed handle values to the objects made next (the layer does so when
// asked, as the module's tests ask), so a stale handle reaches another object instead of
// failing. The free value that comes back first differs between systems: the most recently
// closed, or the lowest; some object made after the close gets it.
TEST(KernelHandles, AClosedValueComesBackAndReachesTheNewObject) {
#ifndef _WIN32
    struct Reuse {
        Reuse() { sim::SetHandleReuse(true); }
        ~Reuse() { sim::SetHandleReuse(false); }
    } reuse;
#endif
    const HANDLE stale = NewEvent(true, false);
    ASSERT_TRUE(CloseHandle(stale));
    std::vector<ScopedHandle> made;
    HANDLE reused = nullptr;
    for (int i = 0; i < 256 && reused == nullptr; ++i) {
        made.emplace_back(NewEvent(true, false));
        if (made.back().get() == stale) reused = stale;
    }
    ASSERT_EQ(reused, stale) << "no new object got the closed value";
    SetLastError(Poison);
    EXPECT_TRUE(SetEvent(stale));
    EXPECT_EQ(GetLastError(), Poison);
    EXPECT_EQ(WaitForSingleObject(made.back().get(), 0), WAIT_OBJECT_0);
}

TEST(KernelHandles, ClosingThePseudoHandlesSucceeds) {
    SetLastError(Poison);
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
    EXPECT_TRUE(CloseHandle(INVALID_HANDLE_VALUE));  // the current process
    EXPECT_EQ(GetLastError(), Poison);
}

TEST(KernelHandles, CloseTwiceFailsWithInvalidHandle) {
    SpareSlots spares;
    HANDLE event = NewEvent(true, false);
    SetLastError(Poison);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), Poison);
    spares.Free();
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(Poison);
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(KernelEvents, CreateClearsTheLastError) {
    SetLastError(Poison);
    ScopedHandle event(NewEvent(false, false));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST(KernelEvents, ManualResetStaysSignaledUntilReset) {
    ScopedHandle event(NewEvent(true, false));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), TimedOut);
    SetLastError(Poison);
    EXPECT_TRUE(SetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), TimedOut);
    EXPECT_EQ(GetLastError(), Poison);
}

TEST(KernelEvents, AutoResetIsConsumedByOneWait) {
    ScopedHandle event(NewEvent(false, true));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), TimedOut);
    EXPECT_TRUE(SetEvent(event.get()));
    EXPECT_TRUE(SetEvent(event.get()));  // a second set while signalled does not count twice
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), TimedOut);
}

TEST(KernelEvents, BadHandlesFailWithInvalidHandle) {
    HANDLE closed = ClosedHandle();
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), closed}) {
        SetLastError(Poison);
        EXPECT_FALSE(SetEvent(bad));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(Poison);
        EXPECT_FALSE(ResetEvent(bad));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
}

TEST(KernelWaits, TimedWaitOnUnsignaledEventTimesOut) {
    ScopedHandle event(NewEvent(true, false));
    SetLastError(Poison);
    EXPECT_EQ(WaitForSingleObject(event.get(), 5), TimedOut);
    EXPECT_EQ(GetLastError(), Poison);
}

TEST(KernelWaits, SingleWaitOnBadHandleFails) {
    HANDLE closed = ClosedHandle();
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), closed}) {
        SetLastError(Poison);
        EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
}

// Wait-any over four auto-reset events: the lowest signalled index wins and only that event
// is consumed.
TEST(KernelWaits, WaitAnyReturnsLowestSignaledIndex) {
    struct Case {
        std::vector<bool> Signaled;
        DWORD Expected;
    };
    const Case cases[] = {
        {{false, false, false, false}, TimedOut},
        {{true, false, false, false}, WAIT_OBJECT_0},
        {{false, false, false, true}, WAIT_OBJECT_0 + 3},
        {{false, true, true, false}, WAIT_OBJECT_0 + 1},
        {{true, true, true, true}, WAIT_OBJECT_0},
    };
    for (const Case& c : cases) {
        std::vector<ScopedHandle> owners;
        HANDLE events[4];
        for (int i = 0; i < 4; ++i) {
            events[i] = NewEvent(false, c.Signaled[i]);
            owners.emplace_back(events[i]);
        }
        SetLastError(Poison);
        EXPECT_EQ(WaitForMultipleObjects(4, events, FALSE, 0), c.Expected);
        EXPECT_EQ(GetLastError(), Poison);
        for (int i = 0; i < 4; ++i) {
            bool consumed = c.Expected == WAIT_OBJECT_0 + static_cast<DWORD>(i);
            DWORD state = WaitForSingleObject(events[i], 0);
            EXPECT_EQ(state, c.Signaled[i] && !consumed ? WAIT_OBJECT_0 : TimedOut)
                << "event " << i << " after result " << c.Expected;
        }
    }
}

TEST(KernelWaits, WaitAllConsumesOnlyWhenAllAreSignaled) {
    ScopedHandle first(NewEvent(false, true));
    ScopedHandle second(NewEvent(false, false));
    HANDLE events[] = {first.get(), second.get()};
    EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), TimedOut);
    EXPECT_EQ(WaitForSingleObject(first.get(), 0), WAIT_OBJECT_0);  // still signalled, now taken
    SetEvent(first.get());
    SetEvent(second.get());
    EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(first.get(), 0), TimedOut);
    EXPECT_EQ(WaitForSingleObject(second.get(), 0), TimedOut);
}

TEST(KernelWaits, MultipleWaitArgumentErrors) {
    ScopedHandle signaled(NewEvent(true, true));
    HANDLE closed = ClosedHandle();
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, signaled.get());
    HANDLE withBad[] = {signaled.get(), closed};
    HANDLE withNull[] = {signaled.get(), nullptr};
    struct Case {
        const char* Name;
        DWORD Count;
        const HANDLE* Handles;
        DWORD Error;
    };
    const Case cases[] = {
        {"no handles", 0, many.data(), ERROR_INVALID_PARAMETER},
        {"too many handles", MAXIMUM_WAIT_OBJECTS + 1, many.data(), ERROR_INVALID_PARAMETER},
        {"closed handle after a signalled one", 2, withBad, ERROR_INVALID_HANDLE},
        {"null handle after a signalled one", 2, withNull, ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SetLastError(Poison);
        EXPECT_EQ(WaitForMultipleObjects(c.Count, c.Handles, FALSE, 0), WAIT_FAILED) << c.Name;
        EXPECT_EQ(GetLastError(), c.Error) << c.Name;
    }
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, 0), WAIT_OBJECT_0);
}

TEST(KernelWaits, SetFromAnotherThreadWakesAnInfiniteWait) {
    struct Shared {
        HANDLE Start;
        HANDLE Done;
    };
    ScopedHandle start(NewEvent(false, false));
    ScopedHandle done(NewEvent(false, false));
    Shared shared{start.get(), done.get()};
    struct Worker {
        static DWORD WINAPI Run(LPVOID parameter) {
            auto* s = static_cast<Shared*>(parameter);
            if (WaitForSingleObject(s->Start, INFINITE) != WAIT_OBJECT_0) {
                return 1;
            }
            return SetEvent(s->Done) ? 0 : 2;
        }
    };
    ScopedHandle thread(CreateThread(nullptr, 0, &Worker::Run, &shared, 0, nullptr));
    ASSERT_NE(thread.get(), nullptr);
    EXPECT_TRUE(SetEvent(start.get()));
    EXPECT_EQ(WaitForSingleObject(done.get(), INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
}

// ---- threads ----

struct ThreadProbe {
    HANDLE Release = nullptr;      // the thread waits for this before it ends
    DWORD ExitCode = 0;
    DWORD SeenId = 0;              // GetCurrentThreadId inside the thread
    DWORD SeenLastError = 0;       // the thread's own last error at start
};

DWORD WINAPI ProbeThread(LPVOID parameter) {
    auto* probe = static_cast<ThreadProbe*>(parameter);
    probe->SeenId = GetCurrentThreadId();
    probe->SeenLastError = GetLastError();
    SetLastError(ERROR_ACCESS_DENIED);
    WaitForSingleObject(probe->Release, INFINITE);
    return probe->ExitCode;
}

TEST(KernelThreads, HandleSignalsAtExitAndKeepsTheExitCode) {
    ScopedHandle release(NewEvent(true, false));
    ThreadProbe probe{release.get(), 42, 0, 0};
    DWORD id = 0;
    SetLastError(Poison);
    ScopedHandle thread(CreateThread(nullptr, 0, &ProbeThread, &probe, 0, &id));
    ASSERT_NE(thread.get(), nullptr);
    EXPECT_EQ(GetLastError(), Poison);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());

    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread.get(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), TimedOut);

    SetEvent(release.get());
    EXPECT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_OBJECT_0);  // stays signalled
    EXPECT_TRUE(GetExitCodeThread(thread.get(), &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(probe.SeenId, id);
    EXPECT_EQ(GetLastError(), Poison);  // the thread's last error is its own
}

DWORD WINAPI SignalAfterRelease(LPVOID parameter) {
    auto* events = static_cast<HANDLE*>(parameter);
    WaitForSingleObject(events[0], INFINITE);
    SetEvent(events[1]);
    return 0;
}

TEST(KernelThreads, RunsOnAfterItsHandleIsClosed) {
    ScopedHandle release(NewEvent(true, false));
    ScopedHandle done(NewEvent(true, false));
    HANDLE events[] = {release.get(), done.get()};
    HANDLE thread = CreateThread(nullptr, 0, &SignalAfterRelease, events, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(CloseHandle(thread));
    SetEvent(release.get());
    EXPECT_EQ(WaitForSingleObject(done.get(), INFINITE), WAIT_OBJECT_0);
}

TEST(KernelThreads, ThreadHandleIsWaitableAmongEvents) {
    ScopedHandle release(NewEvent(true, false));
    ScopedHandle idle(NewEvent(false, false));
    ThreadProbe probe{release.get(), 7, 0, 0};
    ScopedHandle thread(CreateThread(nullptr, 0, &ProbeThread, &probe, 0, nullptr));
    ASSERT_NE(thread.get(), nullptr);
    HANDLE objects[] = {idle.get(), thread.get()};
    EXPECT_EQ(WaitForMultipleObjects(2, objects, FALSE, 0), TimedOut);
    SetEvent(release.get());
    EXPECT_EQ(WaitForMultipleObjects(2, objects, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
}

TEST(KernelThreads, PriorityIsCheckedAndKept) {
    ScopedHandle release(NewEvent(true, true));
    ThreadProbe probe{release.get(), 0, 0, 0};
    ScopedHandle thread(CreateThread(nullptr, 0, &ProbeThread, &probe, 0, nullptr));
    ASSERT_NE(thread.get(), nullptr);
    for (int priority : {THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_LOWEST,
                         THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_NORMAL}) {
        SetLastError(Poison);
        EXPECT_TRUE(SetThreadPriority(thread.get(), priority)) << priority;
        EXPECT_EQ(GetLastError(), Poison);
        EXPECT_EQ(GetThreadPriority(thread.get()), priority);
    }
    SetLastError(Poison);
    EXPECT_FALSE(SetThreadPriority(thread.get(), 5));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
}

TEST(KernelThreads, CallsOnNonThreadHandlesFail) {
    ScopedHandle event(NewEvent(true, false));
    HANDLE closed = ClosedHandle();
    for (HANDLE bad : {event.get(), closed}) {
        DWORD code = 0;
        SetLastError(Poison);
        EXPECT_FALSE(GetExitCodeThread(bad, &code));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(Poison);
        EXPECT_FALSE(SetThreadPriority(bad, THREAD_PRIORITY_NORMAL));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
}

TEST(KernelThreads, EventCallsOnThreadHandlesFail) {
    ScopedHandle release(NewEvent(true, false));
    ThreadProbe probe{release.get(), 0, 0, 0};
    ScopedHandle thread(CreateThread(nullptr, 0, &ProbeThread, &probe, 0, nullptr));
    ASSERT_NE(thread.get(), nullptr);
    SetLastError(Poison);
    EXPECT_FALSE(SetEvent(thread.get()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetEvent(release.get());
    WaitForSingleObject(thread.get(), INFINITE);
}

TEST(KernelLastError, IsPerThread) {
    ScopedHandle release(NewEvent(true, true));
    ThreadProbe probe{release.get(), 0, 0, 0};
    SetLastError(ERROR_FILE_NOT_FOUND);
    ScopedHandle thread(CreateThread(nullptr, 0, &ProbeThread, &probe, 0, nullptr));
    ASSERT_NE(thread.get(), nullptr);
    WaitForSingleObject(thread.get(), INFINITE);
    EXPECT_EQ(probe.SeenLastError, 0u);  // a new thread starts clean
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// ---- critical sections ----

struct TryEnterProbe {
    CRITICAL_SECTION* Section;
    BOOL Entered;
};

DWORD WINAPI TryEnterFromOtherThread(LPVOID parameter) {
    auto* probe = static_cast<TryEnterProbe*>(parameter);
    probe->Entered = TryEnterCriticalSection(probe->Section);
    if (probe->Entered) {
        LeaveCriticalSection(probe->Section);
    }
    return 0;
}

BOOL TryEnterElsewhere(CRITICAL_SECTION* section) {
    TryEnterProbe probe{section, FALSE};
    HANDLE thread = CreateThread(nullptr, 0, &TryEnterFromOtherThread, &probe, 0, nullptr);
    EXPECT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return probe.Entered;
}

TEST(KernelCriticalSection, IsReentrantAndExcludesOtherThreads) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    EXPECT_TRUE(TryEnterCriticalSection(&section));  // the owner enters again
    EnterCriticalSection(&section);
    EXPECT_FALSE(TryEnterElsewhere(&section));
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    EXPECT_FALSE(TryEnterElsewhere(&section));  // still held once
    LeaveCriticalSection(&section);
    EXPECT_TRUE(TryEnterElsewhere(&section));
    DeleteCriticalSection(&section);
}

// ---- pointer checks and sleeping ----

INT_PTR WINAPI SomeCode() { return 0; }

TEST(KernelProcess, NullAndTheNullPageAreBadCodePointers) {
    EXPECT_TRUE(IsBadCodePtr(nullptr));
    EXPECT_TRUE(IsBadCodePtr(reinterpret_cast<FARPROC>(static_cast<ULONG_PTR>(0x10))));
    EXPECT_TRUE(IsBadCodePtr(reinterpret_cast<FARPROC>(static_cast<ULONG_PTR>(0xFFF0))));
    EXPECT_FALSE(IsBadCodePtr(&SomeCode));
}

TEST(KernelProcess, ThreadNotificationsNeedAModule) {
    EXPECT_FALSE(DisableThreadLibraryCalls(nullptr));
}

TEST(KernelProcess, ShortSleepsReturn) {
    SetLastError(Poison);
    Sleep(0);
    Sleep(1);
    EXPECT_EQ(GetLastError(), Poison);
}

// ---- text conversion ----

// Every byte of the ANSI code page against its wide character, the 0x80-0x9F row included.
TEST(KernelText, AnsiCodePageMapsBothWays) {
    const char narrow[] = "A\x80\x81\x8A\x8D\x92\x9F\xA0\xE9\xFF";
    const WCHAR wide[] = {'A', 0x20AC, 0x0081, 0x0160, 0x008D, 0x2019, 0x0178, 0x00A0,
                          0x00E9, 0x00FF, 0};
    WCHAR toWide[16] = {};
    SetLastError(Poison);
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, narrow, -1, toWide, 16), 11);
    EXPECT_EQ(GetLastError(), Poison);
    EXPECT_EQ(std::memcmp(toWide, wide, sizeof wide), 0);

    char toNarrow[16] = {};
    BOOL usedDefault = TRUE;
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, -1, toNarrow, 16, nullptr, &usedDefault), 11);
    EXPECT_EQ(GetLastError(), Poison);
    EXPECT_FALSE(usedDefault);
    EXPECT_STREQ(toNarrow, narrow);
}

TEST(KernelText, LengthsAndSizeQueries) {
    WCHAR wide[8] = {};
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);  // with the NUL
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, nullptr, 0), 3);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 2, wide, 8), 2);
    EXPECT_EQ(wide[1], 'b');
    EXPECT_EQ(wide[2], 0);  // nothing written past the count
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, WTEXT("abc"), -1, nullptr, 0, nullptr, nullptr), 4);
    EXPECT_EQ(lstrlenA("abc"), 3);
    EXPECT_EQ(lstrlenW(WTEXT("abcd")), 4);
    EXPECT_EQ(lstrlenA(nullptr), 0);
    EXPECT_EQ(lstrlenW(nullptr), 0);
}

TEST(KernelText, ConversionErrors) {
    WCHAR wide[2];
    char narrow[2];
    struct Case {
        const char* Name;
        int Result;
        DWORD Error;
    };
    auto toWide = [&](UINT page, DWORD flags, const char* text, int length, int outLength) {
        SetLastError(Poison);
        return Case{"", MultiByteToWideChar(page, flags, text, length, wide, outLength),
                    GetLastError()};
    };
    auto toNarrow = [&](const WCHAR* text, int length, int outLength) {
        SetLastError(Poison);
        return Case{"", WideCharToMultiByte(CP_ACP, 0, text, length, narrow, outLength, nullptr,
                                            nullptr),
                    GetLastError()};
    };
    struct Expected {
        const char* Name;
        Case Got;
        DWORD Error;
    };
    const Expected cases[] = {
        {"wide output too small", toWide(CP_ACP, 0, "abc", -1, 2), ERROR_INSUFFICIENT_BUFFER},
        {"narrow output too small", toNarrow(WTEXT("abc"), -1, 2), ERROR_INSUFFICIENT_BUFFER},
        {"empty input", toWide(CP_ACP, 0, "abc", 0, 2), ERROR_INVALID_PARAMETER},
        {"null input", toWide(CP_ACP, 0, nullptr, 3, 2), ERROR_INVALID_PARAMETER},
        {"negative output length", toWide(CP_ACP, 0, "a", -1, -1), ERROR_INVALID_PARAMETER},
        {"unknown code page", toWide(12345, 0, "a", -1, 2), ERROR_INVALID_PARAMETER},
        {"unknown flag", toWide(CP_ACP, 0x80, "a", -1, 2), ERROR_INVALID_FLAGS},
        {"empty wide input", toNarrow(WTEXT("abc"), 0, 2), ERROR_INVALID_PARAMETER},
    };
    for (const Expected& c : cases) {
        EXPECT_EQ(c.Got.Result, 0) << c.Name;
        EXPECT_EQ(c.Got.Error, c.Error) << c.Name;
    }
}

TEST(KernelText, UnmappableCharactersTakeTheDefault) {
    const WCHAR wide[] = {'a', 0x4E00, 'b', 0};
    char narrow[8] = {};
    BOOL usedDefault = FALSE;
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, 8, nullptr, &usedDefault), 4);
    EXPECT_STREQ(narrow, "a?b");
    EXPECT_TRUE(usedDefault);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, 8, "#", nullptr), 4);
    EXPECT_STREQ(narrow, "a#b");
}

TEST(KernelText, Utf8RoundTripAndReplacement) {
    const char utf8[] = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const WCHAR wide[] = {0x00E9, 0x20AC, 0xD83D, 0xDE00, 0};
    WCHAR toWide[8] = {};
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, toWide, 8), 5);
    EXPECT_EQ(std::memcmp(toWide, wide, sizeof wide), 0);
    char toUtf8[16] = {};
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, toUtf8, 16, nullptr, nullptr), 10);
    EXPECT_STREQ(toUtf8, utf8);

    // A stray byte and a sequence cut short each become one replacement character.
    const char broken[] = "a\xFF" "b\xE2\x82";
    const WCHAR replaced[] = {'a', 0xFFFD, 'b', 0xFFFD, 0};
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, broken, -1, toWide, 8), 5);
    EXPECT_EQ(std::memcmp(toWide, replaced, sizeof replaced), 0);
}

TEST(KernelText, UpperCasesAsciiInPlace) {
    char text[] = "usb\\vid_12ab&pid_00cd#x";
    EXPECT_EQ(_strupr(text), text);
    EXPECT_STREQ(text, "USB\\VID_12AB&PID_00CD#X");
}

// The runtime starts in the "C" locale: only a-z change, the code page's letters stay.
TEST(KernelText, UpperCasingLeavesEveryByteButAsciiLetters) {
    char text[] = "abz\xE0\xE9\xFE\xFF\x9A\x9C\x9E\xF7\xDF\xB5`{@[";
    _strupr(text);
    EXPECT_STREQ(text, "ABZ\xE0\xE9\xFE\xFF\x9A\x9C\x9E\xF7\xDF\xB5`{@[");
}

}  // namespace
