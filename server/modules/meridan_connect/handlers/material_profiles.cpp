// Commands 32-37: list, fetch, receive, delete and rename material profiles, and the
// clean-up of uploaded job files (36). Commands that change profiles answer "done"
// whatever happened; the slicer lists again to see the outcome.
#include "server/modules/meridan_connect/handlers/material_profiles.h"

#include <chrono>
#include <cmath>
#include <shared_mutex>

#include "common/clock.h"
#include "server/core/tlv/tlv.h"
#include "server/modules/material_profiles/api_client/renaming.h"
#include "server/modules/meridan_connect/handlers/print_list_store.h"
#include "server/modules/meridan_connect/handlers/task_files.h"
#include "server/modules/meridan_connect/handlers/wire_names.h"

namespace varnod::modules::meridan_connect {

namespace {

using protocol::Bytes;
using protocol::ByteView;
using material_profiles::Profile;

// Starts a record: the tag, then the byte count of the value, 16 bits each. The caller must append
// exactly `length` bytes afterwards, and no more than 65535 fit the field.
void Head(Bytes& out, std::uint16_t tag, std::size_t length) {
  protocol::appendU16(out, tag);
  protocol::appendU16(out, static_cast<std::uint16_t>(length));
}
// Keeps only the low 16 bits of the value: 70000 goes out as 4464 and -1 as 65535.
void U16Record(Bytes& out, std::uint16_t tag, std::int64_t value) {
  Head(out, tag, 2);
  protocol::appendU16(out, static_cast<std::uint16_t>(value & 0xffff));
}
void TextRecord(Bytes& out, std::uint16_t tag, const std::string& text) {
  Head(out, tag, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// Port 0 means not resolved yet. The lookup happens on first use and is kept; while it yields 0
// the next command tries again.
bool EnsureClient(MeridanConnect& m) {
  if (m.materialProfilesClient.port() == 0) m.materialProfilesClient.setPort(m.resolveModule("material-profiles"));
  return m.materialProfilesClient.port() != 0;
}

// "/profiles/a.json" gives "a.json"; a path without a slash comes back whole.
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The MD5 digest of a profile's path (a path is never GUID text, so guidFromID digests it).
protocol::GUID Digest(const std::string& path) { return protocol::guidFromID(path); }

// The new name of command 37 fills payload bytes 16..55.
constexpr std::size_t kProfileNameSize = 40;

// Gives a decoded TLV value the JSON form DecodeProfile takes. Raw bytes become a string of the
// same bytes, floats widen to double, and the other types convert directly.
common::Json TlvToJson(const tlv::TlvValue& value) {
  return std::visit(
      [](const auto& v) -> common::Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, tlv::Bytes>) {
          return common::Json(std::string(v.begin(), v.end()));
        } else if constexpr (std::is_same_v<T, float>) {
          return common::Json(static_cast<double>(v));
        } else {
          return common::Json(v);
        }
      },
      value);
}

// Whole seconds, cut to the 32 bits of the time fields in the TLV file.
std::uint32_t NowSeconds() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(common::SystemClock().WallNow().time_since_epoch()).count());
}

