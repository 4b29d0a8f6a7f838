/*
 * Backs two screens: one lists the stored material profiles, the other shows one profile as rows
 * and lets the user edit, copy or import it. Calls to the modules run on tasks, and what they
 * return reaches the render thread through a one-slot channel or the `later_` queue, both emptied
 * in `Update`. Each entry to a screen makes a new channel, and the preview also fires its old stop
 * signal, so a task left over from an earlier entry cannot feed the new one. Edits appear in the
 * rows at once and go to `ProfileEditSaves`, which writes them one at a time. The edit counter and
 * the pending saves decide whether a loaded profile is recent enough to show.
 */
#include "gui/screens/profiles/material_profiles.h"

#include <cmath>
#include <algorithm>

#include "common/format.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/separator.h"
#include "gui/log/log.h"
#include "gui/screens/module_calls.h"
#include "gui/screens/screen_manager.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/input/ip_choice.h"
#include "gui/widgets/input/numeric.h"
#include "gui/widgets/input/string_input.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/windows/windows.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/hw_interaction/api_client/hw_interaction_api_client.h"

namespace varnod::gui::screens {

namespace {

namespace g = glimra;
namespace si = screen_indexes;
namespace mp = modules::material_profiles;
using namespace std::chrono_literals;

constexpr char kModule[] = "material-profiles";
constexpr char kNameEditorTitle[] = "Введите название профиля";
constexpr char kSaveFailed[] = "Не удалось сохранить профиль";
constexpr char kNameWithoutSeparators[] = "Введите имя без разделителей пути";
// What a failed read or save says when the profile module gave no reason of its own.
constexpr char kOpenFailedText[] = "Проверьте файл профиля и повторите попытку.";
constexpr char kSaveFailedText[] = "Профиль не сохранен. Повторите попытку.";

g::ElementPtr Gap(double height) { return g::NewSeparator({}, {height, height}); }

void Notify(ScreenManager& sm, const std::string& subtitle, const std::string& description) {
  NotifyOk(sm, "Ошибка", subtitle, description);
}

// The element behind an id, wrapper and all, so that what it wraps can be replaced.
std::shared_ptr<g::idElement> FindIdElement(const g::ElementPtr& e, const std::string& id) {
  if (!e) return nullptr;
  // The cast admits wrappers only, so an element of another type is just searched through. The
  // search is depth-first and the first match wins; an id found nowhere gives null.
  if (auto w = std::dynamic_pointer_cast<g::idElement>(e); w && w->id == id) return w;
  for (const auto& c : e->GetChildren()) {
    if (auto found = FindIdElement(c, id)) return found;
  }
  return nullptr;
}

// `ReadOnly` stays at the entry's default here, and the preview goes by that field when it chooses
// between editing a row and offering a copy.
modules::fs_rw::DirEntry StoredFile(const std::string& name, const std::string& path) {
  modules::fs_rw::DirEntry f;
  f.Name = name;
  f.Path = path;
  f.IsFile = true;
  return f;
}

}  // namespace

// Checked on names typed by the user before a save is started. "PLA 2" passes, while "", "..",
// "a/b" and "a\b" do not. Whether the name is already taken is a separate question, answered by
// `saveProfileNamed`.
bool ValidProfileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// --- screen 10 ---

g::ElementPtr createToolSelectorLabel(const std::string& label, const Theme& theme) {
  auto text = widgets::text::NewText(label, widgets::text::List3(), theme.White, g::AlignCenter, g::AlignMiddle,
                                     g::TextFitEllipsis);
  auto badge = std::make_shared<g::Button>();
  badge->Element_ = text;
  badge->Color_ = theme.Accent;
  badge->CornerRadius = 15;
  badge->Passthrough = true;
  auto spacer = [] { return g::NewSeparator({}, {0, 0}); };
  // The badge is the fifth of nine cells, so it sits in the middle row and middle column, and
  // empty separators fill the rest. It has no tap handler of its own: the row it is laid over has
  // one.
  return g::NewGridLayout({spacer(), spacer(), spacer(), spacer(), badge, spacer(), spacer(), spacer(), spacer()},
                          {-1, 60, 56}, {-1, 30, -1});
}

g::ElementPtr MaterialProfilesSelector::Create(Point2D, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                                               const std::any&) {
  // The position is kept only when coming back from a screen with a higher index. Returning from
  // the preview (11) to this screen (10) keeps it; arriving from a lower index starts at the top.
  if (previous < id) currentScrollPos_ = 0;
  // At this point the list holds only a placeholder, so the position has to be applied again once
  // the real rows have arrived.
  needsScrollPosRestore_ = true;
  SM.SetDashboardActive(true);
  theme_ = theme;
  scroll_ = NewList();
  scroll_->SetElements({EmptyListText("", theme.White, 96)});
  scroll_->SetScrollPositionNormalized(currentScrollPos_);
  // A task from an earlier entry still holds the channel of that entry, so its late rows end up
  // there and not in this list.
  updateContentChan_ = std::make_shared<common::Channel<g::ElementList>>(1);
  // The module is looked up by the task, at each entry.
  widgets::tasks::Start("material profiles", [this, out = updateContentChan_, theme] {
    mp::MaterialProfilesApiClient client;
    client.Port = modframe::ResolveModule(kModule);
    requestContent(out, client, theme);
  });
  auto import = widgets::buttons::CreateDarkDefaultSmallButton(
      "Импорт", theme, [this](g::Button&) { SM.RequestScreen(si::kMaterialProfilesImport, {}); });
  return widgets::windows::CreateBgGreyWithHeader1("Профили материалов", "", theme,
                                                   {HomeButton(theme, [this] { RequestHomeOnTask(SM); }), import}, {scroll_});
}

// Reads none of the screen's fields: the rows it builds reach the screen through `out`, and
// their taps run on the render thread.
void MaterialProfilesSelector::requestContent(std::shared_ptr<common::Channel<g::ElementList>> out,
                                              const mp::MaterialProfilesApiClient& client, const Theme& theme) {
  auto listing = client.ListAllMaterials();
  // On a failed listing nothing is sent, and the placeholder stays on the screen. The same holds
  // below when the tools cannot be read.
  if (!listing) {
    log::Line(listing.error().Message());
    return;
  }
  modules::hw_interaction::HwInteractionApiClient hw;
  hw.Resolve();
  auto tools = hw.GetTools();
  if (!tools) return;
  // Maps a profile path to the numbers of the tools that use it, counted from 1. If tools with ids
  // 0 and 2 share a profile, its label grows from "1" to "1,3".
  std::map<std::string, std::string> badges;
  for (const auto& tool : *tools) {
    auto assigned = client.GetToolProfile(static_cast<std::uint8_t>(tool.Id));
    if (!assigned) continue;
    auto& label = badges[assigned->path];
    label += (label.empty() ? "" : ",") + std::to_string(tool.Id + 1);
  }
  g::ElementList rows;
  // A folder inside the user's folder is listed too, but it is no profile to open.
  std::vector<modules::fs_rw::DirEntry> entries;
  std::copy_if(listing->begin(), listing->end(), std::back_inserter(entries),
               [](const modules::fs_rw::DirEntry& e) { return !e.IsDir; });
  // Two passes put the profiles in use by a tool first, with their badge, and the others after
  // them. Within each group the order of the listing is kept.
  for (auto& entry : entries) {
    const auto badge = badges.find(entry.Path);
    if (badge == badges.end()) continue;
    g::ElementList row;
    appendProfileFile(row, entry, theme);
    auto stacked = g::NewMarginLayout({row.front(), g::WithZ(createToolSelectorLabel(badge->second, theme), 1)}, {0});
    stacked->SetSize({100, 72});
    rows.push_back(stacked);
    rows.push_back(Gap(2));
    // An empty path marks the entry as placed, so the second pass skips it. The tap handler built
    // above holds its own copy of the entry and still has the path.
    entry.Path.clear();
  }
  for (const auto& entry : entries) {
    if (entry.Path.empty()) continue;
    appendProfileFile(rows, entry, theme);
    rows.push_back(Gap(2));
  }
  rows.push_back(Gap(16));
  // The channel was made for this entry and the task sends once, so its single slot is free.
  out->TrySend(std::move(rows));
}

void MaterialProfilesSelector::appendProfileFile(g::ElementList& list, const modules::fs_rw::DirEntry& entry,
                                                 const Theme& theme) {
  const auto icon = entry.ReadOnly ? artwork::Icon::ProfileBuiltin : artwork::Icon::ProfileUser;
  auto row = widgets::buttons::CreateSelectorButton(entry.Name, artwork::IconBytes(icon), theme,
                                                    [this, entry](g::Button&) {
                                                      // Stored at the tap because `Create` builds a new
                                                      // list when the user returns, and the old one can no
                                                      // longer be asked.
                                                      if (scroll_) currentScrollPos_ = scroll_->GetScrollPositionNormalized();
                                                      SM.RequestScreen(si::kMaterialProfilePreview,
                                                                       MaterialProfilePreviewRequest{entry, false});
                                                    },
                                                    false);
  row->SetSize({100, 72});
  list.push_back(row);
}

void MaterialProfilesSelector::updateContent(g::ElementList list) {
  ReplaceRows(*scroll_, std::move(list));
  // The position is restored once per entry, with the first rows to arrive.
  if (needsScrollPosRestore_) {
    scroll_->SetScrollPositionNormalized(currentScrollPos_);
    needsScrollPosRestore_ = false;
  }
}

void MaterialProfilesSelector::Update(double, Point2D, const g::ElementList&) {
  // Both fields are set by `Create`; until then there is nothing to poll or fill.
  if (!updateContentChan_ || !scroll_) return;
  if (auto list = updateContentChan_->TryRecv()) updateContent(std::move(*list));
}

// --- screen 11 ---

const std::vector<MaterialProfileKey>& MaterialProfileKeys() {
  // The rows' tap handlers and the editors' callbacks keep references to these entries, so the
  // table must live on and its elements must not move. The order here is the order on the screen.
  // The unit "choice" marks a row picked from a list, where the position of an option is the
  // number stored: "Блок 400" is 1.
  static const std::vector<MaterialProfileKey> kKeys = {
      {"ExtruderTemp", "Температура сопла", "°C", 10, true, {}},
      {"TableTemp", "Температура платформы", "°C", 10, true, {}},
      {"ChamberTemp", "Температура камеры", "°C", 10, true, {}},
      {"FlExtruderTemp", "Температура сопла (первый слой)", "°C", 10, true, {}},
      {"FlTableTemp", "Температура платформы (первый слой)", "°C", 10, true, {}},
      {"RadiatorMaxTemp", "Контроль холодной зоны", "°C", 10, true, {}},
      {"ExtractMaterialTemp", "Температура извлечения", "°C", 10, true, {}},
      {"ExtractMaterialSpeed", "Скорость извлечения", "мм/с", 1, true, {}},
      {"IdleTemp", "Температура при неактивности", "°C", 10, true, {}},
      {"IdleTime", "Время до перехода в режим неактивности", "сек", 10, true, {}},
      {"MinLayerTime", "Минимальное время слоя", "сек", 1, true, {}},
      {"FanModelCoolingPrc", "Обдув модели", "%", 10, true, {}},
      {"FanInflowPrc", "Охлаждение камеры", "%", 10, true, {}},
      {"FanCirculationPrc", "Циркуляция камеры", "%", 10, true, {}},
      {"RetractionLength", "Длина отката", "мм", 0.1, false, {}},
      {"UnretractionLength", "Длина возврата", "мм", 0.1, false, {}},
      {"RetractionSpeed", "Скорость отката и возврата", "мм/c", 1, true, {}},
      {"FilamentPushOnClearLength", "Длина прочистки", "мм", 1, true, {}},
      {"FilamentReturnLength", "Доп. возврат при быстром переключении", "мм", 0.1, false, {}},
      {"ZHopMm", "Z-прыжок", "мм", 1, true, {}},
      {"FlowMultiplier", "Коэффициент подачи", "%", 1, true, {}},
      {"RequiredHeaterType", "Рекомендуемый нагревательный блок", "choice", std::nullopt, false, {"Блок 250", "Блок 400"}},
      {"IsSoluble", "Материал растворимой поддержки", "choice", std::nullopt, false, {"Нет", "Да"}},
      {"DryingTemp", "Температура сушки", "°C", 10, true, {}},
      {"DryingTime", "Время сушки", "м", 30, true, {}},
      {"AfterDryingTemp", "Температура хранения", "°C", 10, true, {}},
      {"PressureAdvance", "Компенсация давления", "", 0.005, false, {}},
      {"FanOuterOnly", "Обдувать только внешнюю поверхность", "choice", std::nullopt, false, {"Нет", "Да"}},
      {"BridgeSpeed", "Скорость мостов", "мм/с", 5, true, {}},
      {"BridgeFanPrc", "Обдув мостов", "%", 10, true, {}},
  };
  return kKeys;
}

// Turns a field of the profile into the value a row shows, or nothing if the row is to be left
// out. Whether a number is stored as an integer or a real is preserved, because `requestInput`
// picks the editor by it.
std::optional<ProfileValue> RowValue(const MaterialProfileKey& key, const common::Json& profile) {
  common::Json v;
  if (key.ProfileKey == "IsSoluble") {
    // This key is no field of its own but a bit of `Flag`. A missing or non-integer `Flag` counts
    // as 0, so this row appears in any case, unlike the others, which need their key in the
    // profile.
    const auto flag = profile.find("Flag");
    const auto bits = flag != profile.end() && flag->is_number_integer() ? flag->get<std::int64_t>() : 0;
    v = (bits & mp::kFlagSoluble) ? 1 : 0;
  } else {
    const auto it = profile.find(key.ProfileKey);
    if (it == profile.end()) return std::nullopt;
    v = *it;
  }
  // Booleans become 0 or 1 so that they can index the options: `FanOuterOnly` set to true selects
  // "Да".
  if (v.is_boolean()) v = v.get<bool>() ? 1 : 0;
  const bool choice = key.Unit == "choice";
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (choice) return Choice{static_cast<int>(n), key.ChoiceOptions};
    return n;
  }
  if (v.is_number()) {
    if (choice) return Choice{0, {}};
    return v.get<double>();
  }
  return std::nullopt;
}

