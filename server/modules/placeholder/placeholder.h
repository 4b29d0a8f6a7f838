// A module of the list whose own routes are not built yet: it has its name and port and
// serves what every module engine serves (the API description and its page), so the
// resolver, the ports and the description export already work. Each is replaced by its
// real module when that is built.
#pragma once

#include <memory>
#include <string>

#include "server/core/modframe/module.h"
#include "server/core/webengine/module_engine.h"

namespace varnod::modules::placeholder {

struct Shape {
  std::string name;
  modframe::Listen listen = modframe::Listen::kAll;
  bool described = true;        // writes its API description on "openapi-export"
  bool private_token = false;   // marks requests carrying the process's private token
  bool camera = false;          // serves only when the camera streamer setting is on
};

class PlaceholderModule : public modframe::IDravModule {
 public:
  explicit PlaceholderModule(Shape shape) : shape_(std::move(shape)) {}
  std::string GetName() const override { return shape_.name; }
  void Start(int port, env::Environment env) override;

  const Shape& shape() const { return shape_; }

 private:
  Shape shape_;
  env::Environment env_;
  webengine::ModuleEngine engine_;
};

std::shared_ptr<modframe::IDravModule> New(Shape shape);

}  // namespace varnod::modules::placeholder