// Stores each profile of the file on its own: one that cannot be mapped or created is logged and
// skipped, and the rest still go in. An empty file, an unresolved module, a parse error or a
// failed listing ends the import before anything is stored.
void importMaterialProfilesFromTLV(MeridanConnect& m, ByteView bytes) {
  if (bytes.empty() || !EnsureClient(m)) return;
  const auto parsed = tlv::ParseTlvFileContent(bytes);
  if (!parsed) {
    m.log.Printf("failed to parse exported material profile TLV: %v", parsed.error());
    return;
  }
  const material_profiles::MaterialProfilesApiClient client = m.materialProfilesClient.get();
  // The slicer cannot be asked whether a profile of the printer may be replaced, and it
  // hears "done" either way: a name the printer holds is never stored over.
  auto listing = client.ListAllMaterials();
  if (!listing) {
    m.log.Printf("failed to list material profiles: %v", listing.error());
    return;
  }
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    const tlv::TlvProfile& fields = (*parsed)[i];
    // The number is the profile's position in the file, counted from 1, not a count of nameless
    // ones: if only the second profile lacks a usable name, it becomes "imported_material_2".
    std::string name = "imported_material_" + std::to_string(i + 1);
    if (auto it = fields.find("Name"); it != fields.end()) {
      // The profile module names the file after the profile: a name that cannot be one
      // file name keeps the numbered default.
      if (const auto* text = std::get_if<std::string>(&it->second); text && CheckWireName(*text)) {
        name = std::string(TrimBlanks(*text));
      }
    }
    common::Json object = common::Json::object();
    for (const auto& [key, value] : fields) object[key] = TlvToJson(value);
    common::Result<Profile> profile = material_profiles::DecodeProfile(object, material_profiles::IntegerNumbers::kWhole);
    if (!profile) {
      m.log.Printf("failed to map imported material profile %q: %v", name, profile.error());
      continue;
    }
    // Only a blank Name is replaced. A name such as "a/b", refused as a file name, stays inside
    // the profile while its file is called "imported_material_3" or the like.
    if (TrimBlanks(profile->Name).empty()) profile->Name = name;
    // On a clash the file name and the Name inside the profile change together, so that the slicer
    // does not see two profiles under one name.
    if (material_profiles::NameHolder(*listing, name)) {
      const std::string free = material_profiles::nextMaterialProfileCopyName(name, *listing);
      m.log.Printf("material profile %q exists: the imported one is stored as %q", name, free);
      name = free;
      profile->Name = name;
    }
    const auto made = client.CreateProfileByName(name, *profile);
    if (!made) {
      m.log.Printf("failed to create imported material profile %q: %v", name, made.error());
      continue;
    }
    m.log.Printf("imported material profile %q as %q", name, made->path);
    // The listing was read once, before the loop. Adding the new entry by hand lets a later
    // profile of the same file with the same name clash with it and get a copy name too.
    fs_rw::DirEntry stored;
    stored.Name = name;
    stored.Path = made->path;
    stored.IsFile = true;
    listing->push_back(std::move(stored));
  }
  // Runs even after some profiles failed, so that those stored can be found by GUID.
  refreshMaterialProfileCache(m);
}

