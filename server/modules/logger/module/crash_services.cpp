/*
 * Builds the table of callbacks through which the crash handler words a crash event and files it
 * in the log. The text callbacks unpack the numeric code with ParseEventCode, turn the handler's
 * loosely typed locale JSON into a full record through RecordOf, and copy the result into the
 * handler's own structs. Appending goes straight to AppendCrashEvent.
 */
#include "server/modules/logger/module/crash_services.h"

#include "server/modules/localization/localizations/localizations.h"
#include "server/modules/logger/event_localization/event_localization.h"
#include "server/modules/logger/models/event_code.h"
#include "server/modules/logger/module/eventlog_db.h"

namespace varnod::modules::logger {

namespace {

// The crash handler keeps what the localization module served last, or only a locale
// code before it answered; the built-in record of that code stands in for the rest.
localization::Localization RecordOf(const crashhandler::Localization& served) {
  // A record that has "Logger" but does not decode falls through to the lookup by code below.
  if (served.is_object() && served.contains("Logger")) {
    try {
      return served.get<localization::Localization>();
    } catch (const std::exception&) {
    }
  }
  // When both keys hold strings, "locale" wins because it is read last; with neither, or with a
  // code FindLocale does not know, the texts come out in Russian.
  std::string code = localization::kLocaleRU;
  for (const char* key : {"locale_name", "locale"}) {
    if (served.is_object() && served.contains(key) && served[key].is_string()) code = served[key].get<std::string>();
  }
  auto record = localization::FindLocale(code);
  return record ? *record : *localization::RU();
}

}  // namespace

crashhandler::EventServices CrashEventServices() {
  crashhandler::EventServices s;
  s.code_text = [](std::uint32_t code) { return CodeToString(ParseEventCode(code)); };
  s.localize = [](const std::string& additional, std::uint32_t code, const crashhandler::Localization& locale) {
    const auto texts = LocalizeEvent(additional, ParseEventCode(code), RecordOf(locale));
    return crashhandler::EventServices::Texts{texts.Title, texts.Cause, texts.Description};
  };
  // The event's id and timestamp stay zero, as the caller passes neither.
  s.notification = [](std::uint8_t source, std::uint32_t code, const std::string& additional,
                      const crashhandler::Localization& locale) {
    const auto note = CreateEventNotification(LoggerEvent{0, 0, source, code, additional}, RecordOf(locale));
    return crashhandler::EventServices::Note{note.Title, note.SubTitle, note.Description};
  };
  s.append_crash_event = AppendCrashEvent;
  return s;
}

}  // namespace varnod::modules::logger
