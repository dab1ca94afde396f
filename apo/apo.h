// The processing object library OstrelProApo: an in-process COM server whose one class is the
// mastering processing object hosted by the audio engine. Its callers reach it only through the four
// exports (see system/com/com.h for their types) and the interfaces of system/com/apo_interfaces.h; this
// header names what they need to find it and what it reports.
#pragma once

#include "system/com/com.h"

namespace ostrel::apo {

inline constexpr system::CLSID kOstrelProApoClsid = system::guidFromText("{25020B2B-F44B-47E0-B892-416DEBF84CF5}");
inline constexpr const char* kOstrelProApoClsidText = "{25020B2B-F44B-47E0-B892-416DEBF84CF5}";

inline constexpr const char* kApoFriendlyName = "Ostrel PRO Audio Processing Object";
// The same text in the registration properties and in the registry.
inline constexpr const char* kApoCopyright = "Copyright (C) 2026 the Ostrel PRO developers";
inline constexpr unsigned kApoMajorVersion = 1;
inline constexpr unsigned kApoMinorVersion = 0;

// The library's file name without its folder.
#if defined(_WIN32)
inline constexpr const char* kApoLibraryFileName = "OstrelProApo.dll";
#else
inline constexpr const char* kApoLibraryFileName = "OstrelProApo.so";
#endif

// The trace log in the product data folder: one line per event,
// "[pid=<id> exe=<program>] <event> hr=0x<8 hex digits> ch=<n> sr=<rate>\r\n".
inline constexpr const char* kTraceLogFileName = "apo_trace.log";

// Registry keys written by registration (below HKEY_CLASSES_ROOT unless said otherwise).
inline constexpr const char* kClsidKey = "CLSID\\{25020B2B-F44B-47E0-B892-416DEBF84CF5}";
inline constexpr const char* kInprocServerKey = "CLSID\\{25020B2B-F44B-47E0-B892-416DEBF84CF5}\\InprocServer32";
inline constexpr const char* kEngineKey = "AudioEngine\\AudioProcessingObjects\\{25020B2B-F44B-47E0-B892-416DEBF84CF5}";
// Below HKEY_LOCAL_MACHINE; an older place of the engine entry, removed by registration.
inline constexpr const char* kMachineEngineKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Audio\\AudioEngine\\AudioProcessingObjects\\"
    "{25020B2B-F44B-47E0-B892-416DEBF84CF5}";
inline constexpr const char* kApoInterfaceText = "{FD7F2B29-24D0-4b5c-B177-592C39F9CA10}";

}  // namespace ostrel::apo
