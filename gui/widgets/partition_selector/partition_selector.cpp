/*
 * Start swaps the caller's screen for a window with a scroll list and starts a background query
 * for the mounts. The task posts one mountResult to the queue it captured; Update takes it on a
 * later frame, remakes the rows if the mounts differ, and starts the next query when the period is
 * up. A tap on a row or on the back button sets shouldClose_, and the next Update calls close(),
 * which puts the screen back and drops the window and the queue. The task holds the queue and no
 * pointer to the picker, so the fields are touched on the caller's thread alone.
 */
#include "gui/widgets/partition_selector/partition_selector.h"

#include "gui/artwork/icons.h"
#include "gui/glimra/renderer/log.h"
#include "gui/glimra/separator.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/windows/windows.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include "server/modules/usb_mounter/api_client/usb_mounter_client.h"

namespace varnod::gui::widgets::partition_selector {
namespace {

namespace g = glimra;
using artwork::Icon;
constexpr auto kPollPeriod = std::chrono::seconds(3);

std::shared_ptr<g::Text> Centred(const std::string& value, const theme::Theme& th) {
  auto t = text::NewText(value, text::List3(), th.White, g::AlignCenter, g::AlignMiddle, g::TextFitEllipsis);
  t->Size = {0, 100};
  return t;
}

// The last element of a path, as a file name is shown.
std::string BaseName(std::string path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // A path of slashes alone, such as "///", has been trimmed to one and ends here; "/dev/sdb/" has
  // become "/dev/sdb" and goes on to give "sdb".
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<std::string> MountLabels(const std::vector<UsbMount>& mounts) {
  std::vector<std::string> disks, out;
  for (const UsbMount& m : mounts) {
    // A disk's number is its index in disks, so one that comes back later keeps it: sda, sdb, sda
    // gives 1, 2, 1.
    std::size_t number = 0;
    while (number < disks.size() && disks[number] != m.disk) ++number;
    if (number == disks.size()) disks.push_back(m.disk);
    const std::string name = !m.label.empty() ? m.label : !m.partition.empty() ? m.partition : BaseName(m.device);
    out.push_back("Диск " + std::to_string(number + 1) + ", Раздел " + name);
  }
  return out;
}

PartitionSelector::~PartitionSelector() = default;

void PartitionSelector::Start(g::ElementPtr root, g::Glimra* glim, theme::Theme th) {
  if (!root || !glim) return;
  root_ = root;
  glim_ = glim;
  theme_ = th;
  hasStarted_ = true;
  shouldClose_ = false;
  // A queue of its own for this opening: a query left over from an earlier one still holds the old
  // queue, so its late answer can't reach this list.
  resultChan_ = tasks::NewQueue<mountResult>();
  shown_.reset();
  nextTick_ = g::ToolkitClock().Now() + kPollPeriod;
  scroll_ = std::make_shared<g::ScrollElement>();
  scroll_->ScrollDeceleration = 2000;
  scroll_->SetElements({Centred("Поиск USB накопителей...", th)});
  // The handler only sets a flag. close() would take the window out of the tree while its own
  // button's handler is still running.
  auto back = buttons::CreatePrimaryIconButton(artwork::IconBytes(Icon::Back), 10, th,
                                               [this](g::Button&) { shouldClose_ = true; });
  selectorRoot_ = windows::CreateBgGreyWithHeader1(title_, "USB:\\", th, {back}, {scroll_});
  glim_->SwapElement(root_, selectorRoot_);
  requestMounts();
}

void PartitionSelector::Update(double, g::Point2D, const g::ElementList&) {
  if (shouldClose_) {
    close();
    return;
  }
  if (!hasStarted_) return;
  // A failed query carries no mounts, so below it is handled like an empty answer and the list
  // says that no drive was found.
  if (auto result = resultChan_->TryRecv()) {
    requestInFlight_ = false;
    if (result->err) g::GuiLog(result->err->Message());
    // The rows stay while the mounts do: rows made anew every period took a finger's
    // press with them, and the tap that came with the refresh was lost.
    if (shown_ != result->mounts) {
      // shown_ has no value at first, which differs from an empty list, so the first answer
      // replaces the search line even when it brings no mounts.
      shown_ = result->mounts;
      scroll_->SetElements(mountContent(result->mounts));
    }
  }
  const auto now = g::ToolkitClock().Now();
  // Missed periods are skipped, not made up: with the tick at 3 s and a frame at 10 s, the next
  // tick is 12 s and one query starts.
  if (nextTick_ && now >= *nextTick_) {
    while (*nextTick_ <= now) *nextTick_ += kPollPeriod;
    requestMounts();
  }
}

// A call while a query runs is dropped. Success and error both post a result, and Update clears
// the flag when it takes it; a path that posted nothing would stop the polling until the picker
// closes.
void PartitionSelector::requestMounts() {
  if (requestInFlight_ || !resultChan_) return;
  requestInFlight_ = true;
  tasks::Start("usb_mounts", [queue = resultChan_, until = std::chrono::steady_clock::now() + queryLimit] {
    // A mounter (or resolver) that takes the request and never answers would keep this
    // task, and with it the one query allowed, for good.
    const requests::CallDeadline deadline(until);
    modules::usb_mounter::UsbMounterApiClient client{modframe::ResolveModule(modules::usb_mounter::kName)};
    auto mounts = client.GetMounts();
    mountResult r;
    if (mounts) {
      r.mounts = mounts->mounts;
    } else {
      r.err = mounts.error();
    }
    (void)queue->TrySend(std::move(r));  // one query at a time: the queue is free
  });
}

g::ElementList PartitionSelector::mountContent(const std::vector<UsbMount>& mounts) {
  if (mounts.empty()) return {Centred("Не найден USB накопитель", theme_)};
  const auto labels = MountLabels(mounts);
  g::ElementList rows;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    // The handler keeps its own copy of the mount point, because the row lives on after the result
    // that brought the mounts is gone.
    auto row = buttons::CreateSelectorButton(labels[i], artwork::IconBytes(Icon::UsbDrive), theme_,
                                             [this, mountpoint = mounts[i].mountpoint](g::Button&) {
                                               if (onSelected_) onSelected_(mountpoint);
                                               shouldClose_ = true;
                                             },
                                             false);
    row->SetSize({100, 72});
    rows.push_back(row);
    rows.push_back(g::NewSeparator({}, {0, 2}));
  }
  rows.push_back(g::NewSeparator({}, {0, 16}));
  return rows;
}

// An empty title stops ShouldServeRequest from opening the picker again. The callback is kept for
// the next request. A task still running has the old queue, so the in-flight flag can be cleared
// and a new opening can query at once.
void PartitionSelector::close() {
  nextTick_.reset();
  if (glim_ && selectorRoot_ && root_) glim_->ReplaceElement(selectorRoot_, root_);
  title_.clear();
  hasStarted_ = false;
  shouldClose_ = false;
  requestInFlight_ = false;
  root_.reset();
  selectorRoot_.reset();
  scroll_.reset();
  shown_.reset();
  glim_ = nullptr;
  resultChan_.reset();
}

}  // namespace varnod::gui::widgets::partition_selector
