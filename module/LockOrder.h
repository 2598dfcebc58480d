// The module's lock order: every lock of the module, highest first. A thread that holds a lock
// of this list takes only locks below it. A lock marked (leaf) is never held while the module
// runs code of the host (its AddRef and Release included), waits for a thread, or waits for a
// request; a lock without the mark says what it is held across.
//
// The media and server mode:
//   OpenLock (the lock of the media's open turn, devices/OpenTurn.h; OpenStream's whole run,
//     while the stream opens and its threads start, and while a stream opened across the
//     start of Uninitialize is closed again; never while the host is called; Uninitialize
//     passes it once to let an OpenStream under way finish)
//   ServerLock (streams/ServerMode.h; the server objects and the generation) (leaf)
//   ListLock (devices/DeviceList.h; the device records; re-entrant; notifications go out after
//     it is let go) (leaf)
//   OpenLock is also tried (never waited for) by discovery before it asks a listed phone's
//     interfaces or name again, so that a probe's file never meets a stream's open; a host
//     that wants it meanwhile cuts discovery's round under it at once (devices/OpenTurn.h)
//
// The stream and its connection:
//   WriteLock (streams/ConnectionImpl.h; one write at a time, held while that write waits for
//     its request, which the stream's close ends)
//   StateLock (streams/ConnectionBase.h; the open state; re-entrant; never held while a
//     thread is waited for) (leaf)
//   Lock (streams/NotificationGate.h; who is inside the stream's gate; the host is called
//     after it is let go) (leaf)
//   EventsLock (streams/ServerObject.h; the host's sink, handed over under the stream's
//     StateLock as a pointer only) (leaf)
//
// Below every other lock, each taken alone:
//   Lock (module/ProcessRegistry.h) of ConnectionRegistry, DescriptionRegistry and
//     StateListenerRegistry (streams/Registries.h); never two at once (leaf)
//   Lock (devices/RemovalMarks.h; the window thread's removal marks) (leaf)
//   Lock (devices/ArrivalMarks.h; the window thread's arrival marks) (leaf)
//   Lock (streams/ReaderPool.h; the reader pool's groups and threads; held across the
//     creation of a pool thread, never while a member's turn runs or a pool thread waits)
//     (leaf)
//   Lock (support/Log.cpp; the log file) (leaf)
//   ObjectLock (module/CoBase.h): no operation of the module enters it.
//
// A walk over a registry, or over the server objects, takes its entries with a hold each under
// the lock, lets the lock go, and only then calls into them.
#pragma once
