// The retry of a print's lost job file, the one way both places that offer it take: the
// USB file list in recovery mode (a file picked, or the same file again when the user
// leaves the list) and the server's file-lost notice ("Выбрать файл"). The player answers
// a retry only once it has read the whole candidate file, so a retry of a large job on a
// slow stick takes minutes: meanwhile the user is told that the file is being checked,
// and an answer that is slow is no refusal. Only the player's refusal is told as one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/sync.h"
#include "gui/notifications/notifications.h"
#include "gui/widgets/tasks/tasks.h"

namespace varnod::gui::screens {

// How long the player may take to answer a retry. It reads the whole candidate file (its
// checksum and its line count) before it answers: the largest job a FAT32 stick holds,
// 4 GiB, read at the 5 MB/s that a slow USB 2.0 stick gives on the board (the board's
// SHA-256 is faster than that), takes 14.3 min. An answer that takes longer is a module
// that does not answer at all.
inline constexpr std::chrono::minutes kFileRetryLimit{15};
std::chrono::nanoseconds FileRetryLimit();
void SetFileRetryLimitForTesting(std::chrono::nanoseconds limit);

// A retry that has not answered within this is told to be under way: a small job's
// check answers before the user could read the card.
inline constexpr std::chrono::seconds kFileCheckNoticeAfter{1};

// The card shown while the player checks the file; its one button hides it, and the check
// goes on.
notifications::Notification FileCheckNotice();

// The text of a refused file retry: the player's 409 means another file.
std::string FileRetryErrorText(const common::Error& err);
// The notice of a refused retry.
notifications::Notification FileRetryRefusalNotice(const common::Error& err);

struct FileRetryRequest {
  std::string path;     // empty: the lost file itself, again
  bool notify = false;  // the player raises its file-lost notice again on a refusal
};

struct FileRetryOutcome {
  enum class End {
    kAccepted,  // the print goes on with the file
    kRefused,   // the player refused the file, or could not be reached: `error`
    kNoAnswer,  // no answer within FileRetryLimit (told already): `error`
    kStopped,   // `stop` fired first; nobody is told anything
    kBusy,      // another retry is under way (its card is shown again); nothing was sent
  };
  End end = End::kStopped;
  common::Error error{"none"};
  // The check's card is still up, neither hidden by the user nor replaced by another
  // notice: a refusal told without a notice of its own must replace it with one.
  bool cardUp = false;
};

// Any task but the render thread: sends PUT "/retry_file" on a task of its own and waits
// for the player's answer at most FileRetryLimit, or until `stop` fires. The card of
// FileCheckNotice goes up through `queue` once the answer has taken kFileCheckNoticeAfter;
// when the print goes on while it is still up, a notice that says so replaces it, and a
// limit passed with no answer is told as no answer yet, never as a refusal of the file.
// One retry runs at a time in the process: another one asked meanwhile shows the card
// again and sends nothing, since the player would only answer it once the first is over,
// and then as "not waiting for a file".
FileRetryOutcome RetryLostFile(const FileRetryRequest& request,
                               const std::function<void(notifications::Notification)>& queue,
                               const widgets::tasks::Stop& stop);

}  // namespace varnod::gui::screens
