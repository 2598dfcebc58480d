#include "streams/ReaderPool.h"

#include <algorithm>
#include <memory>
#include <new>

#include "module/AutoLock.h"
#include "module/Failure.h"
#include "module/ImageHold.h"
#include "module/ThreadStack.h"

CReaderPool ReaderPool;

CReaderPool::CReaderPool() {
    InitializeCriticalSection(&Lock);
}

CReaderPool::~CReaderPool() {
    // Every member has left and every thread ended before the module goes.
    DeleteCriticalSection(&Lock);
}

bool CReaderPool::OthersWaiting(const CGroup& group, const CPoolMember* except) {
    return std::any_of(group.Members.begin(), group.Members.end(), [except](const CEntry& entry) {
        return !entry.Serving && entry.Member != except;
    });
}

CReaderPool::CThread* CReaderPool::NewThread(CGroup* group) {
    auto thread = std::unique_ptr<CThread>(new (std::nothrow) CThread);
    if (!thread) return nullptr;
    thread->Wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (thread->Wake == nullptr) return nullptr;
    thread->Group = group;
    try {
        Threads.push_back(thread.get());
        // An idle thread's place is made now: going idle cannot fail.
        Idle.reserve(Threads.size());
    } catch (...) {
        CloseHandle(thread->Wake);
        return nullptr;
    }
    // The thread's stack is the module's stated reservation; nothing waits for the thread,
    // which holds the image until it ends.
    const HANDLE handle =
        CreateThread(nullptr, ModuleThreadStack, &CReaderPool::ThreadMain, thread.get(),
                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == nullptr) {
        Threads.pop_back();
        CloseHandle(thread->Wake);
        return nullptr;
    }
    CloseHandle(handle);
    return thread.release();
}

bool CReaderPool::EnsureWaiter(CGroup& group) {
    if (group.Leader != nullptr && !group.LeaderServing) {
        SetEvent(group.Wake);
        return true;
    }
    CThread* leader = nullptr;
    if (!Idle.empty()) {
        leader = Idle.back();
        Idle.pop_back();
        leader->Group = &group;
        SetEvent(leader->Wake);
    } else {
        leader = NewThread(&group);
        if (leader == nullptr) return false;
    }
    // The leader in its turn finds it leads no more once the turn is over.
    if (group.Leader != nullptr) group.Leader->Group = nullptr;
    group.Leader = leader;
    group.LeaderServing = false;
    return true;
}

CReaderPool::CGroup* CReaderPool::NewGroup() {
    auto group = std::unique_ptr<CGroup>(new (std::nothrow) CGroup);
    if (!group) return nullptr;
    group->Wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (group->Wake == nullptr) return nullptr;
    try {
        Groups.push_back(group.get());
        group->Members.reserve(GroupMembers);
    } catch (...) {
        if (!Groups.empty() && Groups.back() == group.get()) Groups.pop_back();
        CloseHandle(group->Wake);
        return nullptr;
    }
    return group.release();
}

void CReaderPool::DeleteGroup(CGroup* group) {
    std::erase(Groups, group);
    CloseHandle(group->Wake);
    delete group;
}

bool CReaderPool::Join(CPoolMember& member) {
    CAutoLock lock(&Lock);
    // A group whose leader waits takes a member without a new thread.
    CGroup* chosen = nullptr;
    for (CGroup* group : Groups) {
        if (group->Members.size() >= GroupMembers) continue;
        if (chosen == nullptr || (chosen->LeaderServing && !group->LeaderServing)) chosen = group;
        if (!chosen->LeaderServing) break;
    }
    bool made = false;
    if (chosen == nullptr) {
        chosen = NewGroup();
        if (chosen == nullptr) return false;
        made = true;
    }
    chosen->Members.push_back({&member});  // room reserved with the group
    if (EnsureWaiter(*chosen)) {
        ++Members;
        return true;
    }
    chosen->Members.pop_back();
    if (made) DeleteGroup(chosen);
    return false;
}

bool CReaderPool::HandOn(CThread& self, CGroup*& group, CPoolMember& member) {
    CGroup& home = *group;
    const std::size_t needed = (Members + GroupMembers - 1) / GroupMembers;
    CGroup* own = Groups.size() < needed + SpareGroups ? NewGroup() : nullptr;
    if (!EnsureWaiter(home)) {
        if (own != nullptr) DeleteGroup(own);
        return false;
    }
    if (own == nullptr) return true;
    // Reserved room: moving the member cannot fail.
    const auto place = std::find_if(home.Members.begin(), home.Members.end(),
                                    [&member](const CEntry& e) { return e.Member == &member; });
    own->Members.push_back(*place);
    home.Members.erase(place);
    own->Leader = &self;
    own->LeaderServing = true;
    self.Group = own;
    group = own;
    return true;
}

bool CReaderTurn::BeforeHost() {
    CAutoLock lock(&Pool.Lock);
    // Already handed on, or alone in the group: nobody else needs this thread's wait.
    if (Self.Group != Group || !CReaderPool::OthersWaiting(*Group, &Member)) return true;
    return Pool.HandOn(Self, Group, Member);
}

