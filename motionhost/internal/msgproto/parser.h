// The host's codec for the protocol of one microcontroller: the message formats of its
// data dictionary, encoding of commands (from text or from values), decoding of
// received blocks into parameter maps, and text renderings for logs and dumps.
//
// A parser starts with the two messages every microcontroller knows (identify and its
// response), receives one dictionary and is read-only from then on, so the link's
// receive task and the reactor may use it at the same time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/msgproto/paramtypes.h"
#include "motionhost/internal/msgproto/value.h"

namespace zelto::msgproto {

// The most bytes of messages that one block carries; longer commands are refused.
inline constexpr int kMaxMessagePayload = 59;

struct MessageDefinition {
  std::string Format;
  std::int32_t MsgID = 0;
};

struct MessageInfo {
  std::int32_t MsgID = 0;
  std::string MsgType;  // "command", "response" or "output"
  std::string MsgFormat;
  bool operator==(const MessageInfo&) const = default;
};

struct Param {
  std::string Name;
  std::shared_ptr<const ParamType> Type;
};

// A decoded message and the position after it.
struct ParsedMessage {
  Params params;
  std::size_t pos = 0;
};

class ParsedFormat {
 public:
  virtual ~ParsedFormat() = default;
  virtual common::Result<std::string> FormatParams(const Params& params) const = 0;
  virtual std::string GetName() const = 0;
  virtual common::Result<ParsedMessage> Parse(std::span<const std::uint8_t> s, std::size_t pos) const = 0;
};

using Enumerations = std::map<std::string, std::shared_ptr<std::map<std::string, std::int32_t>>>;

class MessageFormat : public ParsedFormat {
 public:
  static common::Result<std::shared_ptr<MessageFormat>> New(Bytes msgid_bytes, const std::string& msgformat,
                                                            const Enumerations* enums = nullptr);
  common::Result<std::string> FormatParams(const Params& params) const override;
  std::string GetName() const override { return Name; }
  common::Result<ParsedMessage> Parse(std::span<const std::uint8_t> s, std::size_t pos) const override;
  // Encodes by position; values beyond the parameter count are ignored.
  common::Result<Bytes> Encode(const std::vector<Value>& values) const;
  common::Result<Bytes> EncodeByName(const Params& params) const;

  Bytes MsgIDBytes;
  std::string MsgFormat;
  std::string DebugFormat;
  std::string Name;
  std::vector<Param> ParamNames;
  std::vector<std::shared_ptr<const ParamType>> ParamTypes;
  std::map<std::string, std::shared_ptr<const ParamType>> NameToType;
};

class OutputFormat : public ParsedFormat {
 public:
  static common::Result<std::shared_ptr<OutputFormat>> New(Bytes msgid_bytes, const std::string& msgformat);
  common::Result<std::string> FormatParams(const Params& params) const override;
  std::string GetName() const override { return "#output"; }
  common::Result<ParsedMessage> Parse(std::span<const std::uint8_t> s, std::size_t pos) const override;

  Bytes MsgIDBytes;
  std::string MsgFormat;
  std::string DebugFormat;
  std::vector<const ParamType*> ParamTypes;
};

class UnknownFormat : public ParsedFormat {
 public:
  common::Result<std::string> FormatParams(const Params& params) const override;
  std::string GetName() const override { return "#unknown"; }
  common::Result<ParsedMessage> Parse(std::span<const std::uint8_t> s, std::size_t pos) const override;
};

// Every type specifier replaced by "%s".
std::string ConvertMsgFormat(std::string_view msgformat);

// Integer text as command texts write it: optional sign, 0x/0o/0b or a leading 0 for
// octal, underscores between digits; must fit 64 bits.
std::optional<std::int64_t> ParseIntegerText(std::string_view text);
// Hexadecimal bytes of a command text ("0102" gives 01 02).
common::Result<Bytes> ParseBuffer(std::string_view value);

// Enumeration values as the dictionary gives them: an integer (or its number text), or
// a range [start, count].
using EnumerationInput = std::map<std::string, std::map<std::string, Value>>;

class MessageParser {
 public:
  explicit MessageParser(std::string warn_prefix = "");

