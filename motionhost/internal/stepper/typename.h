// Small helpers shared by the stepper packages.
//
// The name of an object's dynamic type the way "%T" prints it in internal-error texts
// ("*motion_queuing.PrinterMotionQueuing").
#pragma once

#include <string>

#include "common/error.h"
#include "motionhost/internal/value/value.h"
#include <typeinfo>

namespace zelto::stepper {

template <typename T>
std::string GoTypeName(const T* obj);

std::string GoTypeNameOf(const char* mangled);

// An event handler's result from a status (out of line: the inlined form trips a
// false maybe-uninitialized warning).
[[gnu::noinline]] common::Result<value::Value> EventResult(const common::Status& st);

template <typename T>
std::string GoTypeName(const T* obj) {
  if (obj == nullptr) return "<nil>";
  return GoTypeNameOf(typeid(*obj).name());
}

}  // namespace zelto::stepper