std::string RowText(const ProfileValue& value) {
  if (const auto* c = std::get_if<Choice>(&value)) {
    // A stored number with no matching option is shown as it is: with two options, 0 and 1 give
    // their texts and 5 gives "5".
    if (c->Value >= 0 && static_cast<std::size_t>(c->Value) < c->Options.size()) return c->Options[c->Value];
    return std::to_string(c->Value);
  }
  if (const auto* d = std::get_if<double>(&value)) return widgets::input::formatValue(*d);
  return std::to_string(std::get<std::int64_t>(value));
}

// The key's step applies only if its kind matches the kind of the stored value. A
// `RetractionLength` stored as the integer 1 gets 10 and not 0.1, which would become 0 once cast
// to an integer for the integer editor.
double EditorStep(const MaterialProfileKey& key, bool integer_value) {
  if (!key.FastEditStep || key.StepIsInt != integer_value) return 10;
  return *key.FastEditStep;
}

// Sets one field by a round trip through JSON, so a field can be addressed by its key. If the
// changed JSON does not decode, the profile comes back unchanged.
mp::Profile WithValue(const mp::Profile& profile, const std::string& key, const common::Json& value) {
  common::Json j = profile;
  j[key] = value;
  auto changed = mp::DecodeProfile(j, mp::IntegerNumbers::kWhole);
  return changed ? *changed : profile;
}

