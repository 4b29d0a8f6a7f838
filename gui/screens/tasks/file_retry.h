// The retry of a print's lost job file, the one way every place that offers it takes: the
// USB file list in recovery mode (a file picked, or the same file again when the user
// leaves the list) and the server's file-lost notice ("Выбрать файл"). The player answers
// a retry only once it has read the whole candidate file, so a retry of a large job on a
// slow stick takes minutes: meanwhile the user is told which file is being checked, and
// an answer that is slow is no refusal.
//
// What the retry tells, it tells from what the player says: a refusal as the refusal it
// is, and an accepted file by what the print then does (its status), never by what it
// should do. An outcome changes the screen only while the user is still where it
// concerns them (the recovery list, the check's card, the print screen); elsewhere it is
// told by a notice. After a refusal the user always keeps a way back to the file while
// the print waits for it: the list, or the player's file-lost notice raised again.
#pragma once

#include <any>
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

// How long an accepted file's print is followed before what it does is told: the resume
// that the acceptance asks for takes the G-code queue back (the player tries for 10 s)
// and checks the filament first, so a resume that cannot go on has said so by then. A
// print still paused then (heating up again, say) is told as paused, with its status.
inline constexpr std::chrono::seconds kResumeWatch{15};
std::chrono::nanoseconds ResumeWatch();
void SetResumeWatchForTesting(std::chrono::nanoseconds watch);

// The card shown while the player checks a file (`name`: its last path element; empty:
// the print's own file); its one button hides it, and the check goes on.
notifications::Notification FileCheckNotice(const std::string& name = "");

// The text of a refused file retry: the player's 409 means another file; anything else
// is told as the drive's trouble (a print that waits for no file has a notice of its own).
std::string FileRetryErrorText(const common::Error& err);
// The notice of a refused retry.
notifications::Notification FileRetryRefusalNotice(const common::Error& err);

// Where a retry was asked, which decides what its refusal leads to.
enum class FileRetryFrom {
  kList,    // a file picked on the recovery list: the user stays there to pick another
  kLeave,   // the recovery list left: the print's own file again, and on a refusal the
            // player raises its file-lost notice again
  kNotice,  // "Выбрать файл" on the player's notice: the print's own file again, and on a
            // refusal the recovery list
};

struct FileRetryRequest {
  FileRetryFrom from = FileRetryFrom::kList;
  std::string path;  // kList: the file picked; otherwise empty (the print's own file)
};

// What a retry reaches of the interface, from any task.
struct FileRetryShell {
  std::function<void(notifications::Notification)> queue;
  // -1 asks for the home screen.
  std::function<void(int screen, std::any data)> requestScreen;
  // The screen the user is on.
  std::function<int()> currentScreen;
  // Fires when the interface ends: the retry stops waiting and tells nothing more.
  widgets::tasks::Stop stop;
};

struct FileRetryOutcome {
  enum class End {
    kGoesOn,       // the file was accepted and the print went on
    kStillPaused,  // the file was accepted, and the print was still paused at the watch's end
    kEnded,        // the file was accepted, and the print ended meanwhile
    kNotAwaited,   // the player's 400: the print waits for no file (cancelled, or went on)
    kRefused,      // the player refused the file, or could not be reached: `error`
    kNoAnswer,     // no answer within FileRetryLimit: `error`
    kStopped,      // the interface ended first
    kBusy,         // another file was being checked: said so, nothing was sent
    kSettled,      // waited for another file's check, which settled the print: nothing sent
  };
  End end = End::kStopped;
  common::Error error{"none"};
};

// Any task but the render thread: sends PUT "/retry_file" on a task of its own, waits for
// the player's answer at most FileRetryLimit (or until the shell's stop fires), and tells
// the user what came of it through the shell. The card of FileCheckNotice goes up once
// the answer has taken kFileCheckNoticeAfter.
//
// One retry runs at a time in the process. A file picked while another is checked is not
// sent: the check's card comes back and says which file is checked and that the new pick
// was not. The print's own file asked for again while a picked file is checked (the list
// left meanwhile) is sent once that check has ended, unless it settled the print.
FileRetryOutcome RetryLostFile(const FileRetryRequest& request, const FileRetryShell& shell);

// Render thread: the recovery list is (or is no longer) the screen the user is on.
void SetRecoveryListShown(bool shown);
bool RecoveryListShown();

}  // namespace varnod::gui::screens
