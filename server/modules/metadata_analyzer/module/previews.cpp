/*
 * Finds the preview picture a job carries in its header and stores it as a file. Both readers pull
 * lines one at a time from a LineSource and pass candidate bytes to DecodePreviewImage, so a
 * picture is returned only once it has decoded. The two public save functions open the job as a
 * Reading, run one reader over it and hand the picture to Save, which builds the path and writes
 * the bytes. The readers differ on failure: one treats a read error before its tag as no picture,
 * the other passes on every read error except the end of the job.
 */
#include "server/modules/metadata_analyzer/module/previews.h"

#include <openssl/evp.h>

#include <filesystem>
#include <vector>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/requests/request_error.h"
#include "server/modules/fs_rw/models/models.h"
#include "server/modules/fs_streamer/api_client/fs_streamer_client.h"
#include "server/modules/fs_streamer/module/fs_streamer.h"
#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"
#include "server/modules/gcode_player/gcode_handling/utils/numbers.h"
#include "server/modules/metadata_analyzer/module/header_tags.h"

namespace varnod::modules::metadata_analyzer {

namespace {

constexpr std::string_view kImageCountTag = ";LINES_COUNT_IMAGE=";
constexpr std::string_view kEndParams = ";MERIDAN_END_PARAMS";

bool IsMove(std::string_view line) {
  const std::string command = gcode_handling::ExtractCommand(line);
  return command == "G0" || command == "G1";
}

// Gives -1 for anything but a hexadecimal digit; ReadImageDigits filters on that, so HexBytes
// receives digits only.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Searching resumes right after each match, so `what` must not be empty or the loop would not
// advance.
std::string RemoveAll(std::string_view text, std::string_view what) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t next = text.find(what, at);
    out.append(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + what.size();
  }
}

// Pairs of hexadecimal digits as bytes; a last unpaired digit is dropped.
std::string HexBytes(std::string_view digits) {
  std::string out;
  out.reserve(digits.size() / 2);
  // No digit is checked here. "4A7" gives one byte, 4 << 4 | 10 = 74, and the 7 is left over.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(HexValue(digits[i]) << 4 | HexValue(digits[i + 1])));
  }
  return out;
}

common::Error TooLarge() {
  return common::Errorf(kImageError, "preview is larger than %d bytes", static_cast<int>(kMaxPreviewBytes));
}

// The hexadecimal digits of the `count` picture lines after the count tag.
common::Result<std::string> ReadImageDigits(const LineSource& next, std::int64_t count) {
  std::string digits;
  // The count is the job's own claim. Zero or less reads no lines, and the empty result then fails
  // to decode; a job that ends early returns the line source's error.
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string line = TRY(next());
    std::string_view text = TrimSpace(line);
    if (!text.empty() && text.front() == ';') text.remove_prefix(1);
    for (char c : text) {
      if (HexValue(c) >= 0) digits.push_back(c);
    }
    // Two digits make a byte, hence twice the byte limit. Checking after each line bounds the
    // memory whatever count was declared.
    if (digits.size() > 2 * kMaxPreviewBytes) return common::Fail(TooLarge());
  }
  return digits;
}

// One thumbnail block of a slicer while it is read.
struct slicerThumbnailBuilder {
  int Width = 0;
  int Height = 0;
  // Stops growing once Size has passed the limit, while Size goes on counting.
  std::vector<std::string> Chunks;
  std::size_t Size = 0;  // bytes of the chunks
};

// The words of a comment's content that open or close a thumbnail block.
bool IsThumbnailWord(std::string_view w) { return w == "thumbnail" || w == "thumbnail_JPG"; }