MaterialProfilePreview::~MaterialProfilePreview() {
  // Ends the sending loop of a load that is still waiting for its slot; the task shares ownership
  // of the signal, so it can read it after the screen is gone.
  if (stop_) stop_->Fire();
}

void MaterialProfilePreview::OnScreenExit() {
  if (stop_) stop_->Fire();
  later_->Clear();
}

g::ElementPtr MaterialProfilePreview::Create(Point2D, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                                             const std::any& data) {
  SM.SetDashboardActive(true);
  MaterialProfilePreviewRequest req;
  if (const auto* r = DataAs<MaterialProfilePreviewRequest>(data)) {
    req = *r;
  } else {
    log::Line("[mpp] you've got some bad data");
    // Requesting another screen does not end this function: the rest still builds a window, from
    // an empty request.
    SM.RequestScreen(si::kMaterialProfilesSelector, {});
  }
  input_.reset();
  // These point into the element tree of the previous entry. `Update` looks them up again in the
  // new tree.
  titleEl_.reset();
  hintEl_.reset();
  prevScreen_ = si::kMaterialProfilesSelector;
  importing_ = req.Import;
  importedProfile_.reset();
  // An import goes back to the screen it was opened from, whereas a stored profile goes back to
  // the selector.
  if (importing_ && previous != 0) prevScreen_ = previous;
  theme_ = theme;
  file_ = req.File;
  profileUpdateChan_ = std::make_shared<common::Channel<ProfileData>>(1);
  scroll_ = NewList();
  if (previous < id || importing_) scrollProgress_ = 0;
  // The old signal is fired before it is replaced: tasks of the previous entry hold that one and
  // would otherwise keep running, with nothing left to stop them.
  if (stop_) stop_->Fire();
  stop_ = std::make_shared<common::Signal>();
  later_->Clear();
  // Must follow the assignments above, since the task copies the path, the channel, the signal and
  // the screen to return to at this moment.
  FetchData();

  // The hourglass stands for a load in progress and is swapped for the back arrow by
  // `showProfile`. The button already works while loading.
  goBackButton_ = IconButton(artwork::Icon::Hourglass, theme, [this] {
    keepScrollPosition();
    SM.RequestScreen(prevScreen_, {});
  });
  optionButton_ = widgets::buttons::CreateOptionButton(importing_ ? "Сохранить" : "Опции", theme, [this](g::Button&) {
    keepScrollPosition();
    if (importing_) {
      saveImported();
    } else {
      SM.RequestScreen(si::kMaterialProfileOptions, MaterialProfileOptionsRequest{file_});
    }
  });
  return widgets::windows::CreateWhiteWithAntiscroll("Чтение файла...", "Пожалуйста, подождите", theme,
                                                     {goBackButton_, optionButton_},
                                                     {g::NewGridLayout({scroll_}, {-1}, {-1})});
}

