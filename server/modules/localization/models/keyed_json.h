// Records whose JSON keys differ from their field names: KEYED_JSON_RECORD(Type,
// (Field, "key"), ...) declares their conversion, written in field order and read
// leniently (a missing or null member keeps the field's default).
#pragma once

#include "common/json.h"

#define VARNOD_KEYED_TO_I(field, key) nlohmann_json_j[key] = nlohmann_json_t.field;
#define VARNOD_KEYED_TO(pair) VARNOD_KEYED_TO_I pair
#define VARNOD_KEYED_FROM_I(field, key) ::common::json_detail::ReadMember(nlohmann_json_j, key, nlohmann_json_t.field);
#define VARNOD_KEYED_FROM(pair) VARNOD_KEYED_FROM_I pair

#define KEYED_JSON_RECORD(Type, ...)                                                      \
  template <typename BasicJsonType,                                                       \
            nlohmann::detail::enable_if_t<                                                \
                nlohmann::detail::is_basic_json<BasicJsonType>::value, int> = 0>          \
  friend void to_json(BasicJsonType& nlohmann_json_j, const Type& nlohmann_json_t) {      \
    nlohmann_json_j = BasicJsonType::object();                                            \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(VARNOD_KEYED_TO, __VA_ARGS__))               \
  }                                                                                       \
  template <typename BasicJsonType,                                                       \
            nlohmann::detail::enable_if_t<                                                \
                nlohmann::detail::is_basic_json<BasicJsonType>::value, int> = 0>          \
  friend void from_json(const BasicJsonType& nlohmann_json_j, Type& nlohmann_json_t) {    \
    if (!nlohmann_json_j.is_object()) return;                                             \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(VARNOD_KEYED_FROM, __VA_ARGS__))             \
  }