  common::Result<std::shared_ptr<const MessageFormat>> LookupCommand(std::string_view msgformat) const;
  common::Result<std::int32_t> LookupMsgid(std::string_view msgformat) const;
  // The encoded message (id and parameters, no frame); no bytes for an empty text.
  common::Result<Bytes> CreateCommand(std::string_view msg) const;
  common::Result<Params> CreateDummyResponse(std::string_view name, const Params* params = nullptr) const;
  // Decodes one received block (frame included).
  common::Result<Params> Parse(std::span<const std::uint8_t> block) const;
  common::Result<std::vector<std::string>> Dump(std::span<const std::uint8_t> block) const;
  // Decodes every message of a block that the host sent (several commands may share
  // one block); each map carries "#name".
  common::Result<std::vector<Params>> ParseAll(std::span<const std::uint8_t> block) const;
  common::Result<std::string> FormatParams(const Params& params) const;
  static Bytes EncodeMsgblock(std::uint64_t seq, std::span<const std::uint8_t> msg);
  static int CheckPacket(std::span<const std::uint8_t> data);

  // Dictionary.
  common::Status ProcessIdentify(std::span<const std::uint8_t> data, bool decompress = true);
  common::Status FillEnumerations(const EnumerationInput& enums);
  Enumerations GetEnumerations() const { return enumerations_; }
  std::map<std::string, Value> GetConstants() const { return config_; }
  std::vector<MessageInfo> GetMessages() const { return messages_; }
  std::pair<std::string, std::string> GetVersionInfo() const { return {version_, build_versions_}; }
  std::string GetRawDataDictionary() const { return raw_identify_; }
  common::Result<std::string> GetConstant(const std::string& name,
                                          const std::optional<std::string>& def = std::nullopt) const;
  common::Result<double> GetConstantFloat(const std::string& name) const;
  common::Result<double> GetConstantFloatDefault(const std::string& name, double def) const;
  common::Result<std::pair<double, bool>> GetConstantFloatOptional(const std::string& name) const;
  common::Result<std::int32_t> GetConstantInt(const std::string& name) const;
  common::Result<std::int32_t> GetConstantIntDefault(const std::string& name, std::int32_t def) const;
  common::Result<std::pair<std::int32_t, bool>> GetConstantIntOptional(const std::string& name) const;

  const std::string& WarnPrefix() const { return warn_prefix_; }

  // A protocol error whose text starts with the warning prefix.
  // The error keeps the format and values as written, without the prefix.
  template <typename... Args>
  common::Error Errorf(std::string_view format, const Args&... args) const {
    if constexpr (sizeof...(Args) == 0) {
      return ErrorfArgs(format, {});
    } else {
      const common::FmtArg list[] = {common::FmtArg(args)...};
      return ErrorfArgs(format, std::span<const common::FmtArg>(list));
    }
  }

 private:
  common::Error ErrorfArgs(std::string_view format, std::span<const common::FmtArg> args) const;
  common::Status InitMessages(const std::vector<MessageDefinition>& defs, const std::vector<std::int32_t>& command_ids,
                              const std::vector<std::int32_t>& output_ids);
  common::Status ProcessIdentifyJson(std::string_view text);
  common::Error IdentifyError(const common::Error& err) const;
  const ParsedFormat& FormatForId(std::int32_t id) const;

  std::string warn_prefix_;
  UnknownFormat unknown_;
  Enumerations enumerations_;
  std::map<std::string, Value> config_;
  std::string version_;
  std::string build_versions_;
  std::string raw_identify_;
  std::vector<MessageInfo> messages_;
  std::map<std::int32_t, std::shared_ptr<const ParsedFormat>> messages_by_id_;
  std::map<std::string, std::shared_ptr<const MessageFormat>> messages_by_name_;
  std::map<std::string, std::int32_t> msgid_by_format_;
};

}  // namespace zelto::msgproto