// "300x200" splits at index 3 into 300 and 200. A word without an "x", or with a side that is not
// a positive number, gives nothing, and the begin line then opens no block.
std::optional<std::pair<int, int>> ThumbnailSize(std::string_view word) {
  const std::size_t x = word.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto w = gcode_handling::ParseDecimalInt(word.substr(0, x), 32);
  const auto h = gcode_handling::ParseDecimalInt(word.substr(x + 1), 32);
  if (!w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  return std::pair{static_cast<int>(*w), static_cast<int>(*h)};
}

// Keeps `candidate` when it beats `best`: more pixels, then more bytes; the earlier one
// stays on a tie.
void KeepBetter(std::optional<PreviewImage>& best, std::string payload) {
  // A payload that is not base64 or not a picture is passed over silently, so one bad thumbnail
  // does not cost the job its others.
  auto bytes = fs_rw::DecodeBase64(payload);
  if (!bytes) return;
  auto info = DecodePreviewImage(*bytes);
  if (!info) return;
  // Compares the decoded dimensions, not those on the begin line: 300x300 (90000 pixels) replaces
  // 32x32 (1024) in whichever order they come.
  if (best && (info->Area() < best->Info.Area() ||
               (info->Area() == best->Info.Area() && bytes->size() <= best->Bytes.size()))) {
    return;
  }
  best = PreviewImage{std::move(*bytes), *info};
}

void LogError(const PreviewLog& log, const common::Error& err) { log("err: " + err.Message()); }

// A line source over a reading of the line streamer, closed when it goes.
class Reading {
 public:
  static common::Result<Reading> Open(const std::string& path) {
    auto creds = fs_streamer::LocalFsStreamerApiClient{}.OpenFile(path);
    if (!creds) return common::Fail(creds.error());
    return Reading(*creds);
  }
  // A moved-from optional still holds a value, so it is reset here; otherwise both objects would
  // close the same reading.
  Reading(Reading&& o) noexcept : creds_(std::move(o.creds_)) { o.creds_.reset(); }
  ~Reading() {
    if (creds_) (void)fs_streamer::LocalFsStreamerApiClient{}.CloseFile(*creds_);
  }
  // The returned source holds `this`, so the Reading must stay alive and unmoved while the source
  // is in use.
  LineSource Source() const {
    return [this] { return fs_streamer::LocalFsStreamerApiClient{}.PopNextLine(*creds_); };
  }

 private:
  explicit Reading(fs_streamer::ReaderCredentials creds) : creds_(std::move(creds)) {}
  std::optional<fs_streamer::ReaderCredentials> creds_;
};

void ServerLog(const std::string& line) { modframe::LogLine(line); }

// Normalizing first gives "/jobs/./a" and "/jobs/a" the same key. It works on the text alone, so
// symbolic links are not resolved.
std::string PathKey(const std::string& job_path) {
  const std::string clean = std::filesystem::path(job_path).lexically_normal().string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  ::EVP_Digest(clean.data(), clean.size(), digest, &size, ::EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned int i = 0; i < 8 && i < size; ++i) {
    key.push_back(kHex[digest[i] >> 4]);
    key.push_back(kHex[digest[i] & 15]);
  }
  return key;
}

common::Result<std::string> Save(const std::string& job_path, const env::Environment& env,
                                 const fs_rw::FsReaderApiClient& files, const PreviewImage& image) {
  const std::string path = getPreviewPathWithExtension(job_path, env, PreviewExtension(image.Info.Format));
  RETURN_IF_ERROR(files.SaveFile(path, image.Bytes));
  return path;
}

}  // namespace

// An error of any other type has no request detail and counts as a real failure.
bool IsEndOfJob(const common::Error& err) {
  const auto* request = err.As<requests::RequestErrorDetail>();
  return request != nullptr && request->value.InitialCode == fs_streamer::kEofCode;
}