mp::MaterialProfilesApiClient MaterialProfilesModule() {
  mp::MaterialProfilesApiClient client;
  client.Port = modframe::ResolveModule(kModule);
  return client;
}

// The buttons are told apart by their position: 0 renames and 1 replaces. The second exists only
// if the holder of the name may be replaced. A new name is saved without permission to overwrite,
// so it is checked again and may raise the same question; replacing saves under the old name with
// that permission.
void AskReplaceOrRename(ScreenManager& sm, const std::string& name, const std::string& proposal, bool replaceable,
                        const std::shared_ptr<common::Signal>& stop, const std::shared_ptr<RenderQueue>& later,
                        NameAsker askName, std::function<void(const std::string&, bool)> save) {
  std::vector<std::string> buttons{"Переименовать"};
  if (replaceable) buttons.push_back("Заменить");
  AskThen(sm,
          {"Профиль уже существует", name, "Выберите, что сделать с профилем с таким именем.", std::move(buttons),
           nullptr},
          stop, later, [name, proposal, askName = std::move(askName), save = std::move(save)](int pressed) {
            if (pressed == 0) askName(proposal, [save](const std::string& n) { save(n, false); });
            if (pressed == 1) save(name, true);
          });
}

// The result has three forms: `failure` if the module refused, `proposal` if the name is taken and
// nothing was stored, and otherwise `path` of the stored profile. Callers test them in that order.
// With `overwrite` set, the listing is skipped and the name is written directly.
profileSaveOutcome saveProfileNamed(const std::string& name, const mp::Profile& profile, bool overwrite) {
  const auto client = MaterialProfilesModule();
  profileSaveOutcome out;
  if (!overwrite) {
    auto listing = client.ListAllMaterials();
    if (!listing) {
      out.failure = listing.error();
      return out;
    }
    if (const auto holder = mp::NameHolder(*listing, name)) {
      out.proposal = nextMaterialProfileCopyName(name, *listing);
      // A read-only holder cannot be replaced, so the user is then offered only a new name.
      out.replaceable = !holder->ReadOnly;
      return out;
    }
  }
  auto stored = client.CreateProfileByName(name, profile);
  if (!stored) {
    out.failure = stored.error();
  } else {
    out.path = stored->path;
  }
  return out;
}