void CReaderPool::Lead(CThread& self) {
    CGroup& group = *self.Group;
    if (group.Members.empty()) {
        // The group's last member left: the group goes with its leader's next look.
        DeleteGroup(&group);
        self.Group = nullptr;
        return;
    }
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    CPoolMember* owners[MAXIMUM_WAIT_OBJECTS];
    handles[0] = group.Wake;
    DWORD count = 1;
    DWORD timeout = INFINITE;
    const DWORD now = GetTickCount();
    const std::size_t size = group.Members.size();
    CPoolMember* due = nullptr;
    CPoolMember* timedOut = nullptr;
    // Round the group, starting one further each time, so that a busy member cannot keep
    // the others waiting.
    for (std::size_t step = 0; step < size && due == nullptr; ++step) {
        const CEntry& entry = group.Members[(group.Next + step) % size];
        if (entry.Serving) continue;
        CPoolMember::CWaits waits;
        entry.Member->Waits(waits);
        if (waits.Due) {
            due = entry.Member;
            break;
        }
        for (DWORD handle = 0; handle < waits.Count; ++handle) {
            handles[count] = waits.Handles[handle];
            owners[count++] = entry.Member;
        }
        if (waits.Timed) {
            const LONG left = static_cast<LONG>(waits.Deadline - now);
            const DWORD wait = left > 0 ? static_cast<DWORD>(left) : 0;
            if (wait < timeout) {
                timeout = wait;
                timedOut = entry.Member;
            }
        }
    }
    group.Next = static_cast<DWORD>((group.Next + 1) % size);
    CPoolMember* chosen = due;
    HANDLE signalled = nullptr;
    if (chosen == nullptr) {
        LeaveCriticalSection(&Lock);
        const DWORD result = WaitForMultipleObjects(count, handles, FALSE, timeout);
        EnterCriticalSection(&Lock);
        // Only this thread takes the group's members into turns, and a member leaves only
        // from its own turn: the members waited for are still in the group, out of turns
        // (others may have left or joined meanwhile, so they are found again by address).
        if (result == WAIT_TIMEOUT) {
            chosen = timedOut;
        } else if (result > WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + count) {
            chosen = owners[result - WAIT_OBJECT_0];
            signalled = handles[result - WAIT_OBJECT_0];
        } else {
            return;  // the wake-up (or a failed wait): look again
        }
        if (chosen == nullptr) return;
    }
    CPoolMember& member = *chosen;
    const auto entry = std::find_if(group.Members.begin(), group.Members.end(),
                                    [&member](const CEntry& e) { return e.Member == &member; });
    entry->Serving = true;
    group.LeaderServing = true;
    LeaveCriticalSection(&Lock);
    CReaderTurn turn(*this, self, group, member, signalled);
    const bool again = member.Serve(turn);
    EnterCriticalSection(&Lock);
    // The member's group now: its own, if it went with this thread into one.
    CGroup& home = *turn.Group;
    if (self.Group == &home) home.LeaderServing = false;
    const auto place = std::find_if(home.Members.begin(), home.Members.end(),
                                    [&member](const CEntry& e) { return e.Member == &member; });
    if (again) {
        place->Serving = false;
        // Handed on during the turn: the group's new leader takes the member back in.
        if (home.Leader != &self) SetEvent(home.Wake);
        return;
    }
    home.Members.erase(place);
    if (home.Leader != &self && home.Leader != nullptr) SetEvent(home.Wake);
    LeaveCriticalSection(&Lock);
    member.Left();
    EnterCriticalSection(&Lock);
    // Counted until now: no thread ends while the member drained the requests it issued.
    if (--Members == 0) {
        // The last member left: every idle thread ends.
        for (CThread* idle : Idle) {
            idle->Group = nullptr;
            SetEvent(idle->Wake);
        }
        Idle.clear();
    }
}

void CReaderPool::Run(CThread& self) {
    EnterCriticalSection(&Lock);
    for (;;) {
        if (self.Group != nullptr) {
            Lead(self);
            continue;
        }
        // Idle. A thread with a request of its own pending stays (its end would cancel it).
        if (Members == 0 || (Idle.size() >= IdleThreads && self.Issued.None())) break;
        Idle.push_back(&self);
        LeaveCriticalSection(&Lock);
        (void)WaitForSingleObject(self.Wake, INFINITE);
        EnterCriticalSection(&Lock);
        // Whoever woke the thread took it off the idle list (a group, or the end).
        std::erase(Idle, &self);
    }
    std::erase(Threads, &self);
    LeaveCriticalSection(&Lock);
}

void CReaderPool::EndThread(CThread* self) {
    CloseHandle(self->Wake);
    delete self;
}

DWORD WINAPI CReaderPool::ThreadMain(LPVOID parameter) {
    CImageHold image;
    CThread* self = static_cast<CThread*>(parameter);
    (void)SwallowingBoundary([self] { ReaderPool.Run(*self); });
    ReaderPool.EndThread(self);
    return image.EndThread(0);
}