// Looks in the cache first and rebuilds it at most once on a miss, which finds profiles added
// since the last listing. The rebuild clears the map, so the old iterator is dead and the lookup
// has to be repeated.
std::optional<std::string> PathOf(MeridanConnect& m, const protocol::GUID& g) {
  auto it = m.materialProfilePathByGUID.find(g);
  if (it == m.materialProfilePathByGUID.end() || it->second.empty()) {
    refreshMaterialProfileCache(m);
    it = m.materialProfilePathByGUID.find(g);
  }
  if (it == m.materialProfilePathByGUID.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// The ids of the printer's tools, none (logged) when the hardware module cannot tell.
std::optional<std::vector<std::uint8_t>> ToolIds(MeridanConnect& m) {
  if (!m.ensureHwInteractionClient()) {
    m.log.Printf("hw-interaction module is not available");
    return std::nullopt;
  }
  auto tools = m.hwInteractionClient.get().GetTools();
  if (!tools) {
    m.log.Printf("failed to read the printer's tools: %v", tools.error());
    return std::nullopt;
  }
  std::vector<std::uint8_t> ids;
  for (const auto& tool : *tools) ids.push_back(static_cast<std::uint8_t>(tool.Id));
  return ids;
}

// The tools whose profile is the file at `path`, none (logged) when the tools cannot be
// told; a tool whose profile cannot be read is logged and left out.
std::optional<std::vector<std::uint8_t>> ToolsOf(MeridanConnect& m, const material_profiles::MaterialProfilesApiClient& client,
                                                 const std::string& path) {
  const std::optional<std::vector<std::uint8_t>> tools = ToolIds(m);
  // "Cannot tell" must stay apart from an empty list: callers hold off on the first, while the
  // second means that no tool uses the profile.
  if (!tools) return std::nullopt;
  return material_profiles::ToolsUsing(client, path, *tools, [&m](std::uint8_t tool, const common::Error& why) {
    m.log.Printf("failed to read the material profile of tool %d: %v", static_cast<int>(tool), why);
  });
}

// Whether a print may be running: a running print reads its tools' profiles all along,
// so a profile a tool uses is not moved away under it. An unknown state counts as one.
bool MayBePrinting(MeridanConnect& m) {
  if (!m.ensureGCodePlayerClient()) return true;
  auto status = m.gcodePlayerClient.get().GetStatus();
  // A failed status read counts as a print, as does any non-empty reading_id.
  return !status || !status->reading_id.empty();
}

// Whether the profile at `path` must stay while a print may run: a tool uses it, or the
// tools cannot be told. A deletion gives its tools the starter profile, which the print
// would then heat and feed by.
bool HeldByAPrint(MeridanConnect& m, const material_profiles::MaterialProfilesApiClient& client,
                  const std::string& path) {
  // The tools are asked only when a print may run; without one, a profile in use may be deleted.
  if (!MayBePrinting(m)) return false;
  const std::optional<std::vector<std::uint8_t>> users = ToolsOf(m, client, path);
  // With a print possible, unknown users or a list such as {0} hold the profile; an empty list
  // lets it go.
  return !users || !users->empty();
}

// Renames the profile `found` to `name` (trimmed and checked) as the touchscreen does:
// the tools that used it keep it under the new name, nothing is deleted when both names
// lead to one file, and a name another profile holds is not taken from it: the profile
// goes under the next free name instead.
void renameMaterialProfile(MeridanConnect& m, const material_profiles::ProfileWithAdditionalData& found,
                           const std::string& name) {
  const material_profiles::MaterialProfilesApiClient client = m.materialProfilesClient.get();
  const auto listing = client.ListAllMaterials();
  if (!listing) {
    m.log.Printf("failed to list material profiles: %v", listing.error());
    return;
  }
  std::string target = name;
  // Renaming "/profiles/Hot" to "My PETG" while another profile has that name makes the target "My
  // PETG (1)".
  if (material_profiles::NameHolder(*listing, name, found.path)) {
    target = material_profiles::nextMaterialProfileCopyName(name, *listing);
    m.log.Printf("material profile %q exists: %q is renamed to %q", name, found.path, target);
  }
  // The users are needed before anything is created, because RenameProfile moves exactly these
  // tools to the new file. If they cannot be told, the rename stops here with nothing changed.
  const std::optional<std::vector<std::uint8_t>> users = ToolsOf(m, client, found.path);
  if (!users) return;
  // A profile that no tool uses may be renamed during a print, so the player is asked only when
  // there are users.
  if (!users->empty() && MayBePrinting(m)) {
    m.log.Printf("material profile %q is used by a tool and is not renamed while a print may run", found.path);
    return;
  }
  const material_profiles::RenameOutcome out =
      material_profiles::RenameProfile(client, found.path, found.profile, target, *users);
  // Only a failed creation returns at once, since the stored profiles are then unchanged. The
  // later steps fail with the new file already in place, so they go on to the cache rebuild below.
  // Every step but kDone carries an error to print.
  switch (out.step) {
    case material_profiles::RenameStep::kCreate:
      m.log.Printf("failed to create renamed material profile %q: %v", target, *out.error);
      return;
    case material_profiles::RenameStep::kMoveTools:
      m.log.Printf("failed to move the tools of material profile %q to %q: %v", found.path, out.stored.path,
                   *out.error);
      break;
    case material_profiles::RenameStep::kDelete:
      m.log.Printf("failed to delete old material profile %q after rename: %v", found.path, *out.error);
      break;
    case material_profiles::RenameStep::kDone:
      break;
  }
  refreshMaterialProfileCache(m);
  if (out.step == material_profiles::RenameStep::kDone) {
    m.log.Printf("renamed material profile %q to %q", found.path, out.stored.path);
  }
}

}  // namespace

// The records are collected in `body` first, because both the file header and the container record
// state its size. Records go out in the order written here, which is not the order of their tags.
protocol::Bytes makeMaterialProfileTLV(const Profile& p, bool built_in, std::uint32_t created) {
  Bytes body;
  Head(body, tlv::kTagDateTime, 4);
  protocol::appendU32(body, created);
  TextRecord(body, 1016, p.Name);
  Head(body, 1120, 16);
  protocol::appendGUID(body, protocol::guidFromID(p.GUID));
  const std::pair<std::uint16_t, std::int32_t> temps[] = {
      {1030, p.ExtruderTemp},       {1121, p.FlExtruderTemp},  {1031, p.TableTemp},      {1122, p.FlTableTemp},
      {1034, p.ExtractMaterialTemp}, {1033, p.ChamberTemp},     {1032, p.RadiatorMaxTemp}, {1041, p.IdleTemp},
      {1036, p.FanModelCoolingPrc}, {1037, p.FanInflowPrc},    {1038, p.FanCirculationPrc}, {1040, p.IdleTime},
      {1039, p.MinLayerTime}};
  for (const auto& [tag, v] : temps) U16Record(body, tag, v);
  // Profile numbers are doubles; the file holds 32-bit floats, so digits beyond that precision are
  // lost.
  const auto f32 = [&](std::uint16_t tag, double v) {
    Head(body, tag, 4);
    protocol::appendFloat(body, static_cast<float>(v));
  };
  f32(1042, p.FilamentPushOnClearLength);
  f32(1048, p.FlowMultiplier);
  f32(1049, p.FirstLayerHeightMultiplier);
  f32(1044, p.RetractionLength);
  f32(1129, p.UnretractionLength);
  U16Record(body, 1045, p.RetractionSpeed);
  f32(1046, p.FilamentReturnLength);
  U16Record(body, 1035, p.ExtractMaterialSpeed);
  f32(1050, p.ZHopMm);
  U16Record(body, 1123, p.RequiredHeaterType);
  U16Record(body, 1124, p.DryingTemp);
  U16Record(body, 1125, p.DryingTime);
  // The stored built-in bit is dropped and set again from the argument: Flag 2 with built_in true
  // gives 3, and Flag 3 with built_in false gives 2.
  U16Record(body, 1126, (p.Flag & ~material_profiles::kFlagBuiltIn) | (built_in ? material_profiles::kFlagBuiltIn : 0));
  // This record is sent with length 0 and no value, so nothing may be appended before the next
  // head.
  Head(body, 1127, 0);
  U16Record(body, 1128, p.AfterDryingTemp);

  Bytes file;
  protocol::appendU32(file, tlv::kFileSignature);
  protocol::appendU32(file, 2);
  protocol::appendU32(file, created);
  // Counts everything after the 18-byte header: the container's own 4 bytes of tag and length,
  // plus the body. A body of 200 bytes gives 204 here, 200 in the container record and a file of
  // 222 bytes.
  protocol::appendU32(file, static_cast<std::uint32_t>(body.size() + 4));
  protocol::appendU16(file, 0);
  Head(file, tlv::kTagProfileStruct, body.size());
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// `profile` is null when the file could not be read; the digest still gives it an id. A digest
// follows the path, so it changes when the file moves, while a GUID stored in the profile does
// not.
protocol::GUID materialGUIDFromEntry(const std::string& path, const Profile* profile) {
  if (profile != nullptr) {
    if (std::optional<protocol::GUID> g = protocol::parseMaterialGUID(profile->GUID)) return *g;
  }
  return Digest(path);
}

std::vector<protocol::GUID> refreshMaterialProfileCache(MeridanConnect& m) {
  if (!EnsureClient(m)) {
    m.log.Printf("material-profiles module is not available");
    return {};
  }
  const material_profiles::MaterialProfilesApiClient client = m.materialProfilesClient.get();
  const auto list = client.ListAllMaterials();
  if (!list) {
    m.log.Printf("failed to list material profiles: %v", list.error());
    return {};
  }
  // The three maps share the same GUID keys and are cleared and refilled together. Clearing waits
  // until the listing has arrived, so a failed listing does not wipe what is known.
  m.materialProfilePathByGUID.clear();
  m.materialProfileDisplayNames.clear();
  m.materialProfileBuiltIn.clear();
  std::vector<protocol::GUID> guids;
  for (const fs_rw::DirEntry& e : *list) {
    if (e.IsDir || e.Path.empty()) continue;
    const auto read = client.GetProfile(e.Path);
    // An unreadable profile is still listed, under the digest of its path and its file name.
    if (!read) m.log.Printf("failed to read material profile %q: %v", e.Path, read.error());
    protocol::GUID g = materialGUIDFromEntry(e.Path, read ? &read->profile : nullptr);
    // The first file in listing order keeps a GUID that several share; later ones get the digest
    // of their path. If a.json and b.json both hold one GUID, b.json is listed under its digest,
    // and takes the shared GUID at the first rebuild after a.json is gone.
    if (m.materialProfilePathByGUID.contains(g)) g = Digest(e.Path);
    std::string name = read ? std::string(TrimBlanks(read->profile.Name)) : "";
    // The name falls back from the profile's own to the entry's name, then to the last part of the
    // path: "  PLA  " shows as "PLA", and a blank one in c.json as "c.json".
    if (name.empty()) name = std::string(TrimBlanks(e.Name.empty() ? BaseName(e.Path) : e.Name));
    m.materialProfilePathByGUID[g] = e.Path;
    m.materialProfileDisplayNames[g] = name;
    m.materialProfileBuiltIn[g] = e.ReadOnly;
    guids.push_back(g);
  }
  return guids;
}

// Only the path comes from the cache; the profile itself is read anew on each call.
std::optional<material_profiles::ProfileWithAdditionalData> materialProfileByGUID(MeridanConnect& m,
                                                                                  const protocol::GUID& g) {
  if (!EnsureClient(m)) return std::nullopt;
  const std::optional<std::string> path = PathOf(m, g);
  if (!path) {
    m.log.Printf("material profile guid % X is not known", GUIDBytes(g));
    return std::nullopt;
  }
  auto read = m.materialProfilesClient.get().GetProfile(*path);
  if (!read) {
    m.log.Printf("failed to get material profile %q: %v", *path, read.error());
    return std::nullopt;
  }
  // Callers get the path the cache holds for this GUID, whatever path the reply carried; renaming
  // works on it.
  read->path = *path;
  return *read;
}

// Answers with the result 1, a 16-bit count and 16 bytes for each GUID: three profiles make a
// payload of 4 + 2 + 48 = 54 bytes. If the listing fails, the count is 0. The rebuild also sets
// the GUIDs by which later commands find their profiles.
common::Result<Bytes> MeridanConnect::handleGetListOfProfiles(ByteView packet) {
  const protocol::PacketHeader h = TRY(protocol::parseHeader(packet));
  log.Request("GetListOfProfiles", protocol::EmptyRequest{h}, packet);
  const std::vector<protocol::GUID> guids = refreshMaterialProfileCache(*this);
  Bytes payload;
  protocol::appendU32(payload, 1);
  protocol::appendU16(payload, static_cast<std::uint16_t>(guids.size()));
  for (const protocol::GUID& g : guids) protocol::appendGUID(payload, g);
  return protocol::makePacket(h.Protocol, h.Command, 0, payload);
}

common::Result<Bytes> MeridanConnect::handleExportProfile(ByteView packet) {
  const protocol::ExportProfileRequest req = TRY(protocol::parseExportProfileRequest(packet));
  log.Request("ExportProfile", req, packet);
  importMaterialProfilesFromTLV(*this, req.TLV);
  return protocol::makeIPCResultResponse(req.Header, protocol::ResultCode::kDone);
}

common::Result<Bytes> MeridanConnect::handleDeleteProfile(ByteView packet) {
  const protocol::GUIDRequest req = TRY(protocol::parseGUIDRequest(packet));
  log.Request("DeleteProfile", req, packet);
  if (EnsureClient(*this)) {
    // `path` stays in scope through the whole chain, so the later branches may dereference it:
    // they run only when it was found. The order matters too, as the check for a print must come
    // before the deletion.
    if (const std::optional<std::string> path = PathOf(*this, req.Guid); !path) {
      log.Printf("cannot delete unknown material profile guid % X", GUIDBytes(req.Guid));
    } else if (HeldByAPrint(*this, materialProfilesClient.get(), *path)) {
      log.Printf("material profile %q may be used by a tool and is not deleted while a print may run", *path);
    } else if (const common::Status st = materialProfilesClient.get().DeleteProfile(*path); !st) {
      log.Printf("failed to delete material profile %q: %v", *path, st.error());
    } else {
      // Without the rebuild the GUID would still lead to the deleted file.
      refreshMaterialProfileCache(*this);
      log.Printf("deleted material profile %q", *path);
    }
  }
  return protocol::makeIPCResultResponse(req.Header, protocol::ResultCode::kDone);
}

common::Result<Bytes> MeridanConnect::handleGetProfileByGuid(ByteView packet) {
  const protocol::GUIDRequest req = TRY(protocol::parseGUIDRequest(packet));
  log.Request("GetProfileByGuid", req, packet);
  Bytes payload;
  protocol::appendU32(payload, 1);
  // When the profile is not found, the payload stays at the bare result 1 with no file after it.
  if (std::optional<material_profiles::ProfileWithAdditionalData> found = materialProfileByGUID(*this, req.Guid)) {
    Profile p = found->profile;
    // The file must carry the GUID it was asked for. A profile listed under its path's digest
    // holds a different or unreadable GUID of its own, which the slicer could not match to its
    // list.
    p.GUID = protocol::guidToID(req.Guid);
    const std::string display(TrimBlanks(materialProfileDisplayNames[req.Guid]));
    if (!display.empty()) p.Name = display;
    const Bytes file = makeMaterialProfileTLV(p, materialProfileBuiltIn[req.Guid], NowSeconds());
    payload.insert(payload.end(), file.begin(), file.end());
  }
  return protocol::makePacket(req.Header.Protocol, req.Header.Command, 0, payload);
}

common::Result<Bytes> MeridanConnect::handleCleanFS(ByteView packet) {
  const protocol::PacketHeader h = TRY(protocol::parseHeader(packet));
  PrintListStore store(*this);
  store.getAllPrintLists();  // imports pending uploads and migrates legacy paths first
  {
    // Held from reading the lists to the end of the clean-up, so that other holders of uploadMu
    // cannot change things between the listing and the deletions based on it.
    std::lock_guard lock(uploadMu);
    // Failures here go back as errors rather than as "done", unlike those of the profile commands.
    if (printListClient.port() == 0) return common::Fail(common::Error("port never got resolved"));
    common::Result<std::vector<printlist::PrintList>> lists = printListClient.get().GetAllPrintLists();
    if (!lists) return common::Fail(lists.error());
    std::string running;
    {
      // stateMu is held only to copy the path, not during the clean-up with its requests and file
      // work.
      std::shared_lock state(stateMu);
      running = currentPlaybackTaskPath;
    }
    const printlist::PrintlistApiClient client = printListClient.get();
    RETURN_IF_ERROR(CleanDanglingTasks(
        store.folders(), std::move(*lists), [&](const printlist::PrintList& l) { return client.UpdatePrintList(l); },
        running));
  }
  return protocol::makeIPCResultResponse(h, protocol::ResultCode::kDone);
}

common::Result<Bytes> MeridanConnect::handleRenameProfile(ByteView packet) {
  protocol::RenameRequest req = TRY(protocol::parseRenameRequest(packet));
  // Replaces the parsed name with the full fixed-width field that follows the 16-byte GUID in the
  // payload.
  req.Name = protocol::fixedString(TRY(protocol::parsePacket(packet)).payload, 16, kProfileNameSize);
  log.Request("RenameProfile", req, packet);
  const std::string name(TrimBlanks(req.Name));
  // The new name becomes the profile's file name.
  const common::Result<std::string> checked = CheckWireName(name);
  // A name of blanks trims to nothing and is dropped without a log line; other refused names are
  // logged. Neither reaches the rename.
  if (!name.empty() && !checked) log.Printf("refused material profile name %q: %v", name, checked.error());
  if (checked && EnsureClient(*this)) {
    // An unknown GUID or an unreadable profile is logged inside the lookup, and the command still
    // answers "done".
    if (std::optional<material_profiles::ProfileWithAdditionalData> found = materialProfileByGUID(*this, req.Guid)) {
      renameMaterialProfile(*this, *found, name);
    }
  }
  return protocol::makeIPCResultResponse(req.Header, protocol::ResultCode::kDone);
}

}  // namespace varnod::modules::meridan_connect