// The task gets copies of what it needs and a pointer to the screen manager, and does not touch
// the screen's own fields. The edit count travels with the result: `Update` compares it with the
// current one to tell whether an edit was made meanwhile.
void MaterialProfilePreview::FetchData() {
  widgets::tasks::Start("material profile", [sm = &SM, path = file_.Path, importing = importing_, prev = prevScreen_,
                                             out = profileUpdateChan_, stop = stop_, edits = edits_] {
    const mp::MaterialProfilesApiClient client = MaterialProfilesModule();
    auto profile = client.GetProfile(path);
    if (!profile) {
      // Once the screen has been left, the task ends silently. Requesting a screen here would pull
      // the user away from wherever they have gone.
      if (stop->Fired()) return;
      GUI_LOGF("cannot read profile %s: %v", path, profile.error());
      if (importing) Notify(*sm, "Не удалось открыть профиль", errorNoticeText(profile.error(), kOpenFailedText));
      sm->RequestScreen(prev, {});
      return;
    }
    auto limits = client.GetProfileLimits();
    if (!limits) {
      if (!stop->Fired()) sm->RequestScreen(prev, {});
      return;
    }
    ProfileData data{std::move(*profile), std::move(*limits), edits};
    // `Update` does not empty the slot while an editor is open, so one attempt may not be enough.
    // The send is retried in slices of 100 ms so that the signal is checked in between and the
    // task ends soon after the screen is left.
    while (!stop->Fired() && !out->SendFor(data, 100ms)) {
    }
  });
}

void MaterialProfilePreview::keepScrollPosition() {
  if (scroll_) scrollProgress_ = scroll_->GetScrollPositionNormalized();
}

void MaterialProfilePreview::openStored(const std::string& name, const std::string& path) {
  SM.RequestScreen(si::kMaterialProfilePreview, MaterialProfilePreviewRequest{StoredFile(name, path), false});
}

