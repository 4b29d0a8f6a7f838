// The error catalogue and the classifier.
//
// Every error of the motion host gets a classification: its message format's position
// in a fixed catalogue, together with the values that were put into the format,
// rendered so that JSON can carry them. The motion host puts this pair into its error
// status and into every API error reply ("classified_error", "arguments"); the printer
// program numbers its events by the position. The catalogue is therefore a contract
// between the two programs: entries are only ever appended, never removed, moved or
// re-sorted.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "common/json.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::dravik3d {

using printer::Classification;

// The number of catalogue entries.
inline constexpr std::size_t kCatalogueSize = 869;

// The catalogue in order: the classification of a format is its position.
std::span<const std::string_view> Catalogue();

// The lookup table from format text to classification. Built once, on first use or by
// InstallClassifier(), and never changed afterwards, so any thread may read it.
const std::unordered_map<std::string_view, int>& ErrorIDs();

// The entry a format written in the code stands for: the entry with the same text,
// where the code's "%d" may stand for the catalogue's "%i", its "%v", "%s" or "%d" for
// "{}" or "{0}", and its "%w" for "%s" (the formatter writes neither "%i" nor "{}", and "%w"
// prints its error's text). Nothing when no entry fits.
std::optional<int> FormatEntry(std::string_view format);

// An error detail that knows its own classification. An error that carries one (the
// API's request error, an ErrorMessage turned into an error) is classified by it: the
// first such detail along the cause chain, starting at the error itself, wins.
// Classification() must not classify the error that carries the detail itself, or it
// would recurse. Inside a class derived from this one the name Classification is the
// member function; write the result type as printer::Classification there.
class Classifiable : public common::ErrorDetail {
 public:
  virtual printer::Classification Classification() const = 0;
};

// An error that is classified when it is raised: its text, its classification
// (normally a catalogue position) and the values that went into its format.
struct ErrorMessage {
  std::string Message;
  value::Value ClassifiedError;
  value::List Arguments;

  // The stored classification and arguments, unchanged.
  printer::Classification Classification() const { return {ClassifiedError, Arguments}; }
  // An error of `kind` with Message as its text that classifies as this record.
  common::Error Error(const common::ErrorKind& kind = common::kGenericError) const;
  // {"message": ..., "classified_error": ..., "arguments": [...]}
  common::Json MarshalJSON() const;
  const std::string& String() const { return Message; }
};

// Classifies any value: null, an ErrorMessage (as an object reference), an error, a
// text or anything else. Never fails and changes nothing; safe from any thread.
Classification ClassifyError(const value::Value& source);
Classification ClassifyError(const common::Error& source);

// Builds the lookup table and sets the printer registry's ClassifyErrorFn. Called once
// by the program's start-up code before any printer registry exists; calling it again
// is harmless.
void InstallClassifier();

}  // namespace zelto::extras::dravik3d