common::Result<std::optional<PreviewImage>> ReadMeridanPreview(const LineSource& next, const PreviewLog& log) {
  for (;;) {
    auto line = next();
    // Before the count tag any read error, the end of the job included, is logged and means no
    // picture. After the tag, failures are returned as errors.
    if (!line) {
      LogError(log, line.error());
      return std::nullopt;
    }
    // The markers are matched at the very start of the untrimmed line, so an indented one is not
    // recognized.
    if (line->starts_with(kEndParams) || IsMove(*line)) return std::nullopt;
    if (!line->starts_with(kImageCountTag)) continue;
    auto count = gcode_handling::ParseDecimalInt(TrimSpace(RemoveAll(*line, kImageCountTag)), 64);
    if (!count) {
      LogError(log, count.error());
      return std::nullopt;
    }
    const std::string bytes = HexBytes(TRY(ReadImageDigits(next, *count)));
    auto info = DecodePreviewImage(bytes);
    if (!info) {
      log("Meridan image parse failed: " + info.error().Message());
      return common::Fail(info.error());
    }
    log("New image: " + info->Format);
    return PreviewImage{bytes, *info};
  }
}

common::Result<std::optional<PreviewImage>> ReadSlicerPreview(const LineSource& next) {
  std::optional<PreviewImage> best;
  // Set from a valid begin line to the next end line. Another valid begin line replaces an
  // unfinished block, and one still open when reading stops is discarded.
  std::optional<slicerThumbnailBuilder> open;
  for (;;) {
    auto line = next();
    if (!line) {
      if (IsEndOfJob(line.error())) break;
      return common::Fail(line.error());
    }
    const std::string_view trimmed = TrimSpace(*line);
    if (!trimmed.empty() && trimmed.front() == ';') {
      const std::string_view content = TrimSpace(trimmed.substr(1));
      const std::vector<std::string_view> words = Fields(content);
      if (words.size() >= 3 && IsThumbnailWord(words[0]) && words[1] == "begin") {
        if (auto size = ThumbnailSize(words[2])) {
          open = slicerThumbnailBuilder{size->first, size->second, {}, 0};
          continue;
        }
      }
      if (words.size() >= 2 && IsThumbnailWord(words[0]) && words[1] == "end") {
        // Base64 takes four characters for three bytes, so a 16 MiB picture needs about 22.4
        // million characters, within this limit of 33554432.
        if (open && open->Size > 0 && open->Size <= 2 * kMaxPreviewBytes) {
          std::string payload;
          payload.reserve(open->Size);
          for (const std::string& chunk : open->Chunks) payload += chunk;
          KeepBetter(best, std::move(payload));
        }
        open.reset();
        continue;
      }
      if (open && !content.empty()) {
        // A block past the size limit is read to its end and then dropped.
        if (open->Size <= 2 * kMaxPreviewBytes) open->Chunks.emplace_back(content);
        open->Size += content.size();
        continue;
      }
    }
    // Content lines of an open block never get here, so thumbnail text cannot be mistaken for a
    // move.
    if (IsMove(*line)) break;
  }
  return best;
}

std::string getPreviewPathWithExtension(const std::string& job_path, const env::Environment& env,
                                        std::string_view extension) {
  std::string name = std::filesystem::path(job_path).filename().string();
  // "part.v2.mrdq" becomes "part.v2", while ".mrdq" stays whole because its only dot is at index
  // 0. The extension is appended as text below, so the remaining dot survives.
  if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  return (std::filesystem::path(env.Storage.TempPath) / "Previews" / (PathKey(job_path) + "_" + name))
             .string() +
         std::string(extension);
}

common::Result<std::string> SaveMeridanPreview(const std::string& job_path, const env::Environment& env,
                                               const fs_rw::FsReaderApiClient& files) {
  auto reading = Reading::Open(job_path);
  // A job that cannot be opened is logged and reported as having no preview; SaveSlicerPreview
  // returns that error instead.
  if (!reading) {
    LogError(ServerLog, reading.error());
    return std::string();
  }
  auto image = TRY(ReadMeridanPreview(reading->Source(), ServerLog));
  if (!image) return std::string();
  return Save(job_path, env, files, *image);
}

common::Result<std::string> SaveSlicerPreview(const std::string& job_path, const env::Environment& env,
                                              const fs_rw::FsReaderApiClient& files) {
  auto reading = TRY(Reading::Open(job_path));
  auto image = TRY(ReadSlicerPreview(reading.Source()));
  if (!image) return std::string();
  return Save(job_path, env, files, *image);
}

}  // namespace varnod::modules::metadata_analyzer