void MaterialProfilePreview::Update(double dt, Point2D size, const g::ElementList& children) {
  // While an editor is being served, neither the queue nor the channel is read; both wait for a
  // later pass.
  if (ServeEditor(input_.get(), SM, dt, size, children, theme_)) return;
  // Answers to questions may arm the next editor: only once the last one has closed.
  later_->Run();
  if (!titleEl_ || !hintEl_) {
    titleEl_ = std::dynamic_pointer_cast<g::Text>(g::PickElementByID(children, "title"));
    hintEl_ = std::dynamic_pointer_cast<g::Text>(g::PickElementByID(children, "hint"));
  }
  if (!profileUpdateChan_) return;
  auto data = profileUpdateChan_->TryRecv();
  // A load that began before the last edit, or while one is being saved, shows an older
  // profile: the load that follows the last save shows the stored one.
  if (data && data->Edits == edits_ && !saves_->Pending(file_.Path)) showProfile(*data);
}

void MaterialProfilePreview::showProfile(const ProfileData& data) {
  // From here on rows can be tapped and an import can be saved: until a profile is set, those
  // handlers return at once. The field holds the current profile for stored files as well as for
  // imported ones.
  importedProfile_ = data.Profile.profile;
  limits_ = data.Limits;
  if (titleEl_) titleEl_->SetText(file_.Name);
  if (hintEl_) hintEl_->SetText("Профиль материала");
  if (auto icon = FindIdElement(goBackButton_, "icon")) {
    icon->Element_ = widgets::buttons::ThemedImage(artwork::IconBytes(artwork::Icon::Back));
    g::RequestRedraw();
  }
  showRows(*importedProfile_);
}

void MaterialProfilePreview::showRows(const mp::Profile& profile) {
  const common::Json values = profile;
  g::ElementList rows;
  for (const auto& key : MaterialProfileKeys()) {
    auto value = RowValue(key, values);
    if (!value) continue;
    // The handler copies the value but refers to the key, which lives in the static table.
    rows.push_back(widgets::buttons::CreateDefaultInput(key.Localization, RowText(*value), key.Unit, theme_,
                                                        [this, &key, v = *value](g::Button&) { tapRow(key, v); }));
  }
  ReplaceRows(*scroll_, std::move(rows));
  scroll_->SetScrollPositionNormalized(scrollProgress_);
}

void MaterialProfilePreview::tapRow(const MaterialProfileKey& key, const ProfileValue& value) {
  // An imported profile is only shown; its values can be edited after it has been saved and opened
  // as a stored one.
  if (importing_ || !importedProfile_) return;
  if (!file_.ReadOnly) {
    requestInput(key, value);
    return;
  }
  AskThen(SM,
          {"Сообщение", "Данный профиль не может быть изменен",
           "Вы можете создать копию этого профиля и вносить в нее изменения для дальнейшего использования.",
           {"Отменить", "Создать копию"}, nullptr},
          stop_, later_, [this, profile = *importedProfile_](int pressed) {
            if (pressed != 1) return;
            armNameEditor(file_.Name + " (USER)",
                          [this, profile](const std::string& name) { saveBuiltInCopyAs(name, profile, false); });
          });
}

// One round of a loop that the user drives: check the name, save on a task, then report a failure,
// ask about a taken name, or open the copy. The answer about a taken name calls this method again,
// with a new name or with `overwrite` set.
void MaterialProfilePreview::saveBuiltInCopyAs(const std::string& name, const mp::Profile& profile, bool overwrite) {
  if (!ValidProfileName(name)) return Notify(SM, kSaveFailed, kNameWithoutSeparators);
  // A copy made a second time proposes the same name: a profile stored under it is only
  // replaced when the user says so.
  OnTaskThen<profileSaveOutcome>(
      "profile copy", stop_, later_, [name, profile, overwrite] { return saveProfileNamed(name, profile, overwrite); },
      [this, name, profile](profileSaveOutcome out) {
        if (out.failure) {
          // The editor has closed: the module's own words say why nothing was stored.
          GUI_LOGF("cannot copy profile %s as %s: %v", file_.Path, name, *out.failure);
          return Notify(SM, kSaveFailed, errorNoticeText(*out.failure, kSaveFailedText));
        }
        if (out.proposal) {
          AskReplaceOrRename(
              SM, name, *out.proposal, out.replaceable, stop_, later_,
              [this](const std::string& start, auto done) { armNameEditor(start, std::move(done)); },
              [this, profile](const std::string& n, bool replace) { saveBuiltInCopyAs(n, profile, replace); });
          return;
        }
        keepScrollPosition();
        openStored(name, out.path);
      });
}

