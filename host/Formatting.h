// How the host tool spells what the module hands it: ids, texts, result codes, device
// records and times, in the text lines and in the JSON fields. Every command formats
// through these; none of them calls into the module but ServicesOf. Any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/HostInterfaces.h"

// "{9A34CBAD-3DAB-...}": a class or interface id as the registry writes it.
std::string GuidText(const GUID& id);
// A wide text in the ANSI code page; null gives the empty text.
std::string NarrowText(const WCHAR* text);
// A name for a text line: control characters (below 0x20, and 0x7F) as \xNN, so that a
// device's name cannot break or colour a line.
std::string PrintableText(const std::string& text);
// "0x3001", as the commands take it.
std::string DeviceIdText(WORD deviceId);
// The module's name of a result code ("S_OK", "MM_E_NO_SERVICE (0x80043607)", ...), or its
// hex value.
std::string ResultName(HRESULT result);
// A device's status flags in a few words: "streams", "hardware id", ...
const char* StatusWord(DWORD status);
// ... and in a sentence, for the event lines.
const char* StatusSentence(DWORD status);
// "DeviceArrived" for "arrived": the event names of every JSON form.
std::string DeviceEventName(const char* event);
// A record's fields (device, name, identifier, status, statusText) as one JSON object.
nlohmann::json DeviceJson(const MM_DEVICE_INFO& device);
// One JSON text on one line; bytes that are not UTF-8 are replaced rather than thrown on.
std::string JsonLine(const nlohmann::json& value);
// "2026-12-23T23:50:01.123Z".
std::string UtcTimestamp(std::chrono::system_clock::time_point when);

// The services of a device that CheckService accepts, in the order a stream can be opened
// on them (0 to 5, then 128). Calls into the module; `media` initialised.
std::vector<DWORD> ServicesOf(IMediaMM* media, WORD deviceId);