// Only prepares the editor; `Update` serves it on its next pass. Whatever editor `input_` held
// before is destroyed.
void MaterialProfilePreview::armNameEditor(const std::string& start, std::function<void(const std::string&)> done) {
  auto editor = std::make_unique<widgets::input::InputString>();
  editor->Request(kNameEditorTitle, start, true);
  editor->OnInputFinishCallback(std::move(done));
  input_ = std::move(editor);
}

void MaterialProfilePreview::requestInput(const MaterialProfileKey& key, const ProfileValue& value) {
  // The finished editor changes the profile as it is then, edits still being saved
  // included, not as it was when the row was tapped.
  if (const auto* choice = std::get_if<Choice>(&value)) {
    auto editor = std::make_unique<widgets::input::InputChoice>();
    editor->Request(key.Localization, choice->Value, choice->Options);
    editor->OnInputFinishCallback([this, &key](int index) {
      if (!importedProfile_) return;
      if (key.ProfileKey == "IsSoluble") {
        const std::uint16_t was = importedProfile_->Flag;
        // Only the one bit is set or cleared, and the other bits of `Flag` are written back as
        // they were.
        const std::uint16_t flag =
            index == 1 ? (was | mp::kFlagSoluble) : (was & static_cast<std::uint16_t>(~mp::kFlagSoluble));
        updateValue("Flag", flag);
      } else if (key.ProfileKey == "FanOuterOnly") {
        // This field is written as a boolean, which `RowValue` turns back into 0 or 1 for the row.
        updateValue(key.ProfileKey, index == 1);
      } else {
        updateValue(key.ProfileKey, index);
      }
    });
    input_ = std::move(editor);
    return;
  }
  const auto limit = limits_.find(key.ProfileKey);
  // Without both bounds no numeric editor is opened, and the tap only leaves a line in the log.
  if (limit == limits_.end() || !limit->second.Minimum || !limit->second.Maximum) {
    log::Line("limit doesnt exist for " + key.ProfileKey);
    return;
  }
  const bool integer = std::holds_alternative<std::int64_t>(value);
  const double step = EditorStep(key, integer);
  if (integer) {
    auto editor = std::make_unique<widgets::input::InputInt>();
    // The integer editor takes whole bounds, cut towards zero: limits of 0.5 and 99.9 become 0 and
    // 99.
    editor->Request(key.Localization, key.Unit, static_cast<std::int32_t>(std::get<std::int64_t>(value)),
                    static_cast<std::int32_t>(std::trunc(*limit->second.Minimum)),
                    static_cast<std::int32_t>(std::trunc(*limit->second.Maximum)), static_cast<std::int32_t>(step));
    editor->OnInputFinishCallback([this, &key](std::int32_t v) { updateValue(key.ProfileKey, v); });
    input_ = std::move(editor);
    return;
  }
  auto editor = std::make_unique<widgets::input::InputReal>();
  editor->Request(key.Localization, key.Unit, std::get<double>(value), *limit->second.Minimum,
                  *limit->second.Maximum, step);
  editor->OnInputFinishCallback([this, &key](double v) { updateValue(key.ProfileKey, v); });
  input_ = std::move(editor);
}

void MaterialProfilePreview::updateValue(const std::string& key, const common::Json& value) {
  if (!importedProfile_) return;
  // The edit builds on the last one, saved or not yet: the rows show it at once, and the
  // saves go out one after another, each with every edit made so far, so that a quick
  // second edit neither undoes the first nor is overtaken by it.
  importedProfile_ = WithValue(*importedProfile_, key, value);
  // Makes every load begun before this edit outdated: one that started at count 3 is dropped by
  // `Update` once the count is 4.
  ++edits_;
  keepScrollPosition();
  showRows(*importedProfile_);
  // The outcome comes back to this screen while it is shown: a load then shows what is
  // stored, and a failure is told there. Posted after the screen was left, it is dropped
  // with the rest of what waits for the screen.
  saves_->Save(file_.Path, *importedProfile_,
               [later = later_, self = this](const std::string& path, const common::Status& saved) {
                 std::optional<common::Error> failure;
                 if (!saved) failure = saved.error();
                 if (failure) GUI_LOGF("cannot save profile %s: %v", path, *failure);
                 later->Post([self, path, failure] {
                   // The screen object is reused for other profiles, so an outcome for a file no
                   // longer shown is ignored.
                   if (self->file_.Path != path) return;
                   if (failure) Notify(self->SM, kSaveFailed, errorNoticeText(*failure, kSaveFailedText));
                   self->FetchData();
                 });
               });
}

// Keeps at most one waiting profile per path, the newest taking the place of an older one. If
// edits B and C come while A is being written, the waiting entry goes from B to C and only A and C
// are written. This loses nothing, as each profile carries the edits before it. `done_` is shared
// by all paths: the latest callback reports for each of them.
void ProfileEditSaves::Save(const std::string& path, const mp::Profile& profile, Done done) {
  std::lock_guard lock(mu_);
  done_ = std::move(done);
  const auto same = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.first == path; });
  if (same != waiting_.end()) {
    same->second = profile;
  } else {
    waiting_.emplace_back(path, profile);
  }
  // A running task will find the new entry itself. Starting a second one would allow two writes to
  // overtake each other.
  if (running_) return;
  running_ = true;
  // The task shares ownership, so queued edits are still written if the screen goes away. The
  // object must therefore itself be held by a `shared_ptr`.
  widgets::tasks::Start("profile save", [self = shared_from_this()] { self->run(); });
}

bool ProfileEditSaves::Pending(const std::string& path) const {
  std::lock_guard lock(mu_);
  return saving_ == path ||
         std::any_of(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.first == path; });
}

void ProfileEditSaves::run() {
  for (;;) {
    std::pair<std::string, mp::Profile> next;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        // Cleared under the same lock as the check for an empty list, so that `Save` either adds
        // its entry before the check or sees that it must start a new task.
        running_ = false;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.erase(waiting_.begin());
      // The path moves from waiting to being saved under one lock, so `Pending` has no moment in
      // between at which it would miss it.
      saving_ = next.first;
    }
    // Called without the lock, so that `Save` and `Pending`, which the render thread uses, do not
    // wait for the module to answer.
    auto stored = MaterialProfilesModule().CreateProfile(next.first, next.second);
    const common::Status saved = stored ? common::Ok() : common::Status(common::Fail(stored.error()));
    Done done;
    bool more = false;
    {
      std::lock_guard lock(mu_);
      // Cleared before the callback below, because that leads to a new load, which `Update` would
      // drop while the path still counts as pending.
      saving_.clear();
      const auto of_path = [&](const auto& w) { return w.first == next.first; };
      // Edits made while a save failed built on the refused value: the rows go back to
      // what is stored.
      if (!saved) std::erase_if(waiting_, of_path);
      more = std::any_of(waiting_.begin(), waiting_.end(), of_path);
      done = done_;
    }
    // With a later edit of the same path waiting, the outcome is not reported yet; the last save
    // of the path does so. A failure has emptied the path's entries above and is therefore
    // reported at once.
    if (!more && done) done(next.first, saved);
  }
}

void MaterialProfilePreview::saveImported() {
  // The button can be pressed before the file has been read, when there is nothing to save yet.
  if (!importedProfile_) return;
  armNameEditor(file_.Name, [this, profile = *importedProfile_](const std::string& name) {
    saveImportedProfileAs(name, profile, false);
  });
}

// Goes through the same rounds as `saveBuiltInCopyAs`, but after a successful save it asks before
// opening the stored profile.
void MaterialProfilePreview::saveImportedProfileAs(const std::string& name, const mp::Profile& profile,
                                                   bool overwrite) {
  if (!ValidProfileName(name)) {
    Notify(SM, kSaveFailed, kNameWithoutSeparators);
    return;
  }
  // The listing and the save run on a task; the questions and notices follow on the render
  // thread.
  OnTaskThen<profileSaveOutcome>(
      "profile import", stop_, later_, [name, profile, overwrite] { return saveProfileNamed(name, profile, overwrite); },
      [this, name, profile](profileSaveOutcome out) {
        if (out.failure) {
          GUI_LOGF("cannot save imported profile %s: %v", name, *out.failure);
          Notify(SM, kSaveFailed, errorNoticeText(*out.failure, kSaveFailedText));
          return;
        }
        if (out.proposal) {
          AskReplaceOrRename(
              SM, name, *out.proposal, out.replaceable, stop_, later_,
              [this](const std::string& start, auto done) { armNameEditor(start, std::move(done)); },
              [this, profile](const std::string& n, bool replace) { saveImportedProfileAs(n, profile, replace); });
          return;
        }
        AskThen(SM,
                {"Уведомление", "Профиль сохранен",
                 common::Sprintf("Профиль %s был добавлен в базу профилей. Хотите перейти к нему?", name),
                 {"Закрыть", "Перейти"}, nullptr},
                stop_, later_, [this, name, path = out.path](int pressed) {
                  // Any other answer leaves the user on the imported file.
                  if (pressed == 1) openStored(name, path);
                });
      });
}

}  // namespace varnod::gui::screens
